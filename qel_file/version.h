// The module's version, shared by the export _Version and the version block.
#ifndef QEL_FILE_VERSION_H_
#define QEL_FILE_VERSION_H_

#define QEL_FILE_VERSION_MAJOR 2
#define QEL_FILE_VERSION_MINOR 3
#define QEL_FILE_VERSION_BUILD 29
#define QEL_FILE_VERSION_TEXT "2.3.0029E"
#define QEL_FILE_PRODUCT_VERSION 2, 0, 0, 0

#endif  // QEL_FILE_VERSION_H_
