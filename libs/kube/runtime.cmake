# kube_runtime: work queue, informer, leader election and events, over the kube client.
find_package(Boost 1.81 REQUIRED CONFIG)  # Asio, header-only
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(kube_runtime
  src/controller.cpp
  src/events.cpp
  src/informer.cpp
  src/leader_election.cpp
  src/micro_time.cpp
  src/object_head.cpp
  src/object_store.cpp
  src/work_queue.cpp
)
target_include_directories(kube_runtime PUBLIC include)
target_link_libraries(kube_runtime
  PUBLIC kube http_client Boost::headers Threads::Threads nlohmann_json::nlohmann_json)
workspace_warnings(kube_runtime)
workspace_asio_warnings(kube_runtime)

add_executable(kube_work_queue_test tests/work_queue_test.cpp)
target_link_libraries(kube_work_queue_test PRIVATE kube_runtime GTest::gtest_main)
workspace_warnings(kube_work_queue_test)
workspace_asio_warnings(kube_work_queue_test)
gtest_discover_tests(kube_work_queue_test TEST_PREFIX "kube." PROPERTIES TIMEOUT 60)

add_executable(kube_runtime_rules_test tests/runtime_rules_test.cpp)
target_link_libraries(kube_runtime_rules_test PRIVATE kube_runtime GTest::gtest_main)
workspace_warnings(kube_runtime_rules_test)
gtest_discover_tests(kube_runtime_rules_test TEST_PREFIX "kube." PROPERTIES TIMEOUT 60)

# Tests against the loopback API server: a server of their own (they stop and restart it),
# started by a CTest fixture.
set(KUBE_RUNTIME_APISERVER_PORT 18720 CACHE STRING
    "Loopback port of the API server the kube runtime tests start")
set(kube_runtime_apiserver_script ${testing_apiserver_script})
set(kube_runtime_apiserver_state ${CMAKE_CURRENT_BINARY_DIR}/runtime-apiserver)

add_executable(kube_runtime_server_test
  tests/controller_test.cpp
  tests/events_test.cpp
  tests/informer_test.cpp
  tests/leader_election_test.cpp
)
target_link_libraries(kube_runtime_server_test PRIVATE kube_runtime GTest::gtest_main)
target_compile_definitions(kube_runtime_server_test PRIVATE
  KUBE_RUNTIME_APISERVER_SCRIPT="${kube_runtime_apiserver_script}"
  KUBE_RUNTIME_APISERVER_STATE="${kube_runtime_apiserver_state}"
  KUBE_RUNTIME_APISERVER_PORT="${KUBE_RUNTIME_APISERVER_PORT}")
workspace_warnings(kube_runtime_server_test)
workspace_asio_warnings(kube_runtime_server_test)
gtest_discover_tests(kube_runtime_server_test TEST_PREFIX "kube."
  PROPERTIES LABELS service FIXTURES_REQUIRED kube_runtime_apiserver TIMEOUT 120
             RESOURCE_LOCK kube_runtime_apiserver
             ENVIRONMENT "TEST_APISERVER_ARGS=--bookmark-interval-ms 200")

add_test(NAME kube_runtime_apiserver_start
  COMMAND bash ${kube_runtime_apiserver_script} start ${kube_runtime_apiserver_state}
          ${KUBE_RUNTIME_APISERVER_PORT})
set_tests_properties(kube_runtime_apiserver_start PROPERTIES
  FIXTURES_SETUP kube_runtime_apiserver LABELS service TIMEOUT 300
  ENVIRONMENT "TEST_APISERVER_ARGS=--bookmark-interval-ms 200")
add_test(NAME kube_runtime_apiserver_stop
  COMMAND bash ${kube_runtime_apiserver_script} stop ${kube_runtime_apiserver_state})
set_tests_properties(kube_runtime_apiserver_stop PROPERTIES
  FIXTURES_CLEANUP kube_runtime_apiserver LABELS service TIMEOUT 60)

if(WORKSPACE_BENCH)
  add_subdirectory(bench)
endif()
