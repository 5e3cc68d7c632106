# workspace_warnings(target): our own code compiles warning-free; third-party headers are
# included as SYSTEM so their warnings never reach us.
function(workspace_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
endfunction()
