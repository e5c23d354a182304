# Runs every conformance script (the working directory is the corpus) with
# kiv-oa (KIV_OA), the driver's print given by the library file PRELUDE. A
# script passes when the command exits 0 and the last line it prints is
# "ok"; a script under failing/ when it exits 2 and its log record is the
# execution error with the text of the script's .err file.
file(GLOB scripts RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.oa failing/*.oa)
list(SORT scripts)
set(failures "")
set(count 0)
foreach(script IN LISTS scripts)
  math(EXPR count "${count} + 1")
  execute_process(COMMAND ${KIV_OA} -lib ${PRELUDE} ${script}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(script MATCHES "^failing/")
    string(REGEX REPLACE "\\.oa$" ".err" errfile ${script})
    file(READ ${errfile} want)
    string(REGEX REPLACE "\n+$" "" want "${want}")
    string(REGEX REPLACE "\n+$" "" err "${err}")
    if(NOT status EQUAL 2 OR NOT err STREQUAL "Script ${script} execution error ${want}")
      string(APPEND failures "${script}: want exit 2 and the error\n${want}\ngot exit ${status} and\n${err}\n")
    endif()
  elseif(NOT status EQUAL 0)
    string(APPEND failures "${script}: exit ${status}\n${out}${err}\n")
  elseif(NOT out MATCHES "(^|\n)ok\n$")
    string(APPEND failures "${script}: did not end with ok:\n${out}${err}\n")
  endif()
endforeach()
if(count LESS 10)
  message(FATAL_ERROR "only ${count} corpus scripts found in ${CMAKE_CURRENT_SOURCE_DIR}")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${count} corpus scripts passed through kiv-oa")
