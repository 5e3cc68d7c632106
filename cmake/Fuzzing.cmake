# WORKSPACE_FUZZ: libFuzzer targets. Configure a separate build with clang, e.g.
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DWORKSPACE_FUZZ=ON
# Every library is then built with coverage instrumentation and AddressSanitizer.
if(WORKSPACE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WORKSPACE_FUZZ needs clang (libFuzzer); found ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# workspace_fuzz_target(name source... LIBS lib...): one libFuzzer executable.
function(workspace_fuzz_target name)
  if(NOT WORKSPACE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endfunction()

# All fuzz targets, so that a fuzz build can build just them.
if(WORKSPACE_FUZZ)
  add_custom_target(fuzz_targets)
endif()
