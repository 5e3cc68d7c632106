# The configure-time rule for build-time settings: printable ASCII passes, anything that cannot
# form an HTTP header value stops the configure step with a message naming the setting.
string(ASCII 13 cr)
string(ASCII 10 lf)
string(ASCII 9 tab)
string(ASCII 127 del)
set(good "ops@herdscan.example" "Ops Team <ops@herdscan.example>" "" "a\"b\\\\c~")
set(bad "ops@herdscan.example${cr}${lf}X-Injected: 1" "tab${tab}here" "café@mail.example"
    "del${del}")

function(check value expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DVALUE=${value}"
                          -P ${CMAKE_CURRENT_LIST_DIR}/check_setting.cmake
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "refused a good value '${value}': ${err}")
  elseif(NOT expect_ok AND result EQUAL 0)
    message(FATAL_ERROR "accepted a bad value '${value}'")
  elseif(NOT expect_ok AND NOT err MATCHES "HERDSCAN_CONTACT_ADDRESS holds a character")
    message(FATAL_ERROR "unexpected message for '${value}': ${err}")
  endif()
endfunction()

foreach(value IN LISTS good)
  check("${value}" TRUE)
endforeach()
foreach(value IN LISTS bad)
  check("${value}" FALSE)
endforeach()
