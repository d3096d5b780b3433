# Looks up the symbolizer of LLVM 19 that COMPILER (of CMake's compiler id COMPILER_ID, Clang by default) names
# and prints "found <path>".
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Symbolizer.cmake)
if(NOT DEFINED COMPILER_ID)
  set(COMPILER_ID Clang)
endif()
kestrin_find_symbolizer(${COMPILER} ${COMPILER_ID} 19 found)
message("found ${found}")
