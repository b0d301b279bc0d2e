/*
 * Renders a command's help page into one growing string. `render_help` wraps the command path in a
 * `Level`, and a `Writer` then appends the description, usage, subcommands, positionals, options
 * and, in the long form, the closing text. Before writing a list, it measures every entry to find
 * the name column and to decide whether descriptions sit beside the names or below them, so that
 * one choice holds for the whole list.
 */
#include "platform/cli/help.hpp"

#include <algorithm>
#include <vector>

#include "platform/cli/level.hpp"

namespace veltrax::platform::cli {

namespace {

constexpr std::size_t kTab = 2;
// Help that does not fit beside its argument goes on the next line; the
// width is the one a terminal-less run assumes.
constexpr std::size_t kWidth = 100;
const std::string kNextLineIndent(8, ' ');

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte letter such as
// é counts as one. Wide and combining characters are not treated specially.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The text with every line after the first indented by `indent`.
std::string indent_lines(std::string_view text, const std::string& indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// The bracketed notes that follow the help text. The long form leaves the words out here because
// `write_arg` lists them one per line with their help.
std::string spec_values(const Arg& arg, bool long_form) {
  std::vector<std::string> parts;
  if (arg.default_value) parts.push_back("[default: " + *arg.default_value + "]");
  if (!long_form && arg.parser.kind == ValueParser::Kind::Words) {
    std::string list;
    for (const auto& w : arg.parser.words) {
      if (!list.empty()) list += ", ";
      list += w.name;
    }
    parts.push_back("[possible values: " + list + "]");
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += long_form ? "\n" : " ";
    out += p;
  }
  return out;
}

// Moves help below the name only when names take over 40% of the width and the help overflows what
// is left. With `longest` 37, 41 columns are taken and help wider than 59 moves; with `longest`
// 36, exactly 40% is taken and help stays beside the name at any length. The first test also keeps
// the unsigned subtraction from wrapping.
bool next_line_for(std::string_view help, std::string_view values, std::size_t longest) {
  const std::size_t taken = longest + kTab * 2;
  const std::size_t help_width = width(help) + width(values);
  return kWidth >= taken && static_cast<double>(taken) / kWidth > 0.40 &&
         help_width > kWidth - taken;
}

class Writer {
 public:
  Writer(const Level& level, bool long_form) : level_(level), long_(long_form) {}

  // Appends to `out_` without clearing it, so a `Writer` is good for one run.
  std::string run() {
    const Command& cmd = level_.command();
    const std::string& about = long_ && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    out_ += about + "\n\n";
    out_ += "Usage: " + usage_line(level_, {}) + "\n\n";

    // Sections end without a line feed, so each one after the first must write the blank line
    // before itself.
    bool first = true;
    const auto subs = level_.visible_subcommands();
    if (!subs.empty()) {
      first = false;
      out_ += "Commands:\n";
      write_subcommands(subs);
    }
    std::vector<const Arg*> positionals, options;
    for (const auto* a : level_.args()) (a->is_positional() ? positionals : options).push_back(a);
    if (!positionals.empty()) {
      if (!first) out_ += "\n\n";
      first = false;
      out_ += "Arguments:\n";
      write_args(positionals);
    }
    if (!options.empty()) {
      if (!first) out_ += "\n\n";
      out_ += "Options:\n";
      write_args(options);
    }
    if (long_ && !cmd.after_long_help.empty()) out_ += "\n\n" + cmd.after_long_help;
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    // The loop above strips trailing blanks and line feeds, so the page ends in one line feed
    // whichever section came last.
    return out_ + "\n";
  }

 private:
  void write_subcommands(const std::vector<const Command*>& subs) {
    struct Entry {
      std::string name;
      std::string about;
    };
    std::vector<Entry> entries;
    for (const auto* c : subs)
      entries.push_back({c->name, c->about.empty() ? c->long_about : c->about});
    // Added by hand, after the visible subcommands, and measured with them for the column width.
    entries.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    std::size_t longest = 2;
    for (const auto& e : entries) longest = std::max(longest, width(e.name));
    bool next_line = false;
    // One description that needs the next line moves them all.
    for (const auto& e : entries) next_line |= next_line_for(e.about, "", longest);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out_ += "\n";
      out_ += "  " + entries[i].name;
      if (next_line) {
        out_ += "\n  " + kNextLineIndent;
        out_ += indent_lines(entries[i].about, "  " + kNextLineIndent);
      } else {
        // With `longest` 6, "add" gets 6 + 2 - 3 = 5 spaces, so its text starts at column 10, the
        // same as the indent given to its further lines.
        out_ += std::string(longest + kTab - width(entries[i].name), ' ');
        out_ += indent_lines(entries[i].about, std::string(longest + kTab * 2, ' '));
      }
    }
  }

  // Each form falls back on the other's text when its own is empty.
  const std::string& help_of(const Arg& a) const {
    if (long_) return a.long_help.empty() ? a.help : a.long_help;
    return a.help.empty() ? a.long_help : a.help;
  }

  void write_args(const std::vector<const Arg*>& args) {
    std::size_t longest = 0;
    for (const auto* a : args) longest = std::max(longest, width(display_arg(*a)));
    // The long form always puts help below the name; the short form does so only if some argument
    // calls for it.
    bool next_line = long_;
    if (!next_line)
      for (const auto* a : args)
        next_line |= next_line_for(help_of(*a), spec_values(*a, false), longest);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i != 0) {
        out_ += "\n";
        if (next_line && long_) out_ += "\n";
      }
      write_arg(*args[i], next_line, longest);
    }
  }

  void write_arg(const Arg& a, bool next_line, std::size_t longest) {
    out_ += "  ";
    std::string head;
    if (a.short_name != '\0') {
      head = std::string("-") + a.short_name + ", --" + a.long_name;
    } else if (!a.is_positional()) {
      // Four spaces stand where another option has its "-x, ", so the long names line up.
      head = "    " + display_arg(a);
    } else {
      head = display_arg(a);
    }
    out_ += head;
    std::size_t spaces;
    if (next_line) {
      out_ += "\n  " + kNextLineIndent;
      spaces = kTab + kNextLineIndent.size();
    } else {
      out_ += std::string(longest - width(display_arg(a)) + kTab, ' ');
      spaces = longest + kTab * 2;
    }
    std::string text = help_of(a);
    const std::string values = spec_values(a, long_);
    if (!values.empty()) {
      if (!text.empty()) text += long_ ? "\n\n" : " ";
      text += values;
    }
    out_ += indent_lines(text, std::string(spaces, ' '));
    // Names are padded after the colon so that the descriptions align: beside "never", "on" gets
    // three extra spaces.
    if (long_ && a.parser.kind == ValueParser::Kind::Words && !a.parser.words.empty()) {
      std::size_t name_width = 0;
      for (const auto& w : a.parser.words) name_width = std::max(name_width, width(w.name));
      const std::string pad(spaces, ' ');
      // Without help or a default, the heading takes the place of the text, already indented.
      if (!text.empty()) out_ += "\n\n" + pad;
      out_ += "Possible values:";
      for (const auto& w : a.parser.words) {
        out_ += "\n" + pad + "- " + w.name + ": " + std::string(name_width - width(w.name), ' ') +
                indent_lines(w.help, std::string(spaces + 2, ' '));
      }
    }
  }

  // Held by reference: the level must outlive the writer, as the local in `render_help` does.
  const Level& level_;
  bool long_;
  std::string out_;
};

}  // namespace

std::string render_help(std::span<const Command* const> path, bool long_form) {
  Level level(std::vector<const Command*>(path.begin(), path.end()));
  return Writer(level, long_form).run();
}

}  // namespace veltrax::platform::cli
