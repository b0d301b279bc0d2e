// Matches process arguments against a command definition.
//
// The parser walks the arguments once, level by level down the verbs:
// options in long form (`--name value`, `--name=value`), flags, positionals,
// one verb per level, `--` ending the options. Values go through their
// parser as they are met, so the first bad one ends the parse. A wrong
// invocation, a help request and the version each end in a `Stop`: the text
// to print, where, and the exit code (2 for misuse, 0 otherwise).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/cli/command.hpp"
#include "platform/cli/matches.hpp"

namespace veltrax::platform::cli {

struct Stop {
  std::string text;
  bool to_stdout = false;
  int exit_code = 2;
  // What the text is, for a message saying it could not be written: "the
  // help" or "the version"; empty for a refusal.
  std::string_view subject = {};
};

// `args` are the process arguments after the program path. Global arguments
// are read from the top-level match wherever they were given; the deepest
// level that gave one wins.
std::expected<Matches, Stop> parse(const Command& root, std::span<const std::string> args);

// A refusal worded by the program rather than the parser, laid out like the
// parser's own against the top level of `root`.
Stop usage_error(const Command& root, std::string_view message);

}  // namespace veltrax::platform::cli
