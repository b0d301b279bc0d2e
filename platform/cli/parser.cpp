/*
 * Turns the words of a command line into a tree of Matches, or into a Stop that holds the text to
 * show instead. The recursive parse_level handles one command level per call, and all levels share
 * one cursor into the words. When the words run out, a level fills in its defaults and is then
 * validated, the deepest level first. After the whole tree has passed, merge_globals lifts global
 * values to the top match and checks conflicts there again. An error at any step travels back as a
 * Stop and ends the parse.
 */
#include "platform/cli/parser.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/cli/help.hpp"
#include "platform/cli/jaro.hpp"
#include "platform/cli/level.hpp"
#include "platform/cli/utf8.hpp"

namespace veltrax::platform::cli {

namespace {

constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

Stop refusal(std::string body) {
  return Stop{"error: " + std::move(body), false, 2};
}

std::string with_usage(std::string body, const std::string& usage) {
  return body + "\n\nUsage: " + usage + std::string(kTryHelp);
}

std::string tip(std::string_view text) {
  return "\n\n  tip: " + std::string(text);
}

std::string quoted_list(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// A lone "-" is an ordinary word, so it can be a value or a positional; "-5" looks like an option
// and needs allow_hyphen_values to be taken as a value.
bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// State for one parse. next_ only moves forward and is not reset, so an object serves a single
// run().
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> args) : root_(root), args_(args) {}

  std::expected<Matches, Stop> run() {
    Matches top;
    std::vector<const Command*> path{&root_};
    if (auto stop = parse_level(path, top)) return std::unexpected(std::move(*stop));
    if (auto stop = merge_globals(top)) return std::unexpected(std::move(*stop));
    return top;
  }

 private:
  // --- one level ---------------------------------------------------------

  std::optional<Stop> parse_level(std::vector<const Command*> path, Matches& m) {
    Level level(path);
    const auto positionals = level.positionals();
    std::size_t pos_index = 0;
    bool trailing = false;
    const Arg* pending = nullptr;

    while (next_ < args_.size()) {
      const std::string& word = args_[next_];

      if (pending != nullptr) {
        // With `--page -5` and no allow_hyphen_values, "-5" is not taken as the value but falls
        // through to the option checks below, which refuse it as unknown.
        if (pending->allow_hyphen_values || !looks_like_option(word) || trailing) {
          ++next_;
          if (auto stop = add_value(level, m, *pending, word)) return stop;
          pending = nullptr;
          continue;
        }
      }

      // The "--" itself is not stored. After it, words that begin with a hyphen and names of verbs
      // are plain positionals. An option waiting with allow_hyphen_values has already taken "--"
      // as its value above.
      if (!trailing && word == "--") {
        if (pending != nullptr) return empty_value(*pending);
        trailing = true;
        ++next_;
        continue;
      }

      const Arg* hyphen_positional =
          pos_index < positionals.size() && positionals[pos_index]->allow_hyphen_values
              ? positionals[pos_index]
              : nullptr;

      if (!trailing && word.starts_with("--")) {
        const std::string_view body = std::string_view(word).substr(2);
        const auto eq = body.find('=');
        // Split at the first '=': `--where=a=b` gives the name "where" and the value "a=b".
        // Without '=', eq is npos and the name is the whole body.
        const std::string_view name = body.substr(0, eq);
        const Arg* arg = level.find_long(name);
        if (arg == nullptr) {
          // Known options win over a positional that accepts hyphens; only a word that no option
          // claims is handed to it, '=' part included.
          if (hyphen_positional != nullptr && pending == nullptr) {
            ++next_;
            if (auto stop = add_positional(level, m, positionals, pos_index, word)) return stop;
            continue;
          }
          return unknown_long(level, m, word, name, !positionals.empty());
        }
        if (pending != nullptr) return empty_value(*pending);
        ++next_;
        // Returning here skips validation, so `--help` works even when required arguments are
        // missing or two earlier ones conflict.
        if (arg == &help_arg()) return help_stop(path, true);
        if (arg == &version_arg()) return version_stop();
        if (arg->takes_value()) {
          if (eq != std::string_view::npos) {
            if (auto stop = add_value(level, m, *arg, std::string(body.substr(eq + 1))))
              return stop;
          } else {
            if (auto stop = check_repeat(level, m, *arg)) return stop;
            pending = arg;
          }
        } else {
          if (eq != std::string_view::npos) {
            std::vector<std::string> used = used_ids(level, m);
            used.push_back(arg->id);
            return refusal(with_usage("unexpected value '" + std::string(body.substr(eq + 1)) +
                                          "' for '" + display_arg(*arg) +
                                          "' found; no more were expected",
                                      usage_line(level, used)));
          }
          if (auto stop = set_flag(level, m, *arg)) return stop;
        }
        continue;
      }

      if (!trailing && looks_like_option(word)) {
        const std::string_view shorts = std::string_view(word).substr(1);
        // -h, and -V at the top, are the only short options read here. `-hx` is not all known, so
        // a positional that accepts hyphens gets it whole; without such a positional its first
        // letter asks for help.
        const bool all_known = std::all_of(shorts.begin(), shorts.end(), [&](char c) {
          return c == 'h' || (c == 'V' && level.is_top());
        });
        if (hyphen_positional != nullptr && pending == nullptr && !all_known) {
          ++next_;
          if (auto stop = add_positional(level, m, positionals, pos_index, word)) return stop;
          continue;
        }
        // Both branches return, so the first letter alone decides the outcome: `-xh` is refused as
        // "-x".
        for (char c : shorts) {
          if (c == 'h' || (c == 'V' && level.is_top())) {
            if (pending != nullptr) return empty_value(*pending);
            ++next_;
            if (c == 'h') return help_stop(path, false);
            return version_stop();
          }
          // An unknown short option: the word is not an argument of this
          // command, even when an option before it waits for a value.
          std::string shown = "-";
          shown += c;
          return unknown_argument(level, shown, std::nullopt, !positionals.empty(),
                                  usage_line(level, {}));
        }
      }

      if (pending != nullptr) return empty_value(*pending);

      if (!trailing && level.has_subcommands()) {
        // In a command that has verbs, a plain word before "--" is a verb or an error, not a
        // positional. `help` is handled before the command's own names are searched.
        if (word == "help") {
          ++next_;
          return help_subcommand(path);
        }
        const Command* sub = level.command().find_subcommand(word);
        if (sub == nullptr) return unknown_subcommand(level, word);
        ++next_;
        m.subcommand_name = sub->name;
        m.subcommand = std::make_unique<Matches>();
        auto sub_path = path;
        sub_path.push_back(sub);
        // The verb's level reads all the words that are left, so this level leaves the loop and
        // goes on to its own defaults and checks, which therefore run after the verb's.
        if (auto stop = parse_level(sub_path, *m.subcommand)) return stop;
        break;
      }

      ++next_;
      if (pos_index >= positionals.size()) {
        return unknown_argument(level, word, std::nullopt, false, usage_line(level, {}));
      }
      if (auto stop = add_positional(level, m, positionals, pos_index, word)) return stop;
    }

    if (pending != nullptr) return empty_value(*pending);
    // Defaults are stored before validation but leave explicit_given false, so they neither cause
    // conflicts nor satisfy a required argument.
    if (auto stop = add_defaults(level, m)) return stop;
    return validate(level, m);
  }

  // The caller must have checked that pos_index is in range. A positional with multiple_values
  // keeps the index where it is and so takes every later positional word: one defined after it
  // would get nothing.
  std::optional<Stop> add_positional(const Level& level, Matches& m,
                                     const std::vector<const Arg*>& positionals,
                                     std::size_t& pos_index, const std::string& word) {
    const Arg& arg = *positionals[pos_index];
    if (!arg.multiple_values) ++pos_index;
    return add_value(level, m, arg, word);
  }

  // Must run before the entry is marked as given, or the first use would count as a repeat.
  // Positionals pass because one with multiple_values comes here once for each of its words.
  std::optional<Stop> check_repeat(const Level& level, Matches& m, const Arg& arg) {
    if (arg.action == ArgAction::Append) return std::nullopt;
    if (arg.is_positional()) return std::nullopt;
    if (!m.is_present(arg.id)) return std::nullopt;
    return refusal(
        with_usage("the argument '" + display_arg(arg) + "' cannot be used multiple times",
                   usage_line(level, {})));
  }

  std::optional<Stop> set_flag(const Level& level, Matches& m, const Arg& arg) {
    if (auto stop = check_repeat(level, m, arg)) return stop;
    auto& entry = m.entry(arg.id);
    entry.explicit_given = true;
    entry.values.assign(1, std::any(true));
    mark_groups(level, m, arg.id);
    return std::nullopt;
  }

  // A group gets an entry of its own, without values, so that its id counts as present for
  // conflicts that name the group.
  void mark_groups(const Level& level, Matches& m, const std::string& id) {
    for (const auto* g : level.groups_of(id)) m.entry(g->id).explicit_given = true;
  }

  std::optional<Stop> add_value(const Level& level, Matches& m, const Arg& arg,
                                const std::string& raw) {
    if (auto stop = check_repeat(level, m, arg)) return stop;
    std::vector<std::string> pieces;
    if (arg.value_delimiter) {
      std::size_t start = 0;
      for (;;) {
        // With ',' as delimiter, "a,b" gives "a" and "b", and "a," gives "a" and an empty piece.
        // In the last round `at` is npos, and substr cuts the oversized count down to the rest of
        // the text.
        const auto at = raw.find(*arg.value_delimiter, start);
        pieces.push_back(raw.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
      }
    } else {
      pieces.push_back(raw);
    }
    auto& entry = m.entry(arg.id);
    entry.explicit_given = true;
    // This can add entries and move the existing ones, so `entry` must not be used from here on;
    // the loop looks the id up again.
    mark_groups(level, m, arg.id);
    for (const auto& piece : pieces) {
      auto value = parse_value(level, arg, piece);
      if (!value) return std::move(value.error());
      m.entry(arg.id).values.push_back(std::move(*value));
    }
    return std::nullopt;
  }

  // The type stored here is the one a MatchReader must ask for: std::filesystem::path for Path,
  // the word's index as std::size_t for Words, std::string for Text, and whatever the parser
  // returned for Custom.
  std::expected<std::any, Stop> parse_value(const Level& level, const Arg& arg,
                                            const std::string& raw) {
    const auto& parser = arg.parser;
    switch (parser.kind) {
      case ValueParser::Kind::Path:
        // Path returns before the UTF-8 check, so file names that are not valid UTF-8 are
        // accepted.
        if (raw.empty()) return std::unexpected(empty_value(arg));
        return std::any(std::filesystem::path(raw));
      case ValueParser::Kind::Words: {
        for (std::size_t i = 0; i < parser.words.size(); ++i)
          if (parser.words[i].name == raw) return std::any(i);
        return std::unexpected(invalid_word(arg, lossy(raw)));
      }
      case ValueParser::Kind::Text:
      case ValueParser::Kind::Custom:
        break;
    }
    if (!is_utf8(raw)) {
      return std::unexpected(refusal(with_usage(
          "invalid UTF-8 was detected in one or more arguments", usage_line(level, {}))));
    }
    if (parser.kind == ValueParser::Kind::Text) return std::any(raw);
    auto value = parser.parse(raw);
    if (!value) {
      return std::unexpected(refusal("invalid value '" + raw + "' for '" + display_arg(arg) +
                                     "': " + value.error() + std::string(kTryHelp)));
    }
    return std::move(value->value);
  }

  std::optional<Stop> add_defaults(const Level& level, Matches& m) {
    for (const auto* a : level.args()) {
      if (a == &help_arg() || a == &version_arg()) continue;
      if (m.find(a->id) != nullptr) continue;
      if (!a->takes_value()) {
        // MatchReader::flag records a failure when no value is stored, so a flag that was not
        // given needs a stored false.
        m.entry(a->id).values.assign(1, std::any(false));
      } else if (a->default_value) {
        auto value = parse_value(level, *a, *a->default_value);
        if (!value) return std::move(value.error());
        m.entry(a->id).values.push_back(std::move(*value));
      }
    }
    return std::nullopt;
  }

  // --- validation -----------------------------------------------------------

  std::optional<Stop> validate(const Level& level, Matches& m) {
    if (m.subcommand == nullptr && level.command().subcommand_required) {
      // Defaults are already stored, so explicit_given is what tells whether the user typed an
      // argument. If none was typed, the help text itself is the answer, marked like an error with
      // false and 2.
      const bool nothing = std::none_of(m.args.begin(), m.args.end(),
                                        [](const auto& e) { return e.second.explicit_given; });
      if (nothing) {
        return Stop{render_help(level.path(), false), false, 2};
      }
      std::vector<std::string> names;
      for (const auto* c : level.visible_subcommands()) names.push_back(c->name);
      names.push_back("help");
      return refusal(
          with_usage("'" + level.bin_name() +
                         "' requires a subcommand but one was not provided\n  [subcommands: " +
                         quoted_list(names) + "]",
                     usage_line(level, {})));
    }
    if (auto stop = check_conflicts(level, m)) return stop;
    return check_required(level, m);
  }

  // The present ids a present argument or group may not stand with.
  std::vector<std::string> direct_conflicts(const Level& level, const std::string& id) {
    // The result comes from the definition alone and is not filtered by what is present:
    // conflicts_with, plus the other members of each group that allows only one. A group id gives
    // an empty list.
    std::vector<std::string> out;
    if (const Arg* a = level.find(id)) {
      out = a->conflicts_with;
      for (const auto* g : level.groups_of(id)) {
        if (g->multiple) continue;
        for (const auto& member : g->members)
          if (member != id) out.push_back(member);
      }
    }
    return out;
  }

  std::vector<std::string> present_ids(const Matches& m) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : m.args)
      if (entry.explicit_given) out.push_back(id);
    return out;
  }

  // Returns the present arguments that clash with id, which need not be present itself:
  // check_required asks about absent ones. A clash counts from either side, so it is enough for
  // one of the two definitions to name the other.
  std::vector<std::string> conflicts_of(const Level& level, const Matches& m,
                                        const std::string& id) {
    const auto mine = direct_conflicts(level, id);
    std::vector<std::string> out;
    for (const auto& other : present_ids(m)) {
      if (other == id) continue;
      const auto theirs = direct_conflicts(level, other);
      const bool hit = std::find(mine.begin(), mine.end(), other) != mine.end() ||
                       std::find(theirs.begin(), theirs.end(), id) != theirs.end();
      if (!hit) continue;
      // A group cannot be shown as an argument, so it is replaced by its members that were given.
      // If an argument's conflicts_with names both `json` and its group, `json` is found twice;
      // the pass below keeps one.
      if (const auto* g = level.find_group(other)) {
        for (const auto& member : g->members)
          if (m.is_present(member) && member != id) out.push_back(member);
      } else {
        out.push_back(other);
      }
    }
    std::vector<std::string> unique;
    for (const auto& o : out)
      if (std::find(unique.begin(), unique.end(), o) == unique.end()) unique.push_back(o);
    return unique;
  }

  std::optional<Stop> check_conflicts(const Level& level, const Matches& m) {
    for (const auto& id : present_ids(m)) {
      if (level.find(id) == nullptr) continue;
      const auto conflicts = conflicts_of(level, m, id);
      if (conflicts.empty()) continue;
      return conflict_stop(level, m, id, conflicts);
    }
    return std::nullopt;
  }

  Stop conflict_stop(const Level& level, const Matches& m, const std::string& id,
                     const std::vector<std::string>& conflicts) {
    std::string body = "the argument '" + display_arg(*level.find(id)) + "' cannot be used with";
    if (conflicts.size() == 1) {
      body += " '" + display_arg(*level.find(conflicts.front())) + "'";
    } else {
      body += ":";
      for (const auto& c : conflicts) body += "\n  " + display_arg(*level.find(c));
    }
    // The usage leaves out what clashes with id: for `--json --table` in conflict it keeps
    // `--json` and drops `--table`.
    std::vector<std::string> used;
    for (const auto& p : present_ids(m)) {
      if (level.find(p) == nullptr || p == id) continue;
      if (std::find(conflicts.begin(), conflicts.end(), p) != conflicts.end()) continue;
      used.push_back(p);
    }
    used.push_back(id);
    return refusal(with_usage(body, usage_line(level, used)));
  }

  std::optional<Stop> check_required(const Level& level, const Matches& m) {
    std::vector<std::string> wanted = required_ids(level);
    // Ids below this index are required by definition, those from it on were added by given
    // arguments; their place in `wanted` is what tells them apart.
    const std::size_t by_definition = wanted.size();
    for (const auto& id : present_ids(m)) {
      if (const Arg* a = level.find(id)) {
        for (const auto& r : a->requirements)
          if (std::find(wanted.begin(), wanted.end(), r) == wanted.end()) wanted.push_back(r);
      }
    }
    std::vector<std::string> missing;
    // With FILE required and `--stdin` given in conflict with it, conflicts_of finds `--stdin` and
    // FILE is not counted as missing; with nothing given it is.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const std::string& id = wanted[i];
      // An argument required by definition is excused by a conflicting one
      // given instead; one that a given argument needs is not.
      const bool excusable = i < by_definition;
      if (const auto* g = level.find_group(id)) {
        const bool any =
            std::any_of(g->members.begin(), g->members.end(),
                        [&](const std::string& member) { return m.is_present(member); });
        if (!any) missing.push_back(id);
      } else if (!m.is_present(id) && (!excusable || conflicts_of(level, m, id).empty())) {
        missing.push_back(id);
      }
    }
    if (missing.empty()) return std::nullopt;

    // Options first, then groups, then positionals in their order.
    std::vector<std::string> opts, groups, positional_names;
    for (const auto& id : missing) {
      if (const auto* g = level.find_group(id)) {
        groups.push_back(display_group(level, *g));
      } else if (!level.find(id)->is_positional()) {
        opts.push_back(display_arg(*level.find(id), true));
      }
    }
    for (const auto* p : level.positionals())
      if (std::find(missing.begin(), missing.end(), p->id) != missing.end())
        positional_names.push_back(display_arg(*p, true));
    std::string body = "the following required arguments were not provided:";
    for (const auto* list : {&opts, &groups, &positional_names})
      for (const auto& item : *list) body += "\n  " + item;
    std::vector<std::string> used;
    for (const auto& id : present_ids(m))
      if (level.find(id) != nullptr) used.push_back(id);
    return refusal(with_usage(body, usage_line(level, used, wanted)));
  }

  // --- globals ----------------------------------------------------------------

  std::optional<Stop> merge_globals(Matches& top) {
    // The root is the level here, so only its own globals are lifted. Values are moved out of the
    // deeper matches, so a global is to be read from the top match afterwards.
    Level level({&root_});
    std::vector<Matches*> chain;
    for (Matches* m = &top; m != nullptr; m = m->subcommand.get()) chain.push_back(m);
    for (const auto& a : root_.args) {
      if (!a.global) continue;
      if (a.action == ArgAction::Append) {
        // Every occurrence counts, in command-line order: the levels are
        // met top first.
        MatchedArg all;
        for (Matches* m : chain) {
          if (!m->is_present(a.id)) continue;
          auto& values = m->find(a.id)->values;
          std::move(values.begin(), values.end(), std::back_inserter(all.values));
          all.explicit_given = true;
        }
        if (all.explicit_given) top.entry(a.id) = std::move(all);
        continue;
      }
      // Deepest level first: the last level that gave a one-value global
      // decides it.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->is_present(a.id)) {
          if (*it != &top) top.entry(a.id) = std::move(*(*it)->find(a.id));
          break;
        }
      }
    }
    // Pairs given at different levels escape each level's own check.
    return check_conflicts(level, top);
  }

  // --- stops ------------------------------------------------------------------

  Stop help_stop(const std::vector<const Command*>& path, bool long_form) {
    return Stop{render_help(path, long_form), true, 0, "the help"};
  }

  Stop version_stop() {
    return Stop{root_.name + " " + root_.version + "\n", true, 0, "the version"};
  }

  // For `veltrax help task list` the path grows from the root to task to list, and the long help
  // of list is returned. An unknown name is reported with the usage of the last command reached.
  Stop help_subcommand(std::vector<const Command*> path) {
    while (next_ < args_.size()) {
      const std::string& name = args_[next_++];
      const Command* sub = path.back()->find_subcommand(name);
      if (sub == nullptr) {
        Level level(path);
        return refusal(
            with_usage("unrecognized subcommand '" + lossy(name) + "'", usage_line(level, {})));
      }
      path.push_back(sub);
    }
    return help_stop(path, true);
  }

  Stop empty_value(const Arg& arg) {
    std::string body = "a value is required for '" + display_arg(arg) + "' but none was supplied";
    if (arg.parser.kind == ValueParser::Kind::Words) body += possible_values_line(arg);
    return refusal(body + std::string(kTryHelp));
  }

  static std::string possible_values_line(const Arg& arg) {
    std::vector<std::string> names;
    // Names with white space are quoted to keep them apart in the list: [possible values: open,
    // "in progress"].
    for (const auto& w : arg.parser.words)
      names.push_back(w.name.find_first_of(" \t\n") == std::string::npos ? w.name
                                                                         : "\"" + w.name + "\"");
    return "\n  [possible values: " + quoted_list(names) + "]";
  }

  // Compares with ASCII letters folded, so "DONE" equals "done"; other bytes must be the same.
  // Only the also_meant_by texts are compared, and the first hit in word order wins.
  static std::optional<std::string> word_meant_by(const Arg& arg, std::string_view shown) {
    const auto same = [](std::string_view a, std::string_view b) {
      return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
      });
    };
    for (const auto& w : arg.parser.words) {
      for (const auto& other : w.also_meant_by) {
        if (same(other, shown)) return w.name;
      }
    }
    return std::nullopt;
  }

  Stop invalid_word(const Arg& arg, const std::string& shown) {
    std::string body =
        shown.empty() ? "a value is required for '" + display_arg(arg) + "' but none was supplied"
                      : "invalid value '" + shown + "' for '" + display_arg(arg) + "'";
    body += possible_values_line(arg);
    std::vector<std::string> names;
    for (const auto& w : arg.parser.words) names.push_back(w.name);
    // Tried before similarity, because a word with the same meaning may be spelled quite
    // differently and score too low.
    if (auto meant = word_meant_by(arg, shown)) {
      body += tip("a similar value exists: '" + *meant + "'");
    } else if (auto best = closest_word(shown, names)) {
      body += tip("a similar value exists: '" + *best + "'");
    }
    return refusal(body + std::string(kTryHelp));
  }

  Stop unknown_argument(const Level& level, const std::string& word,
                        const std::optional<std::string>& similar, bool trailing_tip,
                        const std::string& usage) {
    std::string body = "unexpected argument '" + lossy(word) + "' found";
    if (similar) body += tip("a similar argument exists: '" + *similar + "'");
    if (trailing_tip) {
      body += similar ? "\n" : "\n\n";
      body += "  tip: to pass '" + lossy(word) + "' as a value, use '-- " + lossy(word) + "'";
    }
    (void)level;
    return refusal(with_usage(body, usage));
  }

  Stop unknown_long(const Level& level, Matches& m, const std::string& word, std::string_view name,
                    bool has_positionals) {
    const std::string shown = std::string(word.substr(0, word.find('=')));
    // A name listed in not_taken comes with its own advice, which goes ahead of a similarity
    // guess. The '=' part is already cut off, so `--nme=5` is shown as `--nme`.
    for (const auto& [flag, instead] : level.command().not_taken) {
      if (flag == name) {
        return refusal(with_usage("unexpected argument '" + lossy(shown) + "' found" + tip(instead),
                                  usage_line(level, used_ids(level, m))));
      }
    }
    std::vector<std::string> longs;
    for (const auto* a : level.args())
      if (!a->is_positional()) longs.push_back(a->long_name);
    std::optional<std::string> similar;
    std::vector<std::string> used = used_ids(level, m);
    // For `--jsn` against `--json` the score is (3/3 + 3/4 + 3/3) / 3, about 0.92 and above 0.7,
    // so `--json` can be suggested, and its id joins `used` to appear in the usage. Help and
    // version can be suggested but are not added there.
    if (auto best = closest_word(lossy(name), longs)) {
      similar = "--" + *best;
      const Arg* a = level.find_long(*best);
      if (a != nullptr && a != &help_arg() && a != &version_arg() &&
          std::find(used.begin(), used.end(), a->id) == used.end())
        used.push_back(a->id);
    }
    return unknown_argument(level, shown, similar, !similar && has_positionals,
                            usage_line(level, used));
  }

  Stop unknown_subcommand(const Level& level, const std::string& word) {
    std::vector<std::string> names;
    for (const auto& c : level.command().subcommands) names.push_back(c.name);
    names.push_back("help");
    const auto candidates = similar_words(lossy(word), names);
    std::string body = "unrecognized subcommand '" + lossy(word) + "'";
    if (candidates.size() == 1) {
      body += tip("a similar subcommand exists: '" + candidates.front() + "'");
    } else if (!candidates.empty()) {
      std::string list;
      for (const auto& c : candidates) list += (list.empty() ? "'" : ", '") + c + "'";
      body += tip("some similar subcommands exist: " + list);
    }
    return refusal(with_usage(body, usage_line(level, {})));
  }

  // Unlike present_ids this drops group ids, which usage_line would print as the whole group
  // instead of the option given.
  std::vector<std::string> used_ids(const Level& level, const Matches& m) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : m.args)
      if (entry.explicit_given && level.find(id) != nullptr) out.push_back(id);
    return out;
  }

  const Command& root_;
  std::span<const std::string> args_;
  // Index of the first unread word, shared by all levels: a verb's level starts where its parent
  // stopped.
  std::size_t next_ = 0;
};

}  // namespace

// The words must begin after the program's own name, since the first one is already read as an
// option, verb or value.
std::expected<Matches, Stop> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

// Gives an error found outside the parse the same form; the message comes without "error: " and
// without the usage, since both are added here.
Stop usage_error(const Command& root, std::string_view message) {
  Level level({&root});
  return refusal(with_usage(std::string(message), usage_line(level, {})));
}

}  // namespace veltrax::platform::cli
