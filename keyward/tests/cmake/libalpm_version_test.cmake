# Applies the libalpm version rule to one version string:
#   cmake -DWORKSPACE_CMAKE_DIR=DIR -DVERSION=TEXT -P libalpm_version_test.cmake
# Prints "accepted" when the rule lets the version through; otherwise the rule stops with its
# message.
include(${WORKSPACE_CMAKE_DIR}/Libalpm.cmake)
workspace_check_libalpm_version("${VERSION}")
message(STATUS "libalpm version '${VERSION}' accepted")
