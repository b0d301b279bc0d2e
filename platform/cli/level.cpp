/*
 * Builds the argument list that one command level works with and turns it into the text of usage
 * lines. The Level constructor gathers pointers in a fixed order, and find and find_long walk that
 * list from the front, so the order decides which definition wins when ids repeat. usage_line
 * combines required_ids, the caller's ids and the level's groups into one line, taking the pieces
 * from the display functions. The pointers lead into the command tree and to two function-local
 * statics, so the tree must stay alive and unchanged while a Level is in use.
 */
#include "platform/cli/level.hpp"

#include <algorithm>

namespace veltrax::platform::cli {

namespace {

Arg make_help_arg() {
  Arg a = Arg::flag("help", "Print help (see more with '--help')");
  a.short_name = 'h';
  a.long_help = "Print help (see a summary with '-h')";
  return a;
}

Arg make_version_arg() {
  Arg a = Arg::flag("version", "Print version");
  a.short_name = 'V';
  return a;
}

void push_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

// Callers recognise the help option by comparing addresses, so there must be exactly one object; a
// copy would be treated as an ordinary option.
const Arg& help_arg() {
  static const Arg arg = make_help_arg();
  return arg;
}

const Arg& version_arg() {
  static const Arg arg = make_version_arg();
  return arg;
}

// The path must hold at least one command, since command() reads its last entry. Ancestors are
// walked from the nearest up, and a global whose id is already listed is skipped: a command's own
// `format` hides a parent's global `format`.
Level::Level(std::vector<const Command*> path) : path_(std::move(path)) {
  for (const auto& a : command().args) args_.push_back(&a);
  for (auto it = path_.rbegin() + 1; it != path_.rend(); ++it) {
    for (const auto& a : (*it)->args) {
      if (a.global && find(a.id) == nullptr) args_.push_back(&a);
    }
  }
  args_.push_back(&help_arg());
  if (is_top() && !command().version.empty()) args_.push_back(&version_arg());
}

std::string Level::bin_name() const {
  std::string out;
  for (const auto* c : path_) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::vector<const Arg*> Level::positionals() const {
  std::vector<const Arg*> out;
  for (const auto* a : args_)
    if (a->is_positional()) out.push_back(a);
  return out;
}

const Arg* Level::find(std::string_view id) const {
  for (const auto* a : args_)
    if (a->id == id) return a;
  return nullptr;
}

const Arg* Level::find_long(std::string_view name) const {
  for (const auto* a : args_)
    if (!a->is_positional() && a->long_name == name) return a;
  return nullptr;
}

const ArgGroup* Level::find_group(std::string_view id) const {
  return command().find_group(id);
}

// Only this command's own groups are searched, so an inherited global is in a group only if this
// command lists its id there.
std::vector<const ArgGroup*> Level::groups_of(std::string_view arg_id) const {
  std::vector<const ArgGroup*> out;
  for (const auto& g : command().groups)
    if (std::find(g.members.begin(), g.members.end(), arg_id) != g.members.end()) out.push_back(&g);
  return out;
}

std::vector<const Command*> Level::visible_subcommands() const {
  std::vector<const Command*> out;
  for (const auto& c : command().subcommands)
    if (!c.hidden) out.push_back(&c);
  return out;
}

std::string display_arg(const Arg& arg, bool required) {
  std::string out;
  if (!arg.is_positional()) {
    out = "--" + arg.long_name;
    if (arg.takes_value()) out += " <" + arg.value_name + ">";
    return out;
  }
  out = required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  if (arg.multiple_values) out += "...";
  return out;
}

std::string display_arg(const Arg& arg) {
  return display_arg(arg, arg.required);
}

// Ids the level does not know are left out without a stray '|'. Positionals show their bare value
// name, because angle brackets already surround the whole group.
std::string display_group(const Level& level, const ArgGroup& group) {
  std::string out = "<";
  bool first = true;
  for (const auto& id : group.members) {
    const Arg* a = level.find(id);
    if (a == nullptr) continue;
    if (!first) out += '|';
    first = false;
    out += a->is_positional() ? a->value_name : display_arg(*a);
  }
  return out + ">";
}

std::vector<std::string> required_ids(const Level& level) {
  std::vector<std::string> out;
  for (const auto* a : level.args())
    if (a->required) out.push_back(a->id);
  for (const auto& g : level.command().groups)
    if (g.required) out.push_back(g.id);
  return out;
}

namespace {

// Whether "[OPTIONS]" belongs in the usage: some option other than help and
// version that is neither required nor in a required group.
bool needs_options_tag(const Level& level) {
  for (const auto* a : level.args()) {
    if (a->is_positional() || a == &help_arg() || a == &version_arg()) continue;
    if (a->required) continue;
    bool in_required_group = false;
    for (const auto* g : level.groups_of(a->id)) in_required_group |= g->required;
    if (in_required_group) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string usage_line(const Level& level, const std::vector<std::string>& used,
                       const std::vector<std::string>& extra_required) {
  std::string out = level.bin_name();
  if (used.empty() && needs_options_tag(level)) out += " [OPTIONS]";

  // Duplicates are dropped while merging: required [name] with used [json, name] gives [name,
  // json], so no argument is printed twice.
  std::vector<std::string> ids = required_ids(level);
  for (const auto& id : extra_required) push_unique(ids, id);
  for (const auto& id : used) push_unique(ids, id);

  // A group stands for its members: once `<FILE|--stdin>` is printed, neither of the two is shown
  // again by itself. Groups are collected in a pass of their own because a member's id may come
  // before its group's.
  std::vector<std::string> group_members;
  std::vector<std::string> groups;
  for (const auto& id : ids) {
    if (const auto* g = level.find_group(id)) {
      push_unique(groups, display_group(level, *g));
      for (const auto& m : g->members) group_members.push_back(m);
    }
  }
  const auto positionals = level.positionals();
  // One slot per positional keeps them in definition order, whatever the order of the ids.
  std::vector<std::string> pos_text(positionals.size());
  std::vector<std::string> opts;
  for (const auto& id : ids) {
    const Arg* a = level.find(id);
    if (a == nullptr) continue;
    if (std::find(group_members.begin(), group_members.end(), id) != group_members.end()) continue;
    if (a->is_positional()) {
      for (std::size_t i = 0; i < positionals.size(); ++i)
        if (positionals[i] == a) pos_text[i] = display_arg(*a, true);
    } else {
      push_unique(opts, display_arg(*a, true));
    }
  }
  for (std::size_t i = 0; i < positionals.size(); ++i) {
    const auto& id = positionals[i]->id;
    if (std::find(group_members.begin(), group_members.end(), id) != group_members.end()) continue;
    // A positional that nothing asked for still appears, in brackets, as "[FILE]".
    if (pos_text[i].empty()) pos_text[i] = display_arg(*positionals[i], false);
  }
  for (const auto& o : opts) out += " " + o;
  for (const auto& g : groups) out += " " + g;
  for (const auto& p : pos_text)
    if (!p.empty()) out += " " + p;
  if (level.command().subcommand_required && !level.visible_subcommands().empty())
    out += " <COMMAND>";
  return out;
}

}  // namespace veltrax::platform::cli
