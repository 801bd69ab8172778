# Writes a C++ source holding the window icon's PNG images as byte arrays, smallest first.
# Usage: cmake -DOUT=<file.cpp> -DIMAGES=<a.png|b.png> -P embed_icons.cmake
string(REPLACE "|" ";" IMAGES "${IMAGES}")
set(_arrays "")
set(_list "")
set(_n 0)
foreach(_image IN LISTS IMAGES)
  file(READ "${_image}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char image_${_n}[] = {${_bytes}};\n")
  string(APPEND _list "        {image_${_n}, sizeof image_${_n}},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from launcher/config/icons by embed_icons.cmake.
#include \"launcher/config/window_icon.h\"

namespace launcher {
namespace {
${_arrays}}  // namespace

std::vector<std::span<const unsigned char>> window_icon_images() {
    return {
${_list}    };
}

}  // namespace launcher
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
