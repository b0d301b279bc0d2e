/*
 * Turns the work enums into words and back, and checks the task references listed on a task. Both
 * directions share one word table per enum, with the enumerator value as the index, so table order
 * and declaration order have to agree. Parsers and the list check return refusals as finished
 * message texts instead of throwing.
 */
#include "veltrax-plugin-api/work.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"

namespace veltrax::api {
namespace {

// `value` has to be a declared enumerator, because the index is not range-checked.
template <typename E, std::size_t N>
std::string_view word_of(E value, const std::array<std::string_view, N>& words) {
  return words[static_cast<std::size_t>(value)];
}

// Compares whole words exactly, without trimming or case folding, and turns the matching position
// back into the enumerator.
template <typename E, std::size_t N>
std::optional<E> match_word(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view word(StatusCategory value) {
  return word_of(value, kStatusCategoryWords);
}
std::string_view word(Priority value) {
  return word_of(value, kPriorityWords);
}
std::string_view word(Classification value) {
  return word_of(value, kClassificationWords);
}
std::string_view word(DependencyKind value) {
  return word_of(value, kDependencyKindWords);
}
std::string_view word(Direction value) {
  return word_of(value, kDirectionWords);
}
std::string_view word(RepositoryVisibility value) {
  return word_of(value, kRepositoryVisibilityWords);
}

// Anything but `task` reads as "Project", so a further kind needs its own branch.
std::string_view debug_name(ItemKind value) {
  return value == ItemKind::task ? "Task" : "Project";
}

// `same_dependency_edges` compares kinds by this name, so two kinds sharing a name would count as
// the same edge.
std::string_view debug_name(DependencyKind value) {
  return value == DependencyKind::blocks ? "Blocks" : "Related";
}

Classification strictest(Classification a, Classification b) {
  // Relies on `public_` being declared before `private_`; reordering the enum would reverse the
  // result.
  return a < b ? b : a;
}

std::expected<Classification, std::string> parse_classification(std::string_view text) {
  if (auto value = match_word<Classification>(text, kClassificationWords)) return *value;
  // The accepted words are written out in the message, so they need updating together with the
  // table.
  return std::unexpected(
      fmt::format("{} is not a classification; a classification is public or private",
                  platform::quoted_form(text)));
}

std::expected<Priority, std::string> parse_priority(std::string_view text) {
  if (auto value = match_word<Priority>(text, kPriorityWords)) return *value;
  return std::unexpected(
      fmt::format("{} is not a priority; a priority is one of none, urgent, high, medium or low",
                  platform::quoted_form(text)));
}

// Refuses at the first offending entry, and otherwise hands the list back with its order and
// spelling unchanged.
std::expected<std::vector<TaskRef>, std::string> check_task_ref_list(
    std::string_view list_name, const NativeId& task_id, const std::optional<SourceName>& source,
    std::vector<TaskRef> list) {
  // With a source name a bare reference and its qualified spelling name the
  // same task, so both are compared qualified.
  const auto compared = [&](std::string_view text) {
    return source ? qualify_native_id(text, *source) : std::string(text);
  };
  const std::string self = source ? join_qualified_id(*source, task_id) : task_id;
  std::vector<std::string> earlier;
  earlier.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& written = list[i].str();
    auto form = compared(written);
    // Tested before repeats, so a list naming the task itself twice is refused for the
    // self-reference.
    if (form == self) {
      return std::unexpected(
          fmt::format("{} on task {} names {}, which is that task itself; a task cannot be listed "
                      "in its own {}",
                      list_name, task_id, written, list_name));
    }
    // `earlier[j]` is the compared form of `list[j]`, which lets the message show the first
    // spelling. With source work and T-2, T-3, work:T-2, the third entry matches `earlier[0]`, and
    // the message says "as T-2 and work:T-2".
    for (std::size_t j = 0; j < earlier.size(); ++j) {
      if (earlier[j] == form) {
        return std::unexpected(
            fmt::format("{} on task {} names {} more than once (as {} and {}); name each task once",
                        list_name, task_id, written, list[j].str(), written));
      }
    }
    earlier.push_back(std::move(form));
  }
  return list;
}

}  // namespace veltrax::api
