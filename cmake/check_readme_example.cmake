# Runs an example of README.md as written: the first ```ini block after
# the line that holds MARKER is written, beside a copy of the EXAMPLES
# folder, to WORK_DIR/readme.ini, and COMMAND (a ;-list) is run on it in
# WORK_DIR. Fails unless it exits 0 and its output holds EXPECT.
file(READ ${README} readme)
string(FIND "${readme}" "${MARKER}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no '${MARKER}'")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
set(fence "```ini\n")
string(FIND "${rest}" "${fence}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no ini example after '${MARKER}'")
endif()
string(LENGTH "${fence}" fence_length)
math(EXPR start "${start} + ${fence_length}")
string(SUBSTRING "${rest}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} example)

file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${EXAMPLES}/ DESTINATION ${WORK_DIR})
file(WRITE ${WORK_DIR}/readme.ini "${example}")
execute_process(COMMAND ${COMMAND} readme.ini WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR err)
  message(FATAL_ERROR "exit code ${rc}\n${example}\n${out}${err}")
endif()
string(FIND "${out}" "${EXPECT}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "missing: ${EXPECT}\n${example}\noutput:\n${out}")
endif()
