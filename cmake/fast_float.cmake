# fast_float, the header-only library that rounds the scanner's decimal
# numbers, from Debian's libfast-float-dev.
#
# The headers live in /usr/include, which the mingw build must not search as
# a whole: glibc's headers there would shadow mingw's. So both builds take
# them from a folder of the build tree that holds nothing but a copy of
# fast_float/, through the interface target qel_fast_float.
find_path(QEL_FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h
          PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_FAST_FLOAT_INCLUDE_DIR)
  message(FATAL_ERROR "fast_float/fast_float.h not found; run scripts/setup")
endif()

set(qel_fast_float_dir ${CMAKE_BINARY_DIR}/fast_float_include)
file(REMOVE_RECURSE ${qel_fast_float_dir})
file(COPY ${QEL_FAST_FLOAT_INCLUDE_DIR}/fast_float DESTINATION ${qel_fast_float_dir})

add_library(qel_fast_float INTERFACE)
target_include_directories(qel_fast_float SYSTEM INTERFACE ${qel_fast_float_dir})
