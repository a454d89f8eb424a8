# Writes the build metadata header: cmake -DSOURCE_DIR=… -DTEMPLATE=… -DOUT=…
#   [-DBUILD_TIME_OVERRIDE=<text> -DHAS_BUILD_TIME_OVERRIDE=ON] -P build_meta.cmake
# Runs at every build, and rewrites the header only when the source address
# or revision changed (or the override did), stamping the build time then.
# So a build with nothing new neither recompiles nor relinks.
set(LUMRAKE_GIT_URL_VALUE "")
set(LUMRAKE_GIT_HASH_VALUE "")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only when the source tree itself is the checkout, not some directory
  # inside another repository.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE git_rc
    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(git_rc EQUAL 0 AND git_top)
    file(REAL_PATH "${git_top}" git_top_real)
  endif()
  if(git_rc EQUAL 0 AND git_top_real STREQUAL source_real)
    execute_process(COMMAND ${GIT_EXECUTABLE} config --get remote.origin.url
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE LUMRAKE_GIT_URL_VALUE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE LUMRAKE_GIT_HASH_VALUE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

# What identifies this build apart from its time.
if(HAS_BUILD_TIME_OVERRIDE)
  set(identity "override=${BUILD_TIME_OVERRIDE}")
else()
  set(identity "stamped")
endif()
string(APPEND identity "|${LUMRAKE_GIT_URL_VALUE}|${LUMRAKE_GIT_HASH_VALUE}")
string(SHA256 LUMRAKE_BUILD_IDENTITY "${identity}")

if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  string(FIND "${previous}" "identity ${LUMRAKE_BUILD_IDENTITY}" at)
  if(NOT at EQUAL -1)
    return()
  endif()
endif()

if(HAS_BUILD_TIME_OVERRIDE)
  set(LUMRAKE_BUILD_TIME_VALUE "${BUILD_TIME_OVERRIDE}")
else()
  string(TIMESTAMP LUMRAKE_BUILD_TIME_VALUE "%s" UTC)
endif()
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
