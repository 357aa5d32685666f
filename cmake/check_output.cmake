# Runs COMMAND (a ;-list) in WORKING_DIRECTORY and fails unless its exit
# code is STATUS (0 unless given) and its standard output holds every line
# in EXPECT (a ;-list).
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${WORKING_DIRECTORY}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL STATUS)
  message(FATAL_ERROR "exit code ${rc}\n${out}${err}")
endif()
foreach(line IN LISTS EXPECT)
  string(FIND "${out}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing line: ${line}\noutput:\n${out}")
  endif()
endforeach()
