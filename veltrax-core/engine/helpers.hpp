// What the engines share about trusting and reading a source's answers: the
// checks that refuse an answer a source should not have given (each a
// `malformed` source error, reported as that source's failure), the local
// matching of the predicates a source does not apply itself, the lookups that
// refuse a source a command cannot use, and small conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/cache.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// ---- Page and read-back checks ------------------------------------------------

// Refuses a page of more rows than the `limit` it was asked with.
std::expected<void, api::SourceError> check_page_length(std::size_t rows, std::uint32_t limit);

// Refuses a read of `asked` that answered another task; no task passes.
std::expected<void, api::SourceError> check_read_task_id(const api::NativeId& asked,
                                                         const std::optional<api::Task>& task);

// The one entry of a detail read of `asked`: refuses any other count, gives
// back an entry's own error, and refuses an entry holding another task.
api::SourceResult<api::TaskDetail> check_single_task_detail(const api::NativeId& asked,
                                                            std::vector<api::TaskDetail> details);

// The comments of a detail read that asked for them (none when the task was
// gone by then); refuses an answer without them. An error passes through as
// the result's error.
api::SourceResult<std::optional<api::Page<api::Comment>>> check_comments_read(
    const api::NativeId& task,
    std::optional<api::SourceResult<std::optional<api::Page<api::Comment>>>> comments);

// Two reads of one item are the same when both carry change tokens and the
// tokens are equal; otherwise when everything but the token is equal.
bool same_snapshot(const api::Task& a, const api::Task& b);
bool same_snapshot(const api::Project& a, const api::Project& b);
bool same_snapshot(const api::Document& a, const api::Document& b);

// Same length, and position by position equal id, body and `updated_at`.
bool same_comments(const std::vector<api::Comment>& a, const std::vector<api::Comment>& b);

// ---- Local matching -------------------------------------------------------------

// The predicates of a task query the engine applies itself. As the source
// query, except that the origin is a qualified id.
struct LocalTaskQuery {
  std::optional<api::TextQuery> text;
  api::LabelFilter labels;
  std::vector<api::StatusCategory> statuses;
  api::ProjectFilter project;
  std::vector<api::Priority> priorities;
  std::optional<api::Timestamp> commented_since;
  std::vector<api::MetadataMatch> metadata;
  std::optional<GlobalId> origin;

  friend bool operator==(const LocalTaskQuery&, const LocalTaskQuery&) = default;
};

// Labels, statuses, priorities, text, metadata, origin, project; comment
// activity is the walk's, which reads the comments.
bool task_matches(const LocalTaskQuery& query, const api::Task& task);
bool project_matches(const api::ProjectQuery& query, const api::Project& project);
bool document_matches(const api::DocumentQuery& query, const api::Document& document);

// ---- Lookups that refuse what a command cannot do -------------------------------

// A source that can be written, else `CreateNotWritable`.
std::expected<SourceHandle, EngineError> creatable_source_named(const Engine& engine,
                                                                std::string_view name,
                                                                api::RenderedItemKind kind);
// A source that can be written, else `StatusNotWritable`.
std::expected<SourceHandle, EngineError> status_writable_source_named(const Engine& engine,
                                                                      std::string_view name);
// `NoPriority` for a priority other than none where the source holds none.
std::expected<void, EngineError> check_priority_fits(SourceHandle source, std::string_view task,
                                                     api::Priority priority);
// `NoDocuments` for a source without documents.
std::expected<void, EngineError> check_has_documents(SourceHandle source);

// An item a write names in another field: a project, a task it depends on
// or delivers, by its native id in the source written to.
struct NamedItem {
  engine_error::ReferenceField field = engine_error::ReferenceField::project;
  api::ItemKind kind = api::ItemKind::task;
  std::string id;
};

// Asks the source a write goes to for each item the write names there, each
// once, before anything is written: one it does not hold is
// `DanglingReference` (`item` names what is written), and a read that fails
// is that source's failure. Items of other sources are left to the callers.
// Answers each named item's own id (answered.hpp), in the order named.
std::expected<std::vector<std::string>, EngineError> check_named_items_held(
    SourceHandle source, std::string_view item, const std::vector<NamedItem>& named);

EngineError no_such_task_error(const GlobalId& id);
EngineError source_failed_error(SourceHandle source, api::SourceError error);

// ---- Small shared operations ------------------------------------------------------

std::string status_category_word(api::StatusCategory category);

// ASCII letters lower-cased and digits kept, every run of other characters one
// hyphen, none leading or trailing; `fallback` when nothing is left.
std::string kebab_slug(std::string_view text, std::string_view fallback);

// How a write to `destination` names the item: its bare native id within the
// same source (unless that id holds a colon), else its qualified id read as
// a dependency endpoint.
std::expected<api::DependencyEndpoint, std::string> reference_in_destination(
    const GlobalId& id, std::string_view destination, api::ItemKind kind);

// The text of a JSON string; none for anything else.
std::optional<std::string> text_of_value(const std::optional<nlohmann::json>& value);

// The text of the first request rejected as stale that has one.
std::optional<std::string> first_stale_rejection(
    const std::optional<std::vector<api::RequestOutcome>>& outcomes);

// {"origin": [task, comment id], "body": body}.
nlohmann::json comment_origin_value(const api::CommentOrigin& origin, std::string_view body);
// {"id": id, "body": body}.
nlohmann::json comment_id_value(const api::Comment& comment);

// ---- Comment synchronisation ------------------------------------------------------

// What one task's comment synchronisation came to.
struct CommentCounts {
  std::uint64_t added = 0;
  std::uint64_t edited = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unchanged = 0;

  friend bool operator==(const CommentCounts&, const CommentCounts&) = default;
};

// One write at the destination task.
struct CommentSyncWrite {
  // A copied comment whose source comment is gone.
  struct Delete {
    api::Comment comment;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Add {
    api::CommentOrigin origin;
    std::string body;
    friend bool operator==(const Add&, const Add&) = default;
  };
  // A copied comment that no longer reads as its source comment does.
  struct Edit {
    api::NativeId id;
    api::Comment comment;
    api::CommentOrigin origin;
    std::string body;
    friend bool operator==(const Edit&, const Edit&) = default;
  };

  std::variant<Delete, Add, Edit> write;

  friend bool operator==(const CommentSyncWrite&, const CommentSyncWrite&) = default;
};

struct CommentSyncPlan {
  // The deletes in destination order, then the adds and edits in the order
  // the source holds the comments.
  std::vector<CommentSyncWrite> writes;
  CommentCounts counts;
  // The destination's comments as they will stand, as JSON values.
  std::vector<nlohmann::json> preview;
};

// Plans keeping the destination task's copies of the source task's comments
// in step. A comment that came from the destination is never copied back;
// a destination comment without an origin, or copied from another task, is
// never edited or deleted.
CommentSyncPlan plan_comment_sync(const GlobalId& source_task,
                                  const std::optional<GlobalId>& source_origin,
                                  const std::vector<api::Comment>& source_comments,
                                  const std::optional<GlobalId>& destination_task,
                                  const std::vector<api::Comment>& destination_comments);

// ---- Metadata set report ------------------------------------------------------------

// The report of `metadata set`: the key as the item holds it when read back.
struct MetadataSet {
  GlobalId id;
  std::string key;
  // What the source holds under the key as it reads the item back, which
  // need not be the value it was handed.
  nlohmann::json value;
  // Where the item is, when the write's answer says.
  std::optional<api::Location> location;
  // For a task written with `--expect`: what that write came to. Always
  // empty for a project or a document.
  ExpectedWrite expected_write;

  friend bool operator==(const MetadataSet&, const MetadataSet&) = default;
};

// The report of a key written to `target`, taken from the item's metadata
// as the write answered it, without an expected write; `SourceFailed`
// (malformed) when that metadata does not hold the key. A key written
// `null` (`wrote_null`) may be held as `null` or not held at all: a source
// may store no value as no key, and either way the item holds no value
// there, which the report gives as `null`.
std::expected<MetadataSet, EngineError> metadata_set_report(const GlobalId& target,
                                                            std::string_view key,
                                                            const api::Metadata& read_back,
                                                            std::optional<api::Location> location,
                                                            bool wrote_null = false);

platform::json_schema::TypeDef comment_counts_schema();
platform::json_schema::TypeDef metadata_set_schema();

}  // namespace veltrax::core
