// The fixed table of GraphQL documents the GitHub Projects source sends:
// forty anonymous operations, each with the phrase that names it in
// messages. A document is sent exactly as stored, and matched back to its
// row by its exact text, so a caller may hold its own copy of one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::github {

struct Operation {
  std::string_view key;  // the row's name in code; not sent
  const std::string* document;
  std::string_view phrase;
};

extern const std::string SEARCH_BOARD_ISSUES;
extern const std::string READ_ISSUE;
extern const std::string READ_ISSUE_MEMBERSHIPS;
extern const std::string READ_PROJECT_TASKS;
extern const std::string READ_BOARD;
extern const std::string READ_ORIGIN_COPIES;
extern const std::string READ_BOARD_FIELDS;
extern const std::string READ_DRAFT;
extern const std::string READ_REPOSITORY;
extern const std::string READ_PROJECT_PUBLIC;
extern const std::string READ_BOARD_FIELDS_AND_REPOSITORY;
extern const std::string READ_DEPENDENCIES;
extern const std::string CREATE_ISSUE;
extern const std::string ADD_BOARD_ITEM;
extern const std::string UPDATE_ISSUE;
extern const std::string UPDATE_DRAFT;
extern const std::string WRITE_FIELD;
extern const std::string WRITE_FIELDS;
extern const std::string CLEAR_FIELD;
extern const std::string CREATE_SINGLE_SELECT_FIELD;
extern const std::string SNAPSHOT_STATUS_OPTIONS;
extern const std::string REPLACE_STATUS_OPTIONS;
extern const std::string ADD_SUB_ISSUE;
extern const std::string REMOVE_SUB_ISSUE;
extern const std::string ADD_BLOCKED_BY;
extern const std::string REMOVE_BLOCKED_BY;
extern const std::string DELETE_ISSUE;
extern const std::string REMOVE_BOARD_ITEM;
extern const std::string READ_COMMENTS;
extern const std::string READ_ISSUE_WITH_COMMENTS;
extern const std::string READ_ISSUE_BATCH;
extern const std::string READ_COPY_BATCH;
extern const std::string READ_COMMENT_ISSUE;
extern const std::string ADD_COMMENT;
extern const std::string EDIT_COMMENT;
extern const std::string DELETE_COMMENT;
extern const std::string ADD_COMMENT_WHOLE;
extern const std::string EDIT_COMMENT_WHOLE;
extern const std::string UPDATE_ISSUE_WHOLE;
extern const std::string WRITE_FIELD_WHOLE;
extern const std::string CLEAR_FIELD_WHOLE;

// The rows in table order.
extern const std::array<Operation, 41> OPERATIONS;

// Ids one batch read asks for at once.
inline constexpr std::size_t kIssueBatchSize = 24;
inline constexpr std::size_t kCopyBatchSize = 21;

// The phrase of the row whose document is `document` byte for byte, or
// "talking to GitHub".
std::string_view operation_phrase(std::string_view document);

// The row whose document is `document` byte for byte.
const Operation* find_operation(std::string_view document);

// A plain write and the variant that answers with the whole issue.
struct WholeIssuePair {
  const std::string* plain;
  const std::string* whole;
};
extern const std::array<WholeIssuePair, 5> WHOLE_ISSUE_PAIRS;

// The whole-issue variant of a plain write, by exact text.
const std::string* whole_issue_variant(std::string_view plain);

}  // namespace veltrax::github
