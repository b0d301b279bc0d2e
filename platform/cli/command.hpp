// The declarative command-line definition: commands, arguments, groups.
//
// A program describes its whole command line as data: a tree of `Command`s,
// each holding `Arg`s (options, flags, positionals) and `ArgGroup`s. The
// parser (parser.hpp) matches process arguments against the tree, and the
// help renderer (help.hpp) prints it; a schema writer may walk it too, so
// every property lives here in plain fields rather than in code.
#pragma once

#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrax::platform::cli {

// One word of a closed vocabulary, with the line help shows for it.
struct PossibleValue {
  std::string name;
  std::string help;
  // Other words people use for this one, which the parser does not take but
  // names this word for in its tip (ASCII case ignored): the nearest
  // spelling of such a word can be another word entirely.
  std::vector<std::string> also_meant_by = {};
};

// Turns one argument's text into its typed value. `Text` yields a
// std::string (valid UTF-8 required), `Path` a std::filesystem::path holding
// the bytes as typed (never empty), `Words` the std::size_t index of the matching word,
// and `Custom` whatever `parse` returns; its error text becomes the cause of
// the invalid-value report.
struct ValueParser {
  enum class Kind { Text, Path, Words, Custom };
  // What a `Custom` parser yields. Boxed, and no aggregate, because an
  // expected whose value type can be made from any value (std::any, or an
  // aggregate of one) is constructible from that expected itself, and its
  // constructors' constraints then depend on themselves: clang refuses it.
  struct Parsed {
    Parsed() = default;
    std::any value;
  };
  using Fn = std::function<std::expected<Parsed, std::string>(std::string_view text)>;

  Kind kind = Kind::Text;
  // A short name for a `Custom` parser, for introspection ("count", ...).
  std::string name;
  std::vector<PossibleValue> words;
  Fn parse;

  static ValueParser text() { return {}; }
  static ValueParser path() {
    ValueParser p;
    p.kind = Kind::Path;
    return p;
  }
  static ValueParser of_words(std::vector<PossibleValue> words) {
    ValueParser p;
    p.kind = Kind::Words;
    p.words = std::move(words);
    return p;
  }
  static ValueParser custom(std::string name, Fn parse) {
    ValueParser p;
    p.kind = Kind::Custom;
    p.name = std::move(name);
    p.parse = std::move(parse);
    return p;
  }
};

enum class ArgAction {
  SetTrue,  // a flag: present or absent, once
  Set,      // one value, once
  Append,   // one value per occurrence, any number of occurrences
};

struct Arg {
  std::string id;
  // Empty for a positional.
  std::string long_name;
  // Only the parser's own help and version options have one.
  char short_name = '\0';
  // Empty for a flag.
  std::string value_name;
  ArgAction action = ArgAction::Set;
  bool required = false;
  // A positional that takes every remaining word.
  bool multiple_values = false;
  // Accepted at every level below the one declaring it.
  bool global = false;
  // A value that begins with a hyphen is still taken as this argument's value.
  bool allow_hyphen_values = false;
  // Each occurrence is split at this character into several values.
  std::optional<char> value_delimiter;
  std::optional<std::string> default_value;
  std::string help;
  // Shown by the long help; `help` when empty.
  std::string long_help;
  // Ids of arguments or groups this one may not be given with.
  std::vector<std::string> conflicts_with;
  // Ids of arguments or groups that must be given when this one is.
  std::vector<std::string> requirements;
  ValueParser parser;

  static Arg flag(std::string id, std::string help);
  static Arg option(std::string id, std::string value_name, std::string help);
  static Arg positional(std::string id, std::string value_name, std::string help);

  bool is_positional() const { return long_name.empty(); }
  bool takes_value() const { return action != ArgAction::SetTrue; }

  Arg& with_long(std::string name);
  Arg& with_long_help(std::string text);
  Arg& repeatable();
  Arg& required_arg();
  Arg& several();
  Arg& global_arg();
  Arg& hyphen_values();
  Arg& delimiter(char c);
  Arg& default_to(std::string word);
  Arg& conflicts(std::string id);
  Arg& needs(std::string id);
  Arg& parsed_by(ValueParser parser);
};

// Arguments that act together: a required group needs one member given, and
// a group that is not `multiple` admits at most one.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = false;
};

struct Command {
  std::string name;
  // Only the top-level command has one; it gets the version option.
  std::string version;
  std::string about;
  // Shown by the long help; `about` when empty.
  std::string long_about;
  // Closes the long help only.
  std::string after_long_help;
  // Matched like any other, listed by no help.
  bool hidden = false;
  // A level with verbs requires one: nothing given shows the help (exit 2),
  // options without a verb are refused.
  bool subcommand_required = false;
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  // Long options people try here that this command does not take (without
  // "--"), each with the tip saying what to do instead: for such an option
  // the nearest spelling of another would send them the wrong way.
  std::vector<std::pair<std::string, std::string>> not_taken;

  Command& arg(Arg a);
  // Appends every argument of `args`, in order.
  Command& args_from(const std::vector<Arg>& more);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);

  const Arg* find_arg(std::string_view id) const;
  const ArgGroup* find_group(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
};

// The kebab-case spelling of an id: `no_project` is `no-project`.
std::string kebab(std::string_view id);

}  // namespace veltrax::platform::cli
