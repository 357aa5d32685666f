# Builds qel_file.dll again from clean in WORK_DIR and compares its bytes
# with REFERENCE.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
          -DCMAKE_BUILD_TYPE=Release
  OUTPUT_QUIET RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target qel_file
                OUTPUT_QUIET RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${REFERENCE} ${WORK_DIR}/qel_file/qel_file.dll
                RESULT_VARIABLE differ)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "two builds of the same source gave different qel_file.dll bytes")
endif()
message(STATUS "qel_file.dll is byte-for-byte reproducible")
