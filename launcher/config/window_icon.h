#pragma once
// The window icon, drawn for the launcher (launcher/ui/icon/render.mjs), built into the program
// as PNG images of 32 and 128 pixels, smallest first.

#include <span>
#include <vector>

namespace launcher {

[[nodiscard]] std::vector<std::span<const unsigned char>> window_icon_images();

}  // namespace launcher
