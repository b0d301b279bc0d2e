/*
 * Gives the words for variable and item types; `word` uses the enumerator's value as a table
 * index, so each table must keep the order of its enum and cover every enumerator.
 */
#include "veltrax-core/template/variable.hpp"

#include <cstddef>

namespace veltrax::core {

std::string_view word(VariableType type) {
  return kVariableTypeWords[static_cast<std::size_t>(type)];
}

std::string_view word(ItemType type) {
  return kItemTypeWords[static_cast<std::size_t>(type)];
}

std::string_view expected_form(VariableType type) {
  switch (type) {
    case VariableType::string:
      return "a string";
    case VariableType::text:
      return "a text";
    case VariableType::integer:
      return "an integer";
    case VariableType::boolean:
      return "a boolean";
    case VariableType::list:
      return "a list";
    case VariableType::object:
      return "an object";
  }
  // Fallback for a value matching no case.
  return "a value";
}

}  // namespace veltrax::core
