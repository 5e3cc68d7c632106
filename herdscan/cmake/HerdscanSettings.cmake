# herdscan_check_setting(NAME VALUE): stops the configure step when VALUE holds a character
# that cannot be compiled into the program as a setting or sent in an HTTP header value:
# only printable ASCII (space to "~") is allowed.
function(herdscan_check_setting name value)
  string(REGEX MATCH "[^ -~]" bad "${value}")
  if(NOT bad STREQUAL "")
    message(FATAL_ERROR "${name} holds a character that cannot form an HTTP header value "
                        "(only printable ASCII is allowed): '${value}'")
  endif()
endfunction()
