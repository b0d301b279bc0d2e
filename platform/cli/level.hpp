// One command level as the parser and the help see it: the command, the
// path down to it, and its arguments with the inherited global ones and the
// parser's own help and version options. Shared by parser.cpp and help.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.hpp"

namespace veltrax::platform::cli {

class Level {
 public:
  explicit Level(std::vector<const Command*> path);

  const Command& command() const { return *path_.back(); }
  const std::vector<const Command*>& path() const { return path_; }
  bool is_top() const { return path_.size() == 1; }
  // The names down to this level, joined by spaces: "veltrax task list".
  std::string bin_name() const;

  // Own arguments in definition order, then inherited globals, then the
  // help option, and at the top the version option.
  const std::vector<const Arg*>& args() const { return args_; }
  std::vector<const Arg*> positionals() const;
  const Arg* find(std::string_view id) const;
  const Arg* find_long(std::string_view name) const;
  const ArgGroup* find_group(std::string_view id) const;
  std::vector<const ArgGroup*> groups_of(std::string_view arg_id) const;
  std::vector<const Command*> visible_subcommands() const;
  bool has_subcommands() const { return !command().subcommands.empty(); }

 private:
  std::vector<const Command*> path_;
  std::vector<const Arg*> args_;
};

const Arg& help_arg();
const Arg& version_arg();

// The argument as messages show it: "--page-size <N>", "--json", "<ID>",
// "[FILE]", "<ID>...". `required` overrides the argument's own for
// positionals.
std::string display_arg(const Arg& arg);
std::string display_arg(const Arg& arg, bool required);

// The usage line without its "Usage: " title. With no `used` ids it is the
// help's usage; otherwise it names the arguments used and the required ones.
// `extra_required` adds ids (arguments or groups) that must be given.
std::string usage_line(const Level& level, const std::vector<std::string>& used,
                       const std::vector<std::string>& extra_required = {});

// The ids a level requires: required arguments, then required groups.
std::vector<std::string> required_ids(const Level& level);

// "<FILE|--template-loader <FILE>>".
std::string display_group(const Level& level, const ArgGroup& group);

}  // namespace veltrax::platform::cli
