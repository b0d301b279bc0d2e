// The values template variables take. Every answer, default and stored
// value is a JSON value that must suit its variable's type; `--var` gives a
// text that is typed only once the variable's type is known.
//
// `check_answer_value` accepts a value for a type or words why not;
// `parse_answer_text` types a `--var` text. The refusal is a reason naming
// only the value: callers add the variable.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/template/variable.hpp"

namespace veltrax::core {

// One declared template variable.
struct TemplateVariable {
  std::string name;
  std::string description;
  VariableType type = VariableType::string;
  // Present exactly when `type` is `list`.
  std::optional<ItemType> items;
  bool required = false;
  std::optional<nlohmann::json> default_value;
  // The template file whose declaration this is.
  std::string declared_in;

  friend bool operator==(const TemplateVariable&, const TemplateVariable&);
};

// One answer: a JSON value, a literal `--var` text not typed yet, or unset
// (the answer is dropped, so the variable falls back to its default).
struct Answer {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Unset {
    friend bool operator==(const Unset&, const Unset&) = default;
  };

  std::variant<nlohmann::json, Text, Unset> value;

  static Answer of_value(nlohmann::json value) { return {std::move(value)}; }
  static Answer of_text(std::string text) { return {Text{std::move(text)}}; }
  static Answer unset() { return {Unset{}}; }

  // Values compare as JSON where 1 and 1.0 differ.
  friend bool operator==(const Answer&, const Answer&);
};

// The answers of one render by variable name, in byte order of the names.
using AnswerMap = std::map<std::string, Answer>;

// Inserting a name already present replaces its entry.
void insert_answer(AnswerMap& answers, std::string name, Answer answer);
void insert_answer_text(AnswerMap& answers, std::string name, std::string text);

// A copy of `base` with every entry of `over` laid over it; an unset entry
// of `over` hides the answer below it.
AnswerMap overlay_answers(const AnswerMap& base, const AnswerMap& over);

// Whether `value` suits the type (`items` is read only for a list; `string`
// when absent), or why not.
std::expected<void, std::string> check_answer_value(VariableType type,
                                                    std::optional<ItemType> items,
                                                    const nlohmann::json& value);

// A `--var` text as the variable's value: a `string` or `text` variable takes
// the text byte for byte; any other type reads it as one YAML document. The
// value is checked against the variable.
std::expected<nlohmann::json, std::string> parse_answer_text(const TemplateVariable& variable,
                                                             std::string_view text);

platform::json_schema::TypeDef template_variable_schema();

}  // namespace veltrax::core
