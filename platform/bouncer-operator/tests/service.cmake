# The operator against the loopback API server and a throw-away PostgreSQL (label service),
# both started by CTest fixtures. The tests run one at a time: one restarts the API server.
set(BOUNCER_OPERATOR_TEST_PORT_BASE 18750 CACHE STRING
    "First loopback port of the bouncer-operator tests: API server +0, PostgreSQL +1")
math(EXPR bouncer_apiserver_port "${BOUNCER_OPERATOR_TEST_PORT_BASE}")
math(EXPR bouncer_pg_port "${BOUNCER_OPERATOR_TEST_PORT_BASE} + 1")
set(bouncer_apiserver_script ${testing_apiserver_script})
set(bouncer_apiserver_state ${CMAKE_CURRENT_BINARY_DIR}/operator-apiserver)
set(bouncer_token operator-test-token)

add_executable(bouncer_operator_service_test operator_service_test.cpp)
target_link_libraries(bouncer_operator_service_test PRIVATE bouncer_operator_core GTest::gtest)
target_link_libraries(bouncer_operator_service_test PRIVATE GTest::gtest_main)
target_compile_definitions(bouncer_operator_service_test PRIVATE
  BOUNCER_TEST_APISERVER_SCRIPT="${bouncer_apiserver_script}"
  BOUNCER_TEST_APISERVER_STATE="${bouncer_apiserver_state}"
  BOUNCER_TEST_APISERVER_PORT="${bouncer_apiserver_port}"
  BOUNCER_TEST_APISERVER_TOKEN="${bouncer_token}"
  BOUNCER_TEST_POSTGRES_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/postgres.sh"
  BOUNCER_TEST_POSTGRES_PORT="${bouncer_pg_port}"
  BOUNCER_TEST_OPERATOR="$<TARGET_FILE:bouncer-operator>")
add_dependencies(bouncer_operator_service_test bouncer-operator)
workspace_warnings(bouncer_operator_service_test)
workspace_asio_warnings(bouncer_operator_service_test)
gtest_discover_tests(bouncer_operator_service_test
  PROPERTIES LABELS service RUN_SERIAL TRUE TIMEOUT 180
             FIXTURES_REQUIRED bouncer_operator_servers
             ENVIRONMENT "BOUNCER_PG_PORT=${bouncer_pg_port}")

# Each run starts from an empty server: the state folder of the last run goes first.
add_test(NAME bouncer_operator_apiserver_start
  COMMAND bash -c "rm -rf \"$1\" && exec bash \"$0\" start \"$1\" $2 --token $3"
          ${bouncer_apiserver_script} ${bouncer_apiserver_state} ${bouncer_apiserver_port}
          ${bouncer_token})
add_test(NAME bouncer_operator_apiserver_stop
  COMMAND bash ${bouncer_apiserver_script} stop ${bouncer_apiserver_state})
add_test(NAME bouncer_operator_postgres_start COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/postgres.sh start)
add_test(NAME bouncer_operator_postgres_stop COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/postgres.sh stop)
set_tests_properties(bouncer_operator_apiserver_start PROPERTIES
  FIXTURES_SETUP bouncer_operator_servers LABELS service TIMEOUT 300)
set_tests_properties(bouncer_operator_apiserver_stop PROPERTIES
  FIXTURES_CLEANUP bouncer_operator_servers LABELS service TIMEOUT 60)
set_tests_properties(bouncer_operator_postgres_start PROPERTIES
  FIXTURES_SETUP bouncer_operator_servers LABELS service TIMEOUT 120
  ENVIRONMENT "BOUNCER_PG_PORT=${bouncer_pg_port}")
set_tests_properties(bouncer_operator_postgres_stop PROPERTIES
  FIXTURES_CLEANUP bouncer_operator_servers LABELS service TIMEOUT 60
  ENVIRONMENT "BOUNCER_PG_PORT=${bouncer_pg_port}")

# The real soju runs what the operator writes (soju_test.py): soju is built once per bundle
# (offline, about two minutes) into a cache folder named after the bundle's checksum, kept
# across build folders and runs; ngircd is the IRC server behind it.
set(SOJU_BUNDLE ${PROJECT_SOURCE_DIR}/../shared/third_party/soju/soju-0.10.1-vendored.tar.gz
    CACHE FILEPATH "The vendored soju source bundle the tests build soju from")
if(EXISTS ${SOJU_BUNDLE})
  file(SHA256 ${SOJU_BUNDLE} soju_bundle_sha256)
  string(SUBSTRING ${soju_bundle_sha256} 0 16 soju_bundle_id)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(soju_cache_root $ENV{XDG_CACHE_HOME}/tarnwick)
  else()
    set(soju_cache_root $ENV{HOME}/.cache/tarnwick)
  endif()
  set(soju_bin_dir ${soju_cache_root}/soju-${soju_bundle_id})
  add_test(NAME bouncer_operator_soju_build
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/soju_build.sh ${SOJU_BUNDLE} ${soju_bin_dir})
  set_tests_properties(bouncer_operator_soju_build PROPERTIES
    FIXTURES_SETUP bouncer_operator_soju LABELS service TIMEOUT 900)
  math(EXPR soju_first_port "${BOUNCER_OPERATOR_TEST_PORT_BASE} + 20")
  # The portal's sign-in for the end-to-end case: the shared test provider, an instance of ours.
  math(EXPR soju_oidc_port "${BOUNCER_OPERATOR_TEST_PORT_BASE} + 2")
  math(EXPR soju_portal_port "${soju_first_port} + 10")
  set(soju_oidc_script ${testing_oidc_script})
  set(soju_oidc_env
    "TEST_OIDC_PORT=${soju_oidc_port};TEST_OIDC_STATE_DIR=${CMAKE_CURRENT_BINARY_DIR}/oidc;TEST_OIDC_CLIENT_ID=portal;TEST_OIDC_CLIENT_SECRET=portal-test-secret;TEST_OIDC_REDIRECT_URIS=http://127.0.0.1:${soju_portal_port}/auth/callback")
  add_test(NAME bouncer_operator_oidc_start COMMAND bash ${soju_oidc_script} start)
  add_test(NAME bouncer_operator_oidc_stop COMMAND bash ${soju_oidc_script} stop)
  set_tests_properties(bouncer_operator_oidc_start PROPERTIES
    FIXTURES_SETUP bouncer_operator_oidc LABELS service ENVIRONMENT "${soju_oidc_env}")
  set_tests_properties(bouncer_operator_oidc_stop PROPERTIES
    FIXTURES_CLEANUP bouncer_operator_oidc LABELS service ENVIRONMENT "${soju_oidc_env}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME bouncer_operator_soju
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/soju_test.py)
  set_tests_properties(bouncer_operator_soju PROPERTIES
    LABELS service RUN_SERIAL TRUE TIMEOUT 600
    FIXTURES_REQUIRED "bouncer_operator_servers;bouncer_operator_soju;bouncer_operator_oidc"
    ENVIRONMENT "SOJU_BIN_DIR=${soju_bin_dir};OPERATOR_BINARY=$<TARGET_FILE:bouncer-operator>;APISERVER_PORT=${bouncer_apiserver_port};APISERVER_TOKEN=${bouncer_token};PG_PORT=${bouncer_pg_port};PG_CA=/tmp/bouncer-operator-pg-${bouncer_pg_port}/tls/ca.crt;FIRST_PORT=${soju_first_port};PORTAL_BINARY=$<TARGET_FILE:portal-api>;PORTAL_OIDC_PORT=${soju_oidc_port};PLATFORM_DESCRIPTION=${PROJECT_SOURCE_DIR}/deploy/platform.json")
else()
  message(WARNING "no soju bundle at ${SOJU_BUNDLE}: the tests that run soju are left out")
endif()
