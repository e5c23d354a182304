# Runs one conformance script with the test driver (OA_RUN, SCRIPT). A
# script passes when the driver exits 0 and the last line it prints is
# "ok"; a script under failing/ passes when the driver exits 2 and its
# standard error is the text of the script's .err file.
execute_process(COMMAND ${OA_RUN} ${SCRIPT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
get_filename_component(dir ${SCRIPT} DIRECTORY)
get_filename_component(kind "${dir}" NAME)
if(kind STREQUAL "failing")
  string(REGEX REPLACE "\\.oa$" ".err" errfile ${SCRIPT})
  file(READ ${errfile} want)
  if(NOT status EQUAL 2 OR NOT err STREQUAL want)
    message(FATAL_ERROR "want exit 2 and:\n${want}\ngot exit ${status} and:\n${err}")
  endif()
  return()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit ${status}\n${out}${err}")
endif()
string(REGEX MATCH "(^|\n)ok\n$" last "${out}")
if(NOT last)
  message(FATAL_ERROR "the script did not end with ok:\n${out}${err}")
endif()
