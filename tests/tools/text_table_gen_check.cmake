# Runs the text-table generator on edited copies of texts.txt: damaged copies
# must be refused with a message naming the fault and leave no output; a copy
# with non-ASCII texts must produce their Windows-1252 bytes.
#
#   cmake -DGENERATOR=<exe> -DTEXTS=<texts.txt> -DWORK_DIR=<dir> -P text_table_gen_check.cmake

file(READ "${TEXTS}" original)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# run_case(<name> <edited text> <expected rc> <stderr regex>)
function(run_case name text expect_rc stderr_regex)
  set(input "${WORK_DIR}/${name}.txt")
  set(output "${WORK_DIR}/${name}.cpp")
  file(WRITE "${input}" "${text}")
  file(REMOVE "${output}")
  execute_process(COMMAND "${GENERATOR}" "${input}" "${output}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT "${rc}" STREQUAL "${expect_rc}")
    string(APPEND failures "${name}: exit code ${rc}, expected ${expect_rc} (${err})\n")
  elseif(NOT "${err}" MATCHES "${stderr_regex}")
    string(APPEND failures "${name}: stderr [${err}] does not match [${stderr_regex}]\n")
  elseif(NOT expect_rc EQUAL 0 AND EXISTS "${output}")
    string(APPEND failures "${name}: a refused file still produced output\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# edit(<out var> <from> <to>): the original with one exact replacement, which
# must exist so that a change of texts.txt cannot silently void a case.
function(edit var from to)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "test data: '${from}' not found in texts.txt")
  endif()
  string(REPLACE "${from}" "${to}" edited "${original}")
  set(${var} "${edited}" PARENT_SCOPE)
endfunction()

run_case(original "${original}" 0 "^$")

edit(t "\n2 \"Cannot lock resource\"" "\n1 \"Cannot lock resource\"")
run_case(duplicate_id "${t}" 1 ":17: error: duplicate id 1")

edit(t "\n3 \"String resource" "\n9 \"String resource")
run_case(out_of_order "${t}" 1 "id 4 is out of ascending order")

edit(t "\"Cannot lock resource\"" "\"Cannot lock resource")
run_case(no_closing_quote "${t}" 1 "no closing quote")

edit(t "\"Cannot lock resource\"" "\"Cannot lock\\n resource\"")
run_case(bad_escape "${t}" 1 "may be escaped")

edit(t "\"Cannot lock resource\"" "\"Cannot lock resource\" x")
run_case(trailing_text "${t}" 1 "unexpected characters after the text")

edit(t "\n2 \"Cannot lock resource\"" "\n2Cannot")
run_case(no_text "${t}" 1 "expected")

edit(t "\n6 \"Invalid string index: %d\"" "")
run_case(wrong_count "${t}" 1 "KVSRMGR_STRINGS\\] has 5 entries, expected 6")

edit(t "\n2 \"Cannot lock resource\"" "\n0x2 \"Cannot lock resource\"")
run_case(hex_in_decimal_table "${t}" 1 "must be written in decimal")

edit(t "\n0x2101 \"System error.\"" "\n8449 \"System error.\"")
run_case(decimal_in_hex_table "${t}" 1 "must be written in hexadecimal")

edit(t "\n0x2101 \"System error.\"" "\n0x21G1 \"System error.\"")
run_case(malformed_id "${t}" 1 "malformed id")

edit(t "[KV_CLIENT_STRINGS]" "[KV_CLIENTS]")
run_case(unknown_table "${t}" 1 "unknown table")

string(FIND "${original}" "[KV_DATASET_ERROR_STRINGS]" at)
string(SUBSTRING "${original}" 0 ${at} t)
run_case(missing_section "${t}" 1 "table \\[KV_DATASET_ERROR_STRINGS\\] is missing")

run_case(entry_before_section "1 \"x\"\n${original}" 1 "entry before the first section header")

edit(t "\"Cannot lock resource\"" "\"Cannot 中 lock\"")
run_case(no_cp1252_form "${t}" 1 "U\\+4E2D has no Windows-1252 form")

string(ASCII 255 bad_byte)
edit(t "\"Cannot lock resource\"" "\"Cannot ${bad_byte} lock\"")
run_case(invalid_utf8 "${t}" 1 "not valid UTF-8")

# Non-ASCII UTF-8 becomes Windows-1252; quotes and backslashes unescape.
edit(t "\"Invalid ZQString resource\"" "\"Café € \\\"q\\\" \\\\\"")
run_case(utf8_to_cp1252 "${t}" 0 "^$")
file(READ "${WORK_DIR}/utf8_to_cp1252.cpp" generated)
string(FIND "${generated}" "std::string_view(\"Caf\\351 \\200 \\042q\\042 \\134\", 12)" at)
if(at EQUAL -1)
  string(APPEND failures "utf8_to_cp1252: converted text not found in the output\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
