#pragma once

// One line redrawn in place on standard error, such as a progress line: a
// carriage return, the text, and an erase to the end of the line, each
// drawing one write. While a line is shown, a stop signal's end of the
// process (see `end_children_on_stop_signals` in process.hpp) erases it
// first, so the shell's prompt after it starts on a clean line.

#include <string_view>

namespace veltrax::platform {

// Draws `text` over the line shown, if any. `text` must hold no line feed
// and fit the terminal's width, or the next draw cannot cover it.
void draw_in_place_line(std::string_view text);

// Erases the line shown, if any, leaving the cursor at its start.
void clear_in_place_line();

// Erases the line shown and draws nothing more until the process ends. For
// the end of a process told to stop.
void clear_in_place_line_for_stop();

}  // namespace veltrax::platform
