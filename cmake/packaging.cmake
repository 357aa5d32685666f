# The release archive of the Win32 build, made by CPack (scripts/release):
#
#   qel_file-<version>-win32/
#     qel_file.dll         the module, to deploy beside QEL.EXE
#     deploy.md            the deploy guide
#     LICENSE.txt
#     stand-in-host/       the stand-in host for trying configurations
#       QEL.EXE, qel_file.dll (a copy, so that it runs there), README.txt
#       examples/
#
# The archive's SHA-256 goes into a .sha256 file beside it.
if(NOT WIN32)
  return()
endif()

# The version, from the one header that sets it.
file(STRINGS ${PROJECT_SOURCE_DIR}/qel_file/version.h version_lines
     REGEX "^#define QEL_FILE_VERSION_(MAJOR|MINOR|BUILD) ")
foreach(line IN LISTS version_lines)
  string(REGEX MATCH "QEL_FILE_VERSION_([A-Z]+) ([0-9]+)" _ "${line}")
  set(version_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(QEL_FILE_VERSION "${version_MAJOR}.${version_MINOR}.${version_BUILD}")

set(stand_in stand-in-host)
install(FILES $<TARGET_FILE:qel_file> DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(TARGETS qelhost RUNTIME DESTINATION ${stand_in})
install(FILES $<TARGET_FILE:qel_file> DESTINATION ${stand_in})
install(FILES ${PROJECT_SOURCE_DIR}/qelhost/stand-in-host.txt DESTINATION ${stand_in} RENAME README.txt)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${stand_in}/examples)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qel_file)
set(CPACK_PACKAGE_VENDOR "${QEL_FILE_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION ${QEL_FILE_VERSION})
set(CPACK_PACKAGE_FILE_NAME qel_file-${QEL_FILE_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The stand-in host goes without its symbols; the DLL is linked stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
