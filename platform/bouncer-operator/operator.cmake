# The operator's controller, its executable and what it links.
find_package(CLI11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BOUNCER_PQXX REQUIRED IMPORTED_TARGET libpqxx libpq)

add_library(bouncer_operator_core
  src/controller.cpp
  src/database.cpp
  src/health_routes.cpp
  src/metrics.cpp
  src/settings.cpp
)
target_include_directories(bouncer_operator_core PUBLIC src)
target_include_directories(bouncer_operator_core SYSTEM PRIVATE ${BOUNCER_PQXX_INCLUDE_DIRS})
target_link_libraries(bouncer_operator_core
  PUBLIC bouncer_children k8s_bouncer_type kube_runtime web_server Boost::headers spdlog::spdlog fmt::fmt pg
  PRIVATE encoding PkgConfig::BOUNCER_PQXX OpenSSL::Crypto)
workspace_warnings(bouncer_operator_core)
workspace_asio_warnings(bouncer_operator_core)

add_executable(bouncer-operator src/main.cpp)
target_link_libraries(bouncer-operator PRIVATE bouncer_operator_core CLI11::CLI11 OpenSSL::Crypto)
workspace_warnings(bouncer-operator)
workspace_asio_warnings(bouncer-operator)
