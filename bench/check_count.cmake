# Runs the benchmark program on a boot sector that stores its own instruction count as a dword
# at offset 506 (just before the signature) and fails unless the guest halted and the program
# reported exactly that count.
#   cmake -DBENCH=<program> -DCORE=<core> -DCYCLES=<per ms> -DBIN=<binary> -P check_count.cmake
execute_process(COMMAND ${BENCH} ${BIN} --core ${CORE} --cycles ${CYCLES}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(rc EQUAL 77)
  return()   # the core is not built; the test's skip expression matches the output
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the benchmark program failed (exit ${rc})")
endif()
if(NOT out MATCHES "${CORE}: ([0-9]+) instructions in ")
  message(FATAL_ERROR "no instruction count in the output")
endif()
set(counted ${CMAKE_MATCH_1})

file(READ ${BIN} bytes OFFSET 506 LIMIT 4 HEX)
string(SUBSTRING "${bytes}" 0 2 b0)
string(SUBSTRING "${bytes}" 2 2 b1)
string(SUBSTRING "${bytes}" 4 2 b2)
string(SUBSTRING "${bytes}" 6 2 b3)
math(EXPR expected "0x${b3}${b2}${b1}${b0}")
if(NOT counted EQUAL expected)
  message(FATAL_ERROR "counted ${counted} instructions; the binary runs ${expected}")
endif()
