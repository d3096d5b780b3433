# kestrin_web_asset_table(<target> DIST <dir> [DEPENDS <file or target>...])
#
# Builds the static library <target> that embeds every file below <dir> and defines
# kestrin::web_assets::embedded_web_asset_table() (web_assets/embedded.h). The table is regenerated when a file
# below <dir> changes, appears or goes; DEPENDS names what produces <dir> when the build itself does.
function(kestrin_web_asset_table target)
  cmake_parse_arguments(ARG "" "DIST" "DEPENDS" ${ARGN})
  if(NOT ARG_DIST)
    message(FATAL_ERROR "kestrin_web_asset_table(${target}) needs DIST <dir>")
  endif()
  get_filename_component(dist "${ARG_DIST}" ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  string(MAKE_C_IDENTIFIER "kestrin_web_assets_blob_${target}" symbol)
  add_custom_command(
    OUTPUT ${out}/table.cpp ${out}/blob.S ${out}/blob.bin
    COMMAND kestrin_web_asset_generator ${dist} ${out} ${symbol}
    DEPENDS kestrin_web_asset_generator ${ARG_DEPENDS}
    DEPFILE ${out}/table.d
    COMMENT "Embedding the web assets of ${dist}"
    VERBATIM)
  set_source_files_properties(${out}/blob.S PROPERTIES OBJECT_DEPENDS ${out}/blob.bin)
  add_library(${target} STATIC ${out}/table.cpp ${out}/blob.S)
  target_link_libraries(${target} PUBLIC kestrin_web_assets)
endfunction()
