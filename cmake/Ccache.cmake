# Compiles through ccache when it is installed. The settings that make the precompiled header cacheable travel
# with the build, so hits never depend on the user's own ccache configuration:
# - sloppiness: the header's defines and time stamps are checked through its content;
# - base directory: paths below it are hashed relative to the build directory, so a new build directory is served
#   what another one stored (the user's CCACHE_BASEDIR, when set at configure time, wins: it may be wider);
# - clang leaves the time stamp out of the precompiled header (see Kestrin.cmake).
find_program(CCACHE_PROGRAM ccache)
if(NOT CCACHE_PROGRAM OR DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  return()
endif()
if(DEFINED ENV{CCACHE_BASEDIR})
  set(KESTRIN_CCACHE_BASEDIR "$ENV{CCACHE_BASEDIR}")
else()
  set(KESTRIN_CCACHE_BASEDIR "${PROJECT_SOURCE_DIR}")
endif()
set(KESTRIN_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  CCACHE_BASEDIR=${KESTRIN_CCACHE_BASEDIR}
  ${CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${KESTRIN_CCACHE_LAUNCHER})
set(CMAKE_CXX_COMPILER_LAUNCHER ${KESTRIN_CCACHE_LAUNCHER})
# With debug information ccache hashes the working directory unless it is mapped: the build directory's own name
# leaves the objects (the debugger finds the sources relative to the build directory). Not in the sanitizer
# builds: their reports are symbolized where the test runs, and ctest runs each program in its own directory,
# where a relative compilation directory leads to no .dwo file and so to no inlined frame.
if(NOT KESTRIN_SANITIZE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.>")
endif()
