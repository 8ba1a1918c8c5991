# One run of a program's command line for ctest: fails unless the program
# exits with STATUS and what it writes (both outputs) matches OUTPUT.
#
#   cmake -DPROGRAM=path -DARGS=a|b|c -DSTATUS=n -DOUTPUT=regex -P run_command_line.cmake
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
if(NOT "${status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status ${status}, expected ${STATUS}\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: no '${OUTPUT}' in what it wrote:\n${out}${err}")
endif()
