// Gathering the answers of one render: `--var` texts, an answers document
// (a YAML mapping from variable name to value, from a file or standard
// input) and prompts on the terminal.
//
// For one variable the first source that answers wins: `--var` (the later
// of two), the answers document, the answers an item stored (a
// regeneration lays the given answers over them itself), a prompt, and
// last the variable's default, which the render applies. Nothing here
// checks an answer against its variable; the chain does that when it is
// settled or rendered.
//
// Whatever is wrong with an answer, an answers argument or the terminal
// needed to ask is refused (exit 2); a prompt that cannot read or write the
// terminal fails as `template-prompt` (exit 1).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/outcome.hpp"
#include "veltrax-core/template/values.hpp"

namespace veltrax::platform {
class Terminal;
}

namespace veltrax::core {

// The `--answers` argument's document: `-` reads standard input, anything
// else names a file. Refused when it cannot be read or is not a mapping.
std::expected<AnswerMap, TemplateRefusal> read_answers_argument(std::string_view argument);

// A value entry per member of the mapping; an empty document gives none.
// `AnswersMalformed` when the text is not YAML or not a mapping.
std::expected<AnswerMap, TemplateError> parse_answers_document(std::string_view text);

// A `--var NAME=VALUE` as the command-line parser split it.
using VarPair = std::pair<std::string, std::string>;

// The answers document's entries (when one is named) with the `--var`
// texts laid over them; of two `--var` of one name the later wins.
std::expected<AnswerMap, TemplateRefusal> collect_given_answers(
    const std::optional<std::string>& answers_argument, const std::vector<VarPair>& vars);

// Asks on the terminal for each declared variable the answers leave
// unanswered, round after round, since an answer may make the chain name
// another template whose variables are asked next. Only when the run is
// interactive; `never_ask` names variables to leave alone. Gives the
// answers with the prompted ones laid over them.
std::expected<AnswerMap, TemplateOutcome> prompt_for_answers(
    bool interactive, platform::Terminal& terminal, const TemplateChain& chain,
    const AnswerMap& answers, const std::set<std::string>& never_ask);

// The stored answers as `task answers` prints them: a map by variable name.
platform::json_schema::TypeDef template_answers_schema();

}  // namespace veltrax::core
