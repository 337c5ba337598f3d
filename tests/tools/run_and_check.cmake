# Runs one command and checks its exit code and output; used by the CTest
# cases of the tools.
#
#   cmake -DCOMMAND=<exe|args|...> -DEXPECT_RC=<n>
#         [-DEXPECT_STDOUT=<exact text, without the final newline>]
#         [-DEXPECT_STDOUT_MATCH=<regex>] [-DEXPECT_STDERR_MATCH=<regex>]
#         [-DEXPECT_STDOUT_EMPTY=ON] -P run_and_check.cmake
#
# The arguments of COMMAND are separated by "|" so that CTest passes them
# through unchanged.

string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command}
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)

set(failures "")
if(NOT "${rc}" STREQUAL "${EXPECT_RC}")
  string(APPEND failures "exit code ${rc}, expected ${EXPECT_RC}\n")
endif()
if(DEFINED EXPECT_STDOUT AND NOT "${out}" STREQUAL "${EXPECT_STDOUT}\n")
  string(APPEND failures "stdout is [${out}], expected [${EXPECT_STDOUT}\\n]\n")
endif()
if(DEFINED EXPECT_STDOUT_MATCH AND NOT "${out}" MATCHES "${EXPECT_STDOUT_MATCH}")
  string(APPEND failures "stdout [${out}] does not match [${EXPECT_STDOUT_MATCH}]\n")
endif()
if(EXPECT_STDOUT_EMPTY AND NOT "${out}" STREQUAL "")
  string(APPEND failures "stdout should be empty, is [${out}]\n")
endif()
if(DEFINED EXPECT_STDERR_MATCH AND NOT "${err}" MATCHES "${EXPECT_STDERR_MATCH}")
  string(APPEND failures "stderr [${err}] does not match [${EXPECT_STDERR_MATCH}]\n")
endif()

if(failures)
  message(FATAL_ERROR "${command}:\n${failures}")
endif()
