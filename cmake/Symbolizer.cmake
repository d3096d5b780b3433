# kestrin_find_symbolizer(compiler id major out): sets `out` to the llvm-symbolizer of LLVM `major` that `compiler`
# (of CMake's compiler id `id`, release `major`) names, or stops configuring. The compiler names its own release's
# when that is installed and otherwise whatever llvm-symbolizer is first on PATH, whose reports another release may
# not read; so the one named must say it is of release `major`. Only clang has an LLVM release to match: another
# compiler stops configuring with what to use instead.
function(kestrin_find_symbolizer compiler id major out)
  if(NOT id STREQUAL "Clang")
    message(FATAL_ERROR "The sanitizer builds need clang 19, from the Debian package clang-19 (scripts/install-deps.sh "
      "installs it), which builds by default when CC and CXX are unset; ${compiler} is ${id} ${major}")
  endif()
  execute_process(COMMAND ${compiler} -print-prog-name=llvm-symbolizer
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(release "")
  if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
    execute_process(COMMAND ${found} --version OUTPUT_VARIABLE printed ERROR_QUIET TIMEOUT 30)
    if(printed MATCHES "LLVM version ([0-9]+)\\.")
      set(release "${CMAKE_MATCH_1}")
    endif()
  endif()
  if(NOT release STREQUAL major)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      set(named "names none")
    elseif(release STREQUAL "")
      set(named "names ${found}, which states no LLVM release")
    else()
      set(named "names LLVM ${release}'s (${found})")
    endif()
    message(FATAL_ERROR "The sanitizer builds need LLVM ${major}'s llvm-symbolizer, from the Debian package "
      "llvm-${major} (scripts/install-deps.sh installs it); ${compiler} ${named}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
