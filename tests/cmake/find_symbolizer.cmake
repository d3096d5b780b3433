# Looks up the symbolizer of LLVM 19 that COMPILER names and prints "found <path>".
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Symbolizer.cmake)
kestrin_find_symbolizer(${COMPILER} 19 found)
message("found ${found}")
