/*
 * Holds the word table behind each command-line enumeration. The words overloads ignore the value
 * they are given and use its type alone to pick a table, which is how the word_of and vocabulary
 * templates reach the right one from E{}. word_of then indexes the table by the enumerator's
 * number, so rows and enumerators must stay in the same order and number. Each table is a
 * function-local static, built on the first call and returned by reference after that.
 */
#include "veltrax/cli/vocabularies.hpp"

namespace veltrax::cli {

using platform::cli::PossibleValue;

// The parameter is unnamed because its type alone selects the overload. Adding an enumerator
// without a row here would make word_of index past the end.
const std::vector<PossibleValue>& words(OutputFormat) {
  static const std::vector<PossibleValue> list = {
      {"text", "For a person reading a terminal"},
      {"json", "For a program"},
  };
  return list;
}

// StatusCategory::InProgress is 4, so word_of reads the fifth row and writes `in-progress`; the
// further spellings in that row are never what it returns.
const std::vector<PossibleValue>& words(StatusCategory) {
  static const std::vector<PossibleValue> list = {
      {"draft", "Written down but not yet committed to as work"},
      {"backlog", "Known about, not yet accepted as ready to work"},
      {"todo", "Accepted and ready to be picked up, and nothing has claimed it"},
      {"queued", "Claimed by work that will do it, and not yet started"},
      // The Markdown folder's words for it; `doing` is nearest to `done`.
      {"in-progress", "Being worked on", {"doing", "in progress"}},
      {"done", "Finished"},
      {"cancelled", "Abandoned"},
      {"unknown", "The source reported a status this vocabulary cannot place"},
  };
  return list;
}

// None comes first, so the numbers are not a ranking from high to low: None is 0, Urgent 1 and Low
// 4.
const std::vector<PossibleValue>& words(Priority) {
  static const std::vector<PossibleValue> list = {
      {"none", "No priority is set"},
      {"urgent", "Drop everything for it"},
      {"high", "Next, before the rest"},
      {"medium", "In its turn"},
      {"low", "When there is nothing more pressing"},
  };
  return list;
}

const std::vector<PossibleValue>& words(Classification) {
  static const std::vector<PossibleValue> list = {
      {"public", "Anybody who may read the destination may read it"},
      {"private", "Written only to a source declared private whose backend agrees"},
  };
  return list;
}

const std::vector<PossibleValue>& words(Direction) {
  static const std::vector<PossibleValue> list = {
      {"depends-on", "What this item depends on"},
      {"depended-on-by", "What depends on this item"},
  };
  return list;
}

const std::vector<PossibleValue>& words(TextFieldsChoice) {
  static const std::vector<PossibleValue> list = {
      {"title", "Titles only"},
      {"content", "Bodies only"},
      {"both", "Either one matching is a match"},
  };
  return list;
}

// The word `both` is also in the TextFieldsChoice table; the two stay apart because each
// enumeration has its own overload.
const std::vector<PossibleValue>& words(SearchKindChoice) {
  static const std::vector<PossibleValue> list = {
      {"task", "Tasks only"},
      {"project", "Projects only"},
      {"both", "Both, interleaved"},
  };
  return list;
}

const std::vector<PossibleValue>& words(GraphFormat) {
  static const std::vector<PossibleValue> list = {
      {"mermaid", "Mermaid flowchart text, for a renderer"},
      {"json", "The JSON document describing the same graph, keyed by task id, for a program"},
  };
  return list;
}

// Auto is 0, so a value-initialized GraphDirectionChoice is written as `auto`.
const std::vector<PossibleValue>& words(GraphDirectionChoice) {
  static const std::vector<PossibleValue> list = {
      {"auto",
       "Left to right when the widest rank holds more tasks than there are ranks; top-down "
       "otherwise"},
      {"td", "Top-down: `flowchart TD`"},
      {"lr", "Left to right: `flowchart LR`"},
  };
  return list;
}

}  // namespace veltrax::cli
