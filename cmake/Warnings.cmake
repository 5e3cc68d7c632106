# workspace_warnings(target): our own code compiles warning-free; third-party headers are
# included as SYSTEM so their warnings never reach us.
function(workspace_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
endfunction()

# workspace_asio_warnings(target): g++ 12 reports the coroutine frames that Asio allocates with
# aligned_alloc and frees through its own operator delete as a mismatched new/delete pair when
# it inlines one side only; a false positive inside Boost's code that -Werror would make fatal.
function(workspace_asio_warnings target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()
