#pragma once
// Given to every C++ file under clang. libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which
// the same library marks deprecated, and clang reports that inside the system header wherever a sort is
// instantiated. The pragma covers this one header only, so our own uses of deprecated names are still reported.
#if defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
