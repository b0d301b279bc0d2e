/*
 * Tells whether an item a source returned is the one requested and words the error when it is not;
 * the `answered_id` templates choose among these overloads by the item's type.
 */
#include "veltrax-core/engine/answered.hpp"

#include <fmt/format.h>

namespace veltrax::core {

bool answers_to(const api::Task& task, std::string_view asked) {
  // The key is optional, so it is tested before it is read; a task without one answers to its id
  // alone.
  return task.id == asked || (task.key && *task.key == asked);
}

bool answers_to(const api::Project& project, std::string_view asked) {
  return project.id == asked;
}

bool answers_to(const api::Document& document, std::string_view asked) {
  return document.id == asked;
}

std::string_view item_word(const api::Task&) {
  return "task";
}
std::string_view item_word(const api::Project&) {
  return "project";
}
std::string_view item_word(const api::Document&) {
  return "document";
}

api::SourceError answered_another(std::string_view method, std::string_view what,
                                  const GlobalId& asked, std::string_view answered) {
  return api::SourceError::malformed(fmt::format("{} was asked for {} {} and answered with {} {}",
                                                 method, what, asked.native, what, answered));
}

}  // namespace veltrax::core
