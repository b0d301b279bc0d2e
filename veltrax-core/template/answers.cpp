/*
 * Gathers the answers a template's variables need, first from an answers document and name/text
 * pairs, then by asking at the terminal for what is still open. The non-interactive part parses
 * the YAML mapping and lays the pairs over it in one answer map. The prompting part takes such a
 * map, asks round by round and lays each round's answers over it. An entry left empty adds no
 * answer, so the map returned can still lack variables. Problems with the template or the input
 * come back as refusals or errors, while a prompt that breaks off becomes a failure of its own
 * kind.
 */
#include "veltrax-core/template/answers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/terminal.hpp"
#include "platform/unicode.hpp"
#include "platform/yaml.hpp"
#include "veltrax-core/template/selection.hpp"

namespace veltrax::core {

namespace {

// What a prompt shows of a variable's type: "list of string" for a list.
std::string prompt_type_text(const TemplateVariable& variable) {
  // A list that names no item type is shown as a list of strings.
  if (variable.type == VariableType::list) {
    return fmt::format("{} of {}", word(variable.type),
                       word(variable.items.value_or(ItemType::string)));
  }
  return std::string(word(variable.type));
}

std::string prompt_state_text(const TemplateVariable& variable) {
  // The default is tested first, so a variable that is both required and has a default is shown
  // with its default and not as required, in line with must_be_answered.
  if (variable.default_value) return "default " + platform::to_compact(*variable.default_value);
  return variable.required ? "required" : "optional; empty leaves it none";
}

bool must_be_answered(const TemplateVariable& variable) {
  return variable.required && !variable.default_value;
}

// The types not named here, text and list among them, go to ask_many_lines.
bool asks_on_one_line(const TemplateVariable& variable) {
  return variable.type == VariableType::string || variable.type == VariableType::integer ||
         variable.type == VariableType::boolean;
}

// What a person typed, as the variable's value; none for an accepted empty
// entry. The refusal is what the prompt shows.
std::expected<std::optional<nlohmann::json>, std::string> typed_entry(
    const TemplateVariable& variable, const std::string& entry) {
  // Emptiness is decided before any parsing, so even a string variable can't be given an empty
  // string here: the entry counts as no answer. An entry of only spaces isn't empty and goes on to
  // parse_answer_text.
  if (entry.empty()) {
    if (must_be_answered(variable)) {
      return std::unexpected(fmt::format("{} is required; enter a value", variable.name));
    }
    return std::nullopt;
  }
  auto value = parse_answer_text(variable, entry);
  if (!value) {
    return std::unexpected(fmt::format("not {}: {}", word(variable.type), value.error()));
  }
  return std::move(*value);
}

// A line of the prompt. Descriptions and defaults come from template files,
// which must not drive the terminal they are shown on.
std::expected<void, std::string> prompt_line(platform::Terminal& terminal, std::string_view line) {
  return platform::write_line(terminal, platform::escape_for_terminal(line, true));
}

// The validator passed to input_line keeps the value it parsed in `typed`, so the accepted text
// needn't be parsed a second time. An accepted empty entry stores none there.
std::expected<std::optional<nlohmann::json>, std::string> ask_one_line(
    platform::Terminal& terminal, const TemplateVariable& variable) {
  std::optional<nlohmann::json> typed;
  auto entry =
      platform::input_line(terminal, variable.name + ": ",
                           [&](const std::string& text) -> std::expected<void, std::string> {
                             auto value = typed_entry(variable, text);
                             if (!value) return std::unexpected(std::move(value).error());
                             typed = std::move(*value);
                             return {};
                           });
  if (!entry) return std::unexpected(std::move(entry).error());
  return typed;
}

std::expected<std::optional<nlohmann::json>, std::string> ask_many_lines(
    platform::Terminal& terminal, const TemplateVariable& variable) {
  const std::string_view form = variable.type == VariableType::text ? "text" : "YAML";
  const std::string invitation = fmt::format(
      "  Enter it as {} over as many lines as it takes, then a line holding only `{}`:", form, ".");
  // Repeats until an entry is accepted or the terminal fails; a refused entry is typed again from
  // its first line, since `lines` starts empty on each pass.
  while (true) {
    if (auto written = platform::write_line(terminal, invitation); !written) {
      return std::unexpected(written.error());
    }
    std::vector<std::string> lines;
    while (true) {
      auto line = terminal.read_line();
      if (!line) return std::unexpected(std::move(line).error());
      // The line must be exactly one dot: " ." or ".." is kept as content.
      if (*line == ".") break;
      lines.push_back(std::move(*line));
    }
    // The lines are joined without a final newline, so "a", "b", "." gives "a\nb". A dot at once
    // and a single blank line before the dot both give the empty text, which typed_entry treats as
    // no answer.
    auto value = typed_entry(variable, fmt::format("{}", fmt::join(lines, "\n")));
    if (value) return std::move(*value);
    if (auto written = prompt_line(terminal, fmt::format("  {}; try again.", value.error()));
        !written) {
      return std::unexpected(written.error());
    }
  }
}

// One round: every listed variable asked in order, its answers collected in
// `round`. The error is the terminal's.
std::expected<void, std::string> ask_round(platform::Terminal& terminal, std::string_view name,
                                           const std::vector<TemplateVariable>& listed,
                                           AnswerMap& round) {
  const std::string header =
      fmt::format("{} asks for {} variable{}.", name, listed.size(), listed.size() == 1 ? "" : "s");
  if (auto written = prompt_line(terminal, header); !written) return written;
  for (const TemplateVariable& variable : listed) {
    if (auto written = platform::write_line(terminal, ""); !written) return written;
    const std::string about =
        fmt::format("{} ({}, {}): {}", variable.name, prompt_type_text(variable),
                    prompt_state_text(variable), variable.description);
    if (auto written = prompt_line(terminal, about); !written) return written;
    auto value = asks_on_one_line(variable) ? ask_one_line(terminal, variable)
                                            : ask_many_lines(terminal, variable);
    if (!value) return std::unexpected(std::move(value).error());
    // A variable left empty gets no entry in `round`, so it still counts as unanswered afterwards;
    // prompt_for_answers remembers that it was asked.
    if (*value) insert_answer(round, variable.name, Answer::of_value(std::move(**value)));
  }
  return {};
}

// Names every variable still open at once, so that one corrected run can answer them all.
TemplateRefusal nobody_to_ask(std::string_view name, const std::vector<TemplateVariable>& listed,
                              std::string_view why) {
  std::vector<std::string> names;
  for (const TemplateVariable& variable : listed) names.push_back(variable.name);
  const bool one = names.size() == 1;
  return TemplateRefusal{fmt::format(
      "template {}: {} unanswered ({}) and {}, so there is nobody to ask\nnext: answer {} with "
      "--var NAME=VALUE or an answers file (--answers FILE), and pass --no-interactive (or set "
      "`interactive: false`) so a variable with a default takes it instead of being asked for.",
      name, one ? "a variable is" : "variables are", fmt::join(names, ", "), why,
      one ? "it" : "them")};
}

Failure prompt_stopped(std::string_view name, std::string_view reason) {
  return Failure{.failure_class = FailureClass::refused,
                 .kind = "template-prompt",
                 .source = std::nullopt,
                 .message = fmt::format(
                     "the prompt for {}'s variables stopped: {}\nnext: run it again and answer "
                     "every prompt, or pass the answers with --var or --answers and "
                     "--no-interactive.",
                     name, reason),
                 .retry_after_seconds = std::nullopt};
}

}  // namespace

std::expected<AnswerMap, TemplateError> parse_answers_document(std::string_view text) {
  auto read = platform::parse_yaml_json(text);
  if (!read) {
    return std::unexpected(template_error::AnswersMalformed{
        "it is not YAML a mapping of answers can be read from: " + read.error()});
  }
  AnswerMap answers;
  // An empty document or a top-level null means no answers, not a malformed document.
  if (!*read || (*read)->is_null()) return answers;
  if (!(*read)->is_object()) {
    return std::unexpected(template_error::AnswersMalformed{
        "its top level is not a mapping from variable name to value"});
  }
  for (auto& [name, value] : (*read)->items()) {
    insert_answer(answers, name, Answer::of_value(std::move(value)));
  }
  return answers;
}

std::expected<AnswerMap, TemplateRefusal> read_answers_argument(std::string_view argument) {
  // Only the exact argument "-" selects standard input; a file of that name has to be given with a
  // path, such as "./-".
  const bool from_input = argument == "-";
  auto text = from_input ? read_utf8_standard_input() : read_utf8_file(std::string(argument));
  // The argument may not be valid UTF-8, so messages use this converted form while the file is
  // opened under the original bytes.
  const std::string shown = platform::lossy_utf8(argument);
  if (!text) {
    return std::unexpected(TemplateRefusal{
        from_input
            ? fmt::format("--answers -: could not read the answers from standard input: {}\nnext: "
                          "pass UTF-8 YAML on standard input, or name a file.",
                          text.error())
            : fmt::format("--answers {}: could not read it: {}\nnext: name a readable UTF-8 YAML "
                          "file, or `-` for standard input.",
                          shown, text.error())});
  }
  auto answers = parse_answers_document(*text);
  if (!answers) {
    return std::unexpected(TemplateRefusal{
        fmt::format("--answers {}: {}", shown, template_error_message(answers.error()))});
  }
  return std::move(*answers);
}

std::expected<AnswerMap, TemplateRefusal> collect_given_answers(
    const std::optional<std::string>& answers_argument, const std::vector<VarPair>& vars) {
  AnswerMap document;
  if (answers_argument) {
    auto read = read_answers_argument(*answers_argument);
    if (!read) return std::unexpected(std::move(read).error());
    document = std::move(*read);
  }
  AnswerMap given;
  // The texts go in untyped, because no template, and so no variable type, is known at this point.
  for (const auto& [name, text] : vars) insert_answer_text(given, name, text);
  return overlay_answers(document, given);
}

// Returns the answers extended by what was typed. Variables in `never_ask`, and those left empty
// at the prompt, may still be unanswered in the result, so a caller can't take it as complete.
std::expected<AnswerMap, TemplateOutcome> prompt_for_answers(
    bool interactive, platform::Terminal& terminal, const TemplateChain& chain,
    const AnswerMap& answers, const std::set<std::string>& never_ask) {
  // Returns before the chain is looked at, so without prompting neither open variables nor
  // template errors are reported from here.
  if (!interactive) return answers;
  AnswerMap current = answers;
  std::set<std::string> asked;
  while (true) {
    // Worked out afresh each round from the answers so far, so variables that come up only after
    // an answer are asked in a later round.
    auto listed = unanswered_variables(chain, current);
    if (!listed) return std::unexpected(outcome_from_template_error(listed.error()));
    // Dropping what was already asked is what ends the loop. If A is answered and B left empty, B
    // may be listed again next round; it is removed here, and with nothing else open the loop
    // returns.
    std::erase_if(*listed, [&](const TemplateVariable& variable) {
      return never_ask.contains(variable.name) || asked.contains(variable.name);
    });
    // Tested before the terminal checks, so a run with nothing left to ask succeeds even when its
    // input is piped.
    if (listed->empty()) return current;
    if (!terminal.input_is_terminal()) {
      return std::unexpected(
          nobody_to_ask(chain.entry, *listed, "standard input is not a terminal"));
    }
    if (!terminal.error_is_terminal()) {
      return std::unexpected(
          nobody_to_ask(chain.entry, *listed,
                        "standard error, where the prompts are written, is not a terminal"));
    }
    AnswerMap round;
    // `round` is merged only once the whole round succeeds; if the terminal fails midway, the
    // answers typed in it are dropped.
    if (auto done = ask_round(terminal, chain.entry, *listed, round); !done) {
      return std::unexpected(prompt_stopped(chain.entry, done.error()));
    }
    // Marks every listed variable, answered or not, so each round adds at least one name and no
    // variable is asked in two rounds.
    for (const TemplateVariable& variable : *listed) asked.insert(variable.name);
    current = overlay_answers(current, round);
  }
}

}  // namespace veltrax::core
