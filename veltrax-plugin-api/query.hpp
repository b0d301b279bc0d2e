// Queries, filters and pages: what the engine asks a source to list, and the
// matching operations that say what each predicate means.
//
// A source applies the predicates its `Capabilities` declare `native`; the
// engine narrows the wider answer of any other source with these same
// matchers, so a predicate means the same wherever it is applied. Every list
// answer is paged: `PageRequest` in, `Page<T>` out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {

// The metadata key under which a copy records, as `<source>:<native>`, the
// item it was copied from.
inline constexpr std::string_view ORIGIN_KEY = "veltrax.origin";

// Which fields a `TextQuery` searches.
enum class TextFields { title, content, title_or_content };
inline constexpr std::array<std::string_view, 3> kTextFieldsWords = {"title", "content",
                                                                     "title-or-content"};
std::string_view word(TextFields value);

// A free-text search. `terms` is used whole: never split into words or trimmed.
struct TextQuery {
  std::string terms;
  TextFields fields = TextFields::title_or_content;

  friend bool operator==(const TextQuery&, const TextQuery&) = default;
};

// Label membership by name, compared without regard to case: label ids are
// per source, while a user filtering across sources types a word.
struct LabelFilter {
  std::vector<std::string> any_of;
  std::vector<std::string> all_of;
  std::vector<std::string> none_of;

  friend bool operator==(const LabelFilter&, const LabelFilter&) = default;
};

// Which project an item must belong to.
struct ProjectFilter {
  struct Any {
    friend bool operator==(Any, Any) = default;
  };
  struct Orphans {
    friend bool operator==(Orphans, Orphans) = default;
  };
  // Only items whose project is this one, by the source's own id.
  struct Is {
    NativeId id;
    friend bool operator==(const Is&, const Is&) = default;
  };

  std::variant<Any, Orphans, Is> value;

  static ProjectFilter any() { return {Any{}}; }
  static ProjectFilter orphans() { return {Orphans{}}; }
  static ProjectFilter is(NativeId id) { return {Is{std::move(id)}}; }

  friend bool operator==(const ProjectFilter&, const ProjectFilter&) = default;
};

// One caller-defined metadata value a task must hold: the string at `key`,
// then down the nested object members `path` names, must equal `value`.
// `key` is one top-level key even when it holds dots.
class MetadataMatch {
 public:
  // Empty: only a slot for a reader to fill.
  MetadataMatch() = default;

  // Refuses an empty key or an empty path segment, so no holder of a match
  // ever has to decide what an empty location means.
  static std::expected<MetadataMatch, std::string> make(std::string key,
                                                        std::vector<std::string> path,
                                                        std::string value);

  const std::string& key() const { return key_; }
  const std::vector<std::string>& path() const { return path_; }
  const std::string& value() const { return value_; }

  // `key` and each path segment joined by "/", as messages and the command
  // line write the location.
  std::string location() const;

  friend bool operator==(const MetadataMatch&, const MetadataMatch&) = default;

 private:
  MetadataMatch(std::string key, std::vector<std::string> path, std::string value)
      : key_(std::move(key)), path_(std::move(path)), value_(std::move(value)) {}

  std::string key_;
  std::vector<std::string> path_;
  std::string value_;
};

// A filter over a source's tasks. Every member narrows and the members combine
// by "and"; an empty list or an absent member lets every task pass.
struct TaskQuery {
  std::optional<TextQuery> text;
  LabelFilter labels;
  std::vector<StatusCategory> statuses;
  ProjectFilter project;
  std::vector<Priority> priorities;
  std::optional<Timestamp> commented_since;
  std::vector<MetadataMatch> metadata;
  // Compared byte for byte with the `veltrax.origin` string a task holds;
  // never taken apart as a qualified id.
  std::optional<std::string> origin;

  friend bool operator==(const TaskQuery&, const TaskQuery&) = default;
};

// A filter over a source's projects.
struct ProjectQuery {
  std::optional<TextQuery> text;
  LabelFilter labels;
  std::vector<StatusCategory> statuses;

  friend bool operator==(const ProjectQuery&, const ProjectQuery&) = default;
};

// A filter over a source's documents. A document is not work and carries no
// status, so there is no status filter.
struct DocumentQuery {
  std::optional<TextQuery> text;
  LabelFilter labels;
  ProjectFilter project;

  friend bool operator==(const DocumentQuery&, const DocumentQuery&) = default;
};

// A resume token the source defines. The engine stores it, hands it back
// unchanged and compares it only for equality.
struct Cursor {
  std::string text;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One step of a walk through a result set. `limit` is at least 1 wherever a
// request is read: a page of no rows is not a page.
struct PageRequest {
  std::optional<Cursor> cursor;
  std::uint32_t limit = 1;

  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};

inline constexpr std::string_view kZeroLimitText =
    "limit must be at least 1; a page of no rows is not a page";

// One page of results: at most `limit` items in the source's stable order,
// and the cursor of the next page, absent when the walk is exhausted.
template <typename T>
struct Page {
  std::vector<T> items;
  std::optional<Cursor> next;

  friend bool operator==(const Page&, const Page&) = default;
};

// ---- Matching ---------------------------------------------------------------

// Whether the string at the match's location equals its value byte for byte.
// Any other kind of value there, a missing member, or a non-object on the way
// fails the match.
bool metadata_match_holds(const MetadataMatch& match, const Metadata& metadata);

// Whether every metadata match of the query holds; true for none.
bool matches_metadata_filters(const TaskQuery& query, const Metadata& metadata);

// Whether the query names no origin, or the task's `veltrax.origin` entry is a
// string equal to it byte for byte.
bool matches_origin_filter(const TaskQuery& query, const Metadata& metadata);

// Whether the comment was created or last edited at or after `instant`; a
// comment with neither time is never active.
bool comment_active_since(const Comment& comment, const Timestamp& instant);

// Label names are compared after full Unicode lower-casing, with no other
// normalisation; label ids play no part.
bool label_filter_matches(const LabelFilter& filter, std::span<const Label> labels);

// Whether the lower-cased terms occur in the lower-cased title and/or content,
// as `fields` says. Empty terms match every title and every present content.
bool text_query_matches(const TextQuery& query, std::string_view title,
                        const std::optional<std::string>& content);

// Whether the item's project passes the filter: `is` compares ids byte for
// byte and never passes an item with no project.
bool project_filter_matches(const ProjectFilter& filter, const std::optional<NativeId>& project);

// ---- JSON ------------------------------------------------------------------------
//
// The form the engine and the plug-in protocol send. An absent `text` or
// `cursor` is written as null; `TaskQuery` leaves out `priorities` and
// `metadata` while empty and `commented_since` and `origin` while absent, so
// a plug-in written before those members existed reads the query it always
// read; `MetadataMatch` leaves out an empty `path`. The readers take what the
// writers give, in the object or the array form, with the checks above.

void write_json(platform::JsonWriter& w, TextFields value);
void write_json(platform::JsonWriter& w, const TextQuery& value);
void write_json(platform::JsonWriter& w, const LabelFilter& value);
void write_json(platform::JsonWriter& w, const ProjectFilter& value);
void write_json(platform::JsonWriter& w, const MetadataMatch& value);
void write_json(platform::JsonWriter& w, const TaskQuery& value);
void write_json(platform::JsonWriter& w, const ProjectQuery& value);
void write_json(platform::JsonWriter& w, const DocumentQuery& value);
void write_json(platform::JsonWriter& w, const Cursor& value);
void write_json(platform::JsonWriter& w, const PageRequest& value);

// `items`, then `next` (null on the last page); both always written.
template <typename T>
void write_json(platform::JsonWriter& w, const Page<T>& page) {
  w.begin_object();
  w.member("items", page.items);
  w.member("next", page.next);
  w.end_object();
}

// The query records as value trees, as the protocol's parameters hold them.
nlohmann::json write_text_fields_word(TextFields value);
nlohmann::json write_text_query_value(const TextQuery& value);
nlohmann::json write_label_filter_value(const LabelFilter& value);
nlohmann::json write_project_filter_value(const ProjectFilter& value);
nlohmann::json write_metadata_match_value(const MetadataMatch& value);
nlohmann::json write_task_query_value(const TaskQuery& value);
nlohmann::json write_project_query_value(const ProjectQuery& value);
nlohmann::json write_document_query_value(const DocumentQuery& value);
nlohmann::json write_page_request_value(const PageRequest& value);
// A digest held as text (`sha256:` and 64 hexadecimal digits), as a string.
nlohmann::json write_digest_text_value(std::string_view digest);

bool read_json(JsonReader& in, TextFields& out);
bool read_json(JsonReader& in, TextQuery& out);
bool read_json(JsonReader& in, LabelFilter& out);
bool read_json(JsonReader& in, ProjectFilter& out);
bool read_json(JsonReader& in, TaskQuery& out);
bool read_json(JsonReader& in, ProjectQuery& out);
bool read_json(JsonReader& in, DocumentQuery& out);
bool read_json(JsonReader& in, Cursor& out);
// Refuses a limit of 0.
bool read_json(JsonReader& in, PageRequest& out);
// Read as the record `Wire` (`key`, `path`, `value`), then checked as
// `MetadataMatch::make` checks it.
bool read_json(JsonReader& in, MetadataMatch& out);

// A page in the object or the array form ("struct Page with 2 elements").
template <typename T>
bool read_json(JsonReader& in, Page<T>& out) {
  return RecordReader(in, "Page").required("items", out.items).optional("next", out.next).read();
}

// ---- JSON Schemas ----------------------------------------------------------------

platform::json_schema::TypeDef text_fields_schema();
platform::json_schema::TypeDef text_query_schema();
platform::json_schema::TypeDef label_filter_schema();
platform::json_schema::TypeDef project_filter_schema();
platform::json_schema::TypeDef metadata_match_schema();
platform::json_schema::TypeDef cursor_schema();
platform::json_schema::TypeDef task_query_schema();
platform::json_schema::TypeDef project_query_schema();
platform::json_schema::TypeDef document_query_schema();
platform::json_schema::TypeDef page_request_schema();
// The page instances: each is named `Page`, told apart by its row type; the
// bundle files them as roots under PageOfTask, PageOfProject, ...
platform::json_schema::TypeDef page_of_task_schema();
platform::json_schema::TypeDef page_of_project_schema();
platform::json_schema::TypeDef page_of_document_schema();
platform::json_schema::TypeDef page_of_label_schema();
platform::json_schema::TypeDef page_of_dependency_edge_schema();
platform::json_schema::TypeDef page_of_comment_schema();

// ---- Diagnostic text ----------------------------------------------------------
//
// The type's name, then each member's name and value in declaration order.
// Texts are quoted and escaped and absent values are told apart from present
// ones, so two values that differ in any member give different texts; the
// engine's page-token fingerprint is built from it.

void append_diagnostic(std::string& out, std::string_view text);
void append_diagnostic(std::string& out, std::uint32_t value);
void append_diagnostic(std::string& out, const Timestamp& instant);
void append_diagnostic(std::string& out, StatusCategory value);
void append_diagnostic(std::string& out, Priority value);
void append_diagnostic(std::string& out, TextFields value);
void append_diagnostic(std::string& out, const TextQuery& value);
void append_diagnostic(std::string& out, const LabelFilter& value);
void append_diagnostic(std::string& out, const ProjectFilter& value);
void append_diagnostic(std::string& out, const MetadataMatch& value);
void append_diagnostic(std::string& out, const TaskQuery& value);
void append_diagnostic(std::string& out, const ProjectQuery& value);
void append_diagnostic(std::string& out, const DocumentQuery& value);
void append_diagnostic(std::string& out, const PageRequest& value);

template <typename T>
void append_diagnostic(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_diagnostic(out, *value);
  out += ')';
}

template <typename T>
void append_diagnostic(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_diagnostic(out, values[i]);
  }
  out += ']';
}

template <typename T>
std::string diagnostic_text(const T& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

}  // namespace veltrax::api
