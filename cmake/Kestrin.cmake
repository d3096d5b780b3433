# Helpers shared by every folder's CMakeLists.txt.

# One precompiled header for the heavy, widely used libraries; every target reuses it. With
# KESTRIN_PRECOMPILED_HEADER off, every file builds on its own includes.
add_library(kestrin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(kestrin_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
if(KESTRIN_PRECOMPILED_HEADER)
  target_precompile_headers(kestrin_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A time stamp in the header would make every build of it new to ccache.
    target_compile_options(kestrin_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

function(kestrin_use_pch target)
  if(KESTRIN_PRECOMPILED_HEADER)
    target_precompile_headers(${target} REUSE_FROM kestrin_pch)
  endif()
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
function(kestrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kestrin_pch ${ARG_DEPS})
  kestrin_use_pch(${name})
endfunction()

# kestrin_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): one GoogleTest executable, registered with CTest.
# Tests find fixture programs through KESTRIN_FIXTURES (tests/fixtures) and scratch room below the build tree.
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
  target_compile_definitions(${name} PRIVATE
    KESTRIN_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    "KESTRIN_TEST_BINARY_DIR=::kestrin::testing::test_binary_dir()")
  kestrin_use_pch(${name})
  add_test(NAME ${name} COMMAND ${name})
  # 77: every case was skipped (tests/support/test_main.cpp).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
  if(KESTRIN_SANITIZE)
    # Leaks whose allocations come from the toolkit and system libraries are theirs, not ours.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan-suppressions.txt:print_suppressions=0:")
  endif()
endfunction()
