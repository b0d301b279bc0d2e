// The closed word lists of the command line: each enumeration's values in
// the order help and refusals list them, with each word's help line.
#pragma once

#include <string_view>
#include <vector>

#include "platform/cli/command.hpp"

namespace veltrax::cli {

enum class OutputFormat { Text, Json };
enum class StatusCategory { Draft, Backlog, Todo, Queued, InProgress, Done, Cancelled, Unknown };
enum class Priority { None, Urgent, High, Medium, Low };
enum class Classification { Public, Private };
enum class Direction { DependsOn, DependedOnBy };
enum class TextFieldsChoice { Title, Content, Both };
enum class SearchKindChoice { Task, Project, Both };
enum class GraphFormat { Mermaid, Json };
enum class GraphDirectionChoice { Auto, Td, Lr };

// The words of each vocabulary, in order, the value's index being its place.
const std::vector<platform::cli::PossibleValue>& words(OutputFormat);
const std::vector<platform::cli::PossibleValue>& words(StatusCategory);
const std::vector<platform::cli::PossibleValue>& words(Priority);
const std::vector<platform::cli::PossibleValue>& words(Classification);
const std::vector<platform::cli::PossibleValue>& words(Direction);
const std::vector<platform::cli::PossibleValue>& words(TextFieldsChoice);
const std::vector<platform::cli::PossibleValue>& words(SearchKindChoice);
const std::vector<platform::cli::PossibleValue>& words(GraphFormat);
const std::vector<platform::cli::PossibleValue>& words(GraphDirectionChoice);

// The word a value is written as: `in-progress`, `depended-on-by`.
template <class E>
std::string_view word_of(E value) {
  return words(E{})[static_cast<std::size_t>(value)].name;
}

// The value parser shared by every argument taking the vocabulary of `E`.
template <class E>
platform::cli::ValueParser vocabulary() {
  return platform::cli::ValueParser::of_words(words(E{}));
}

}  // namespace veltrax::cli
