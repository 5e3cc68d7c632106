# Finds OpenSSL and requires 1.1.0 or later (or LibreSSL 2.6.1 or later): from those
# versions on, the TLS layer can set minimum and maximum protocol versions.
find_package(OpenSSL REQUIRED)
include(CheckCSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${OPENSSL_INCLUDE_DIR})
check_c_source_compiles([=[
#include <openssl/opensslv.h>
#if defined(LIBRESSL_VERSION_NUMBER)
#  if LIBRESSL_VERSION_NUMBER < 0x20601000L
#    error "LibreSSL older than 2.6.1"
#  endif
#elif OPENSSL_VERSION_NUMBER < 0x10100000L
#  error "OpenSSL older than 1.1.0"
#endif
int main(void) { return 0; }
]=] WORKSPACE_OPENSSL_VERSION_OK)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT WORKSPACE_OPENSSL_VERSION_OK)
  message(FATAL_ERROR "OpenSSL ${OPENSSL_VERSION} at ${OPENSSL_INCLUDE_DIR} is too old: "
                      "OpenSSL 1.1.0 or later (or LibreSSL 2.6.1 or later) is required")
endif()
message(STATUS "TLS library: OpenSSL ${OPENSSL_VERSION} (1.1.0 or later, or LibreSSL 2.6.1 "
               "or later, is required: minimum and maximum TLS versions can be set)")
