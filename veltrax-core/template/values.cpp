/*
 * Decides whether a JSON value suits a template variable's type, and compares and merges answers.
 * Text from the command line first becomes a JSON value, either verbatim or through YAML, and then
 * passes through the same `check_answer_value` that callers can use on ready-made values. Refusals
 * are plain reasons that describe the value without the variable's name.
 */
#include "veltrax-core/template/values.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "platform/yaml.hpp"
#include "veltrax-core/template/failure.hpp"

namespace veltrax::core {

namespace {

// Two absent values are equal. `json_equal` is used because the library's own `==` treats 1 and
// 1.0 as the same number.
bool same_optional_json(const std::optional<nlohmann::json>& a,
                        const std::optional<nlohmann::json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || platform::json_equal(*a, *b);
}

std::unexpected<std::string> general_refusal(VariableType type, const nlohmann::json& value) {
  return std::unexpected(
      fmt::format("expected {}, got {}", expected_form(type), describe_value(value)));
}

// Stops at the first entry that does not fit, counting from 0: for string items, `["a", 3]` is
// refused at entry 1. An empty list passes, and the members of object entries are not examined.
std::expected<void, std::string> check_list(ItemType items, const nlohmann::json& value) {
  if (!value.is_array()) {
    return std::unexpected(fmt::format("expected a list, got {}", describe_value(value)));
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const nlohmann::json& entry = value[i];
    const bool fits = items == ItemType::string ? entry.is_string() : entry.is_object();
    if (!fits) {
      return std::unexpected(fmt::format("entry {} of the list is {}, and its items are {}s", i,
                                         describe_value(entry), word(items)));
    }
  }
  return {};
}

}  // namespace

// Where a variable was declared counts too, so otherwise identical declarations from two files are
// unequal.
bool operator==(const TemplateVariable& a, const TemplateVariable& b) {
  return a.name == b.name && a.description == b.description && a.type == b.type &&
         a.items == b.items && a.required == b.required &&
         same_optional_json(a.default_value, b.default_value) && a.declared_in == b.declared_in;
}

bool operator==(const Answer& a, const Answer& b) {
  // With the alternatives known to match, the `std::get` calls below cannot throw.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* value = std::get_if<nlohmann::json>(&a.value)) {
    return platform::json_equal(*value, std::get<nlohmann::json>(b.value));
  }
  if (const auto* text = std::get_if<Answer::Text>(&a.value)) {
    return *text == std::get<Answer::Text>(b.value);
  }
  return true;
}

void insert_answer(AnswerMap& answers, std::string name, Answer answer) {
  answers.insert_or_assign(std::move(name), std::move(answer));
}

void insert_answer_text(AnswerMap& answers, std::string name, std::string text) {
  insert_answer(answers, std::move(name), Answer::of_text(std::move(text)));
}

AnswerMap overlay_answers(const AnswerMap& base, const AnswerMap& over) {
  AnswerMap result = base;
  // An unset answer is copied like any other and not erased: `{a: 1, b: 2}` under `{b: unset, c:
  // 3}` gives `{a: 1, b: unset, c: 3}`.
  for (const auto& [name, answer] : over) result.insert_or_assign(name, answer);
  return result;
}

std::expected<void, std::string> check_answer_value(VariableType type,
                                                    std::optional<ItemType> items,
                                                    const nlohmann::json& value) {
  switch (type) {
    case VariableType::string:
      if (!value.is_string()) return general_refusal(type, value);
      // Even a single trailing line break is refused, and a lone carriage return counts as one; an
      // empty string passes.
      if (value.get_ref<const std::string&>().find_first_of("\n\r") != std::string::npos) {
        return std::unexpected(
            std::string("a `string` is one line; declare the variable `text` for more"));
      }
      return {};
    case VariableType::text:
      if (!value.is_string()) return general_refusal(type, value);
      return {};
    case VariableType::integer:
      // A float such as 1.0 is no integer.
      if (!value.is_number_integer()) return general_refusal(type, value);
      return {};
    case VariableType::boolean:
      if (!value.is_boolean()) return general_refusal(type, value);
      return {};
    case VariableType::list:
      return check_list(items.value_or(ItemType::string), value);
    case VariableType::object:
      if (!value.is_object()) return general_refusal(type, value);
      return {};
  }
  // Reached only when `type` matches none of the cases above.
  return general_refusal(type, value);
}

std::expected<nlohmann::json, std::string> parse_answer_text(const TemplateVariable& variable,
                                                             std::string_view text) {
  nlohmann::json value;
  // These types skip YAML so that the text is not reinterpreted: `12` stays the string "12" here,
  // but becomes a number for an integer variable.
  if (variable.type == VariableType::string || variable.type == VariableType::text) {
    value = std::string(text);
  } else {
    auto read = platform::parse_yaml_json(text);
    if (!read) return std::unexpected("it is not YAML: " + read.error());
    // An empty text holds no document: null, which no type accepts.
    if (*read) value = std::move(**read);
  }
  // Verbatim text is checked as well, which is how a `string` variable given two lines gets
  // refused.
  if (auto checked = check_answer_value(variable.type, variable.items, value); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return value;
}

}  // namespace veltrax::core
