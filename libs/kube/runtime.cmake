# kube_runtime: work queue, informer, leader election and events, over the kube client.
find_package(Boost 1.81 REQUIRED CONFIG)  # Asio, header-only
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(kube_runtime
  src/events.cpp
  src/informer.cpp
  src/leader_election.cpp
  src/micro_time.cpp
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
gtest_discover_tests(kube_work_queue_test PROPERTIES TIMEOUT 60)

add_executable(kube_runtime_rules_test tests/runtime_rules_test.cpp)
target_link_libraries(kube_runtime_rules_test PRIVATE kube_runtime GTest::gtest_main)
workspace_warnings(kube_runtime_rules_test)
gtest_discover_tests(kube_runtime_rules_test PROPERTIES TIMEOUT 60)
