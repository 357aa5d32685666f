# The release archive of the Win32 build, made by CPack (scripts/release):
#
#   qel_file-<version>-win32/
#     README.txt           what the archive holds, and where to start
#     qel_file.dll         the module, to deploy beside QEL.EXE
#     deploy.md            the deploy guide
#     LICENSE.txt
#     stand-in-host/       the stand-in host for trying configurations
#       QEL.EXE, qel_file.dll (a copy, so that it runs there), README.txt
#       examples/
#
# Text files have CRLF line ends, as Windows editors expect; a UTF-16 file
# keeps its bytes. The archive's SHA-256 goes into a .sha256 file beside it.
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

# Installs the text file `source` as `destination` (a path in the
# archive) with CRLF line ends, or as it is when it starts with a UTF-16
# byte-order mark. The copy is remade whenever the source changes.
set(release_text ${CMAKE_BINARY_DIR}/release_text)
function(qel_install_text source destination)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  get_filename_component(folder ${destination} DIRECTORY)
  if(folder STREQUAL "")
    set(folder .)
  endif()
  get_filename_component(name ${destination} NAME)
  file(READ ${source} head LIMIT 2 HEX)
  if(head STREQUAL "fffe" OR head STREQUAL "feff")
    install(FILES ${source} DESTINATION "${folder}" RENAME ${name})
    return()
  endif()
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${release_text}/${destination} "${text}")
  install(FILES ${release_text}/${destination} DESTINATION "${folder}")
endfunction()

set(stand_in stand-in-host)
install(FILES $<TARGET_FILE:qel_file> DESTINATION .)
qel_install_text(${PROJECT_SOURCE_DIR}/docs/archive-readme.txt README.txt)
qel_install_text(${PROJECT_SOURCE_DIR}/docs/deploy.md deploy.md)
qel_install_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
install(TARGETS qelhost RUNTIME DESTINATION ${stand_in})
install(FILES $<TARGET_FILE:qel_file> DESTINATION ${stand_in})
qel_install_text(${PROJECT_SOURCE_DIR}/qelhost/stand-in-host.txt ${stand_in}/README.txt)
file(GLOB_RECURSE examples RELATIVE ${PROJECT_SOURCE_DIR}/examples ${PROJECT_SOURCE_DIR}/examples/*)
foreach(example IN LISTS examples)
  qel_install_text(${PROJECT_SOURCE_DIR}/examples/${example} ${stand_in}/examples/${example})
endforeach()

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
