#pragma once
// The window the shell's window tests open: the launcher's shape (frameless, centred, 960 x 780
// with a 760 x 560 minimum) under a test title.

#include <string>

#include "launcher/shell/app.h"

namespace testing_shell {

inline shell::WindowConfig launcher_shaped_window(std::string title) {
    shell::WindowConfig window;
    window.title = std::move(title);
    window.width = 960;
    window.height = 780;
    window.min_size = {{760, 560}};
    window.center = true;
    window.decorations = false;
    return window;
}

}  // namespace testing_shell
