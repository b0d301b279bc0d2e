// The type words of a template variable: what a variable holds
// (`VariableType`) and, for a list, what each entry holds (`ItemType`).
// Answers are checked against them (values.hpp) and the template failures
// name them (failure.hpp).
#pragma once

#include <array>
#include <string_view>

#include "platform/json_schema/fwd.hpp"

namespace veltrax::core {

enum class VariableType { string, text, integer, boolean, list, object };
inline constexpr std::array<std::string_view, 6> kVariableTypeWords{"string",  "text", "integer",
                                                                    "boolean", "list", "object"};

enum class ItemType { string, object };
inline constexpr std::array<std::string_view, 2> kItemTypeWords{"string", "object"};

std::string_view word(VariableType type);
std::string_view word(ItemType type);

// How refusals say what a type holds: "an integer", "an object", "a string",
// "a text", "a boolean", "a list".
std::string_view expected_form(VariableType type);

platform::json_schema::TypeDef variable_type_schema();
platform::json_schema::TypeDef item_type_schema();

}  // namespace veltrax::core
