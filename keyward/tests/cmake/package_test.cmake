# Installs keyward from a build tree into a temporary prefix and builds and runs a tiny
# consumer project that finds it with find_package(keyward):
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         [-DEXTRA_FLAGS=...] -P package_test.cmake
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component keyward --prefix ${prefix})

# Our warning flags are for our own code: the installed targets must not pass them on.
file(GLOB_RECURSE targets_files ${prefix}/*/keywardTargets.cmake)
if(NOT targets_files)
  message(FATAL_ERROR "no keywardTargets.cmake under ${prefix}")
endif()
foreach(targets_file ${targets_files})
  file(READ ${targets_file} exported)
  if(exported MATCHES "-W[a-z]|-Werror")
    message(FATAL_ERROR "${targets_file} passes warning flags to consumers")
  endif()
endforeach()

run_step("configure the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j1)
run_step("run the consumer" ${WORK_DIR}/build/keyward_consumer)
if(NOT step_output MATCHES "consumer: the keyring has not been initialised")
  message(FATAL_ERROR "unexpected consumer output: ${step_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "find_package(keyward) works: ${step_output}")
