# Helpers shared by every folder's CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/Symbolizer.cmake)

# One precompiled header for the heavy, widely used libraries; every target reuses it. The tests have their own,
# which adds GoogleTest and GoogleMock: every test file includes both, and they cost more to parse than most test
# files themselves. With KESTRIN_PRECOMPILED_HEADER off, every file builds on its own includes.
add_library(kestrin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(kestrin_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

# kestrin_add_pch_header(target header libraries...): `header` compiled as a precompiled header with the usage
# requirements of `libraries`; the file it gives is in KESTRIN_PCH_FILE_<target>.
function(kestrin_add_pch_header target header)
  # Compiled straight from the source tree rather than through the copy CMake's own precompiled headers generate
  # in the build directory: the header's bytes then no longer name the build directory, and ccache serves a fresh
  # build directory what another one stored. Its object is the precompiled header itself.
  add_library(${target} OBJECT ${header})
  target_link_libraries(${target} PRIVATE ${ARGN})
  # Not through ccache: it would hand clang the header's path relative to the build directory, clang would
  # record that directory in the header, and a copy served to another build directory would point back into the
  # first. Built directly, its bytes are the same everywhere, and the files that use it are still cached.
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
  set(options -x c++-header -fpch-instantiate-templates)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A time stamp in the header would make every build of it new to ccache.
    list(APPEND options -Xclang -fno-pch-timestamp)
  endif()
  set_source_files_properties(${header} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "${options}")
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
  set(KESTRIN_PCH_FILE_${target} ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.dir/${relative}.o PARENT_SCOPE)
endfunction()

if(KESTRIN_PRECOMPILED_HEADER)
  kestrin_add_pch_header(kestrin_pch_header ${PROJECT_SOURCE_DIR}/cmake/pch.h kestrin_pch)
  if(KESTRIN_BUILD_TESTS)
    kestrin_add_pch_header(kestrin_test_pch_header ${PROJECT_SOURCE_DIR}/cmake/test_pch.h
      kestrin_pch GTest::gtest GTest::gmock)
  endif()
endif()

# kestrin_use_pch(target [header target]): `target` compiles on the shared precompiled header, or on the one
# named (kestrin_test_pch_header for the tests).
function(kestrin_use_pch target)
  if(NOT KESTRIN_PRECOMPILED_HEADER)
    return()
  endif()
  set(header kestrin_pch_header)
  if(ARGC GREATER 1)
    set(header ${ARGV1})
  endif()
  set(file ${KESTRIN_PCH_FILE_${header}})
  # A target-level dependency does not hold back the compiles of a static library; each source waits itself.
  add_dependencies(${target} ${header})
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${file})
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${file}>")
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt; no folder adds its children itself.
function(kestrin_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(folder ${list_file} DIRECTORY)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${folder})
    add_subdirectory(${folder} ${CMAKE_CURRENT_BINARY_DIR}/${relative})
  endforeach()
endfunction()

# kestrin_library(name SOURCES ... DEPS ...): one static library per folder; includes are rooted at src/.
# A pkg-config package as the imported target PkgConfig::<prefix>, without the -pthread that pkg-config hands out:
# its _REENTRANT would turn the shared precompiled header off, and Threads covers it.
function(kestrin_pkg_config prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  get_target_property(options PkgConfig::${prefix} INTERFACE_COMPILE_OPTIONS)
  if(options)
    list(REMOVE_ITEM options -pthread)
    set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_COMPILE_OPTIONS "${options}")
  endif()
endfunction()

function(kestrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kestrin_pch ${ARG_DEPS})
  kestrin_use_pch(${name})
endfunction()

# The sanitizers' options for every test, one "NAME=value" each, put before what the environment already sets.
# They are also written to sanitizer-options.sh in the build directory, which scripts/run-test.sh reads, so that a
# test run by hand reports as it does under ctest.
set(KESTRIN_SANITIZER_OPTIONS "")
if(KESTRIN_SANITIZE)
  # The symbolizer of the compiler's own release. The runtime's default names that one (llvm-symbolizer-19) and,
  # where it is missing, reports without function names, which no suppression by function name matches. The
  # compiler itself says where it is: its path may be a ccache link, whose real path is ccache's.
  string(REGEX MATCH "^[0-9]+" kestrin_llvm_major "${CMAKE_CXX_COMPILER_VERSION}")
  kestrin_find_symbolizer(${CMAKE_CXX_COMPILER} "${CMAKE_CXX_COMPILER_ID}" ${kestrin_llvm_major} KESTRIN_SYMBOLIZER)
  set(symbolizer "external_symbolizer_path=${KESTRIN_SYMBOLIZER}")
  if(KESTRIN_SANITIZE STREQUAL "thread")
    # Every report fails the test; the suppressions name only synchronisation the sanitizer cannot see.
    list(APPEND KESTRIN_SANITIZER_OPTIONS
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt:${symbolizer}")
  else()
    # Every report fails its test, undefined behaviour too (which would otherwise only be printed). Leaks whose
    # allocations come from the toolkit and system libraries are theirs, not ours. Malloc=1 makes WebKit allocate
    # from the system's allocator, whose frees the sanitizer sees, instead of its own.
    list(APPEND KESTRIN_SANITIZER_OPTIONS
      "Malloc=1"
      "ASAN_OPTIONS=${symbolizer}"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan-suppressions.txt:print_suppressions=0"
      "UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/ubsan-suppressions.txt:print_stacktrace=1:halt_on_error=1:${symbolizer}")
  endif()
endif()
set(kestrin_options_script "# Written by CMake: the sanitizers' options of every test in this build directory.\n")
foreach(option IN LISTS KESTRIN_SANITIZER_OPTIONS)
  string(REGEX MATCH "^[A-Za-z_]+" option_name "${option}")
  string(LENGTH "${option_name}=" option_skip)
  string(SUBSTRING "${option}" ${option_skip} -1 option_value)
  string(APPEND kestrin_options_script "export ${option_name}='${option_value}'\"\${${option_name}:+:\$${option_name}}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sanitizer-options.sh CONTENT "${kestrin_options_script}" @ONLY)

# kestrin_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): one GoogleTest executable, registered with CTest.
# Tests find fixture programs through testing::fixtures_dir() and scratch room below the build tree; no path is
# compiled into a test's own files, so a clone elsewhere is still served from the cache.
function(kestrin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrin_test_support kestrin_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE "KESTRIN_TEST_BINARY_DIR=::kestrin::testing::test_binary_dir()")
  kestrin_use_pch(${name} kestrin_test_pch_header)
  add_test(NAME ${name} COMMAND ${name})
  # 77: every case was skipped (tests/support/test_main.cpp).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
  kestrin_test_sanitizer_options(${name})
endfunction()

# kestrin_test_sanitizer_options(test): the sanitizers' options before what the environment already sets.
function(kestrin_test_sanitizer_options test)
  set(modifications "")
  foreach(option IN LISTS KESTRIN_SANITIZER_OPTIONS)
    # Not REGEX REPLACE: it replaces again after each replacement, and an option's value holds name=value pairs.
    string(REGEX MATCH "^[A-Za-z_]+" option_name "${option}")
    string(LENGTH "${option_name}=" option_skip)
    string(SUBSTRING "${option}" ${option_skip} -1 option_value)
    list(APPEND modifications "${option_name}=string_prepend:${option_value}:")
  endforeach()
  if(modifications)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "${modifications}")
  endif()
endfunction()
