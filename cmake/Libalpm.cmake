# The libalpm version rule: the workspace is built for libalpm's shared-library interface 16.
# An installed libalpm is accepted only when its version string is three numbers
# CURRENT.REVISION.AGE with CURRENT 16 and 16 within CURRENT - AGE ... CURRENT (the interfaces
# that library answers for); any other version stops the configuration. Applied when pkg-config
# finds libalpm; nothing in the workspace links it.

# workspace_check_libalpm_version(VERSION): returns when VERSION is acceptable, otherwise stops
# with a message that names VERSION.
function(workspace_check_libalpm_version version)
  set(supported 16)
  set(acceptable FALSE)
  # At most nine digits a number: the arithmetic below must not overflow.
  if(version MATCHES "^([0-9]|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)\\.([0-9]+)\\.([0-9]|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$")
    set(current ${CMAKE_MATCH_1})
    set(age ${CMAKE_MATCH_3})
    math(EXPR oldest "${current} - ${age}")
    if(current EQUAL supported AND oldest LESS_EQUAL supported AND supported LESS_EQUAL current)
      set(acceptable TRUE)
    endif()
  endif()
  if(NOT acceptable)
    message(FATAL_ERROR "libalpm version '${version}' found: only libalpm 16.x.x is supported")
  endif()
endfunction()

# Applies the rule to the libalpm that pkg-config finds, if any.
function(workspace_apply_libalpm_rule)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    return()
  endif()
  pkg_check_modules(WORKSPACE_LIBALPM QUIET libalpm)
  if(WORKSPACE_LIBALPM_FOUND)
    workspace_check_libalpm_version("${WORKSPACE_LIBALPM_VERSION}")
    message(STATUS "libalpm ${WORKSPACE_LIBALPM_VERSION}: interface 16 supported")
  endif()
endfunction()
