// The platforms on the real devices: the terminal (ncursesw) and the line
// mode, which measure free space and hear the stop signals through host/.
#pragma once

#include <memory>

#include "console/platform.h"

namespace vuk {

// The terminal when standard input and output are terminals, else the line mode.
std::unique_ptr<Platform> make_platform();
// The line mode on standard input and output.
std::unique_ptr<Platform> make_line_platform();

}  // namespace vuk
