/*
 * Builds the command-line tree through chained calls and looks its nodes up by name. The static
 * factories set the fields that tell flags, options and positionals apart; the other `Arg` methods
 * each adjust the object and return it, so that calls can be chained before `Command` stores the
 * result. Lookups return pointers into the command's own vectors, so the tree should be complete
 * before such pointers are kept: a later append can invalidate them.
 */
#include "platform/cli/command.hpp"

#include <algorithm>

namespace veltrax::platform::cli {

std::string kebab(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Arg Arg::flag(std::string id, std::string help) {
  Arg a;
  // Must come before the move on the next line, which leaves `id` unspecified.
  a.long_name = kebab(id);
  a.id = std::move(id);
  a.action = ArgAction::SetTrue;
  a.help = std::move(help);
  return a;
}

Arg Arg::option(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.long_name = kebab(id);
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// Leaves `long_name` empty, which is what `is_positional()` tests; calling `with_long` afterwards
// with a non-empty name would make this an option.
Arg Arg::positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg& Arg::with_long(std::string name) {
  long_name = std::move(name);
  return *this;
}
Arg& Arg::with_long_help(std::string text) {
  long_help = std::move(text);
  return *this;
}
// Replaces the action, so on a flag it would make `takes_value()` true.
Arg& Arg::repeatable() {
  action = ArgAction::Append;
  return *this;
}
Arg& Arg::required_arg() {
  required = true;
  return *this;
}
Arg& Arg::several() {
  action = ArgAction::Append;
  multiple_values = true;
  return *this;
}
Arg& Arg::global_arg() {
  global = true;
  return *this;
}
Arg& Arg::hyphen_values() {
  allow_hyphen_values = true;
  return *this;
}
Arg& Arg::delimiter(char c) {
  value_delimiter = c;
  return *this;
}
Arg& Arg::default_to(std::string word) {
  default_value = std::move(word);
  return *this;
}
Arg& Arg::conflicts(std::string other) {
  conflicts_with.push_back(std::move(other));
  return *this;
}
Arg& Arg::needs(std::string other) {
  requirements.push_back(std::move(other));
  return *this;
}
Arg& Arg::parsed_by(ValueParser p) {
  parser = std::move(p);
  return *this;
}

Command& Command::arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}
// `more` must not be this command's own `args`: a vector cannot insert a range of itself.
Command& Command::args_from(const std::vector<Arg>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups.push_back(std::move(g));
  return *this;
}
Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

// Searches this command only, not its subcommands. With duplicate ids the first one added wins,
// and null means no match.
const Arg* Command::find_arg(std::string_view wanted) const {
  for (const auto& a : args)
    if (a.id == wanted) return &a;
  return nullptr;
}
const ArgGroup* Command::find_group(std::string_view wanted) const {
  for (const auto& g : groups)
    if (g.id == wanted) return &g;
  return nullptr;
}
const Command* Command::find_subcommand(std::string_view wanted) const {
  for (const auto& c : subcommands)
    if (c.name == wanted) return &c;
  return nullptr;
}

}  // namespace veltrax::platform::cli
