# The symbolizer lookup against a stand-in compiler that names a stand-in symbolizer stating some release: only
# the compiler's own release is taken, and anything else stops configuring with what to install.
file(REMOVE_RECURSE ${WORK_DIR})
set(failures "")

# check(name named states expected [id]): `named` is what the compiler prints for the symbolizer ("@" for the
# stand-in's path), `states` what the stand-in prints for --version, `expected` a text the lookup's output must hold,
# `id` the compiler's CMake id (Clang unless given).
function(check name named states expected)
  set(id Clang)
  if(ARGC GREATER 4)
    set(id ${ARGV4})
  endif()
  set(directory ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${directory})
  file(WRITE ${directory}/llvm-symbolizer "#!/bin/sh\necho '${states}'\n")
  string(REPLACE "@" "${directory}/llvm-symbolizer" named "${named}")
  file(WRITE ${directory}/clang++ "#!/bin/sh\n[ \"$1\" = -print-prog-name=llvm-symbolizer ] && echo '${named}'\n")
  file(CHMOD ${directory}/llvm-symbolizer ${directory}/clang++ PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPILER=${directory}/clang++ -DCOMPILER_ID=${id} -P ${SOURCE_DIR}/tests/cmake/find_symbolizer.cmake
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE code TIMEOUT 60)
  string(REPLACE "@" "${directory}/llvm-symbolizer" expected "${expected}")
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  string(FIND "${output}" "${expected}" at)
  set(succeeded NO)
  if(code EQUAL 0)
    set(succeeded YES)
  endif()
  set(should_succeed NO)
  if(expected MATCHES "^found ")
    set(should_succeed YES)
  endif()
  if(at EQUAL -1 OR NOT succeeded STREQUAL should_succeed)
    set(failures "${failures}\n${name}: exit ${code}, expected \"${expected}\" in: ${output}" PARENT_SCOPE)
  endif()
endfunction()

check(own_release "@" "Debian LLVM version 19.1.7" "found @")
check(another_release_from_path "@" "Ubuntu LLVM version 14.0.6"
  "need LLVM 19's llvm-symbolizer, from the Debian package llvm-19 (scripts/install-deps.sh installs it)")
check(another_release_named "@" "LLVM version 190.1.0" "names LLVM 190's (@)")
check(no_release_stated "@" "llvm-symbolizer" "which states no LLVM release")
check(none_named "llvm-symbolizer" "LLVM version 19.1.7" "names none")
# g++ names whatever is on PATH and has no LLVM release of its own: what to use instead, not an LLVM package.
check(another_compiler "@" "Debian LLVM version 19.1.7"
  "need clang 19, from the Debian package clang-19 (scripts/install-deps.sh installs it)" GNU)

if(failures)
  message(FATAL_ERROR "symbolizer lookup:${failures}")
endif()
