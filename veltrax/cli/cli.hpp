// The `veltrax` command line: its definition, and the parse of one run's
// arguments into the `Cli` record.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/cli/command.hpp"
#include "platform/cli/matches.hpp"
#include "platform/cli/parser.hpp"
#include "veltrax/cli/records.hpp"

namespace veltrax::cli {

// The whole command definition, built fresh on each call. The `schema` verb
// walks it to describe the command surface.
platform::cli::Command build_cli_command();

// The verb the match chose, down to a leaf, with its record filled; or the
// message of a conversion failure (which no accepted command line reaches).
std::expected<Verb, std::string> verb_from_matches(platform::cli::Matches& matches);

// The `Cli` of these arguments (the program path already dropped), or what
// to print and the exit code: a refusal (2), a help page or the version (0).
std::expected<Cli, platform::cli::Stop> try_parse_cli(std::span<const std::string> args);

// The `Cli` of this run. Prints and ends the process on a wrong invocation,
// help or the version.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace veltrax::cli
