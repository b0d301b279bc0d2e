// The help pages of a command definition: the short form (-h), listing each
// argument on one line, and the long form (--help), with long texts, the
// words of every vocabulary and the after-help.
#pragma once

#include <span>
#include <string>

#include "platform/cli/command.hpp"

namespace veltrax::platform::cli {

// The help of the command at the end of `path` (the top-level command first),
// ending with one line feed.
std::string render_help(std::span<const Command* const> path, bool long_form);

}  // namespace veltrax::platform::cli
