# Writes a C++ source holding the front end's files as byte arrays and the asset table.
# Called at build time: cmake -DROOT=<frontend folder> -DOUTPUT=<file.cpp> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(relative IN LISTS files)
  file(READ "${ROOT}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const unsigned char asset_${index}[] = {${bytes}};\n")
  string(APPEND rows "    {\"/${relative}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from apps/desktop/frontend by embed_assets.cmake; do not edit.
#include \"bramble/desktop/assets.hpp\"

namespace bramble::desktop::assets {
namespace {
${arrays}
const Asset rows[] = {
${rows}};
}  // namespace

std::span<const Asset> table() { return rows; }

}  // namespace bramble::desktop::assets
")
# Rewriting an unchanged file would rebuild the program for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
