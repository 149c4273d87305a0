# Turns every file under a folder into a C++ byte array, reachable at run time by
# its path relative to that folder through one lookup function, by default
# vx::embedded_document() of common/embedded.hpp. A second collection (the front
# end) passes its own NAME, NAMESPACE, FUNCTION and HEADER so both can link together.
# EXTRA takes "name=path" pairs: files from outside the folder (a library installed by
# scripts/install-deps.sh, or the output of a build step of this directory), reachable under that name.

set(VX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(vx_embed_assets out_var root)
  cmake_parse_arguments(ARG "" "NAME;NAMESPACE;FUNCTION;HEADER" "EXTRA" ${ARGN})
  if(NOT ARG_NAME)
    set(ARG_NAME embedded)
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE vx)
  endif()
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION embedded_document)
  endif()
  if(NOT ARG_HEADER)
    set(ARG_HEADER common/embedded.hpp)
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/*)
  set(outputs "")
  set(index_decls "")
  set(index_rows "")
  set(n 0)
  set(entries "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${root} ${f})
    list(APPEND entries "${rel}=${f}")
  endforeach()
  foreach(extra IN LISTS ARG_EXTRA)
    string(REGEX MATCH "^[^=]+" rel "${extra}")
    string(REGEX REPLACE "^[^=]+=" "" f "${extra}")
    # A file made by a build step of this directory exists only once that step has run.
    get_source_file_property(generated "${f}" GENERATED)
    if(NOT EXISTS "${f}" AND NOT generated)
      message(FATAL_ERROR "${f} is missing: run scripts/install-deps.sh first.")
    endif()
    list(APPEND entries "${rel}=${f}")
  endforeach()
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^[^=]+" rel "${entry}")
    string(REGEX REPLACE "^[^=]+=" "" f "${entry}")
    set(sym "vx_${ARG_NAME}_${n}")
    set(out ${CMAKE_BINARY_DIR}/${ARG_NAME}/${sym}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${f} -DOUTPUT=${out} -DSYMBOL=${sym} -P ${VX_EMBED_SCRIPT}
      DEPENDS ${f} ${VX_EMBED_SCRIPT}
      COMMENT "Embedding ${rel}" VERBATIM)
    list(APPEND outputs ${out})
    string(APPEND index_decls "extern const unsigned char ${sym}[]; extern const std::size_t ${sym}_size;\n")
    string(APPEND index_rows "    {\"${rel}\", ${sym}, ${sym}_size},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(index ${CMAKE_BINARY_DIR}/${ARG_NAME}/index.cpp)
  file(WRITE ${index}.in
"// Generated: the table of embedded documents.
#include <cstddef>
#include <optional>
#include <string_view>
#include \"${ARG_HEADER}\"
${index_decls}
namespace ${ARG_NAMESPACE} {
namespace {
struct Row { std::string_view name; const unsigned char* data; std::size_t size; };
const Row rows[] = {
${index_rows}    {\"\", nullptr, 0},
};
}
std::optional<std::string_view> ${ARG_FUNCTION}(std::string_view name) {
  for (const Row& row : rows) {
    if (row.data != nullptr && row.name == name) {
      return std::string_view(reinterpret_cast<const char*>(row.data), row.size);
    }
  }
  return std::nullopt;
}
}
")
  configure_file(${index}.in ${index} COPYONLY)
  list(APPEND outputs ${index})
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
