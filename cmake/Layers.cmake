# The core's layers as libraries of their own. Each layer's sources see the
# source tree only through an include root of their own that holds the
# layer's folder and nothing else (a link to it), plus the roots of the layers
# they link: so `#include "watermark/..."` in image/, or `#include "cli/..."`
# or any Qt header anywhere in the core, fails to build instead of quietly
# tying a lower layer to a higher one.

# dotveil_layer(TARGET FOLDER): a static library for the sources FOLDER's
# CMakeLists.txt adds, with `#include "FOLDER/..."` as its only way into the tree.
function(dotveil_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${root})
  dotveil_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY DOTVEIL_LAYERS ${target})
endfunction()
