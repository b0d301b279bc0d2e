// The forms of the single-item write reports (comment list, comment written
// and deleted, metadata set, status set, priority set, content set, task
// update): each report's JSON object, its text form, and the printer that
// writes the one document of the verb; and the trailer that follows a
// write whose delivered tasks could not all be kept in step.
//
// A write report ends with the expected-write group (`result`, `fallback`,
// `spent`), each member left out when absent; the text forms show none of
// it, except a comment write's fallback reason ("read first: ...").
#pragma once

#include "veltrax-core/engine/copy/report.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_write.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/engine/comment_verbs.hpp"
#include "veltrax-core/engine/deletion.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/update.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax/render/output.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::core {

// {`comments`, then `cache` when present}.
void write_json(platform::JsonWriter& w, const CommentList& list);
// The comment's members flattened (`id`, `author`, `created_at`,
// `updated_at`, `body`, `url` always, nulls written; `origin` only when the
// comment has one), then the expected-write group.
void write_json(platform::JsonWriter& w, const CommentWritten& report);
// {`deleted`, then the expected-write group}.
void write_json(platform::JsonWriter& w, const DeletedComment& report);
// {`id`, `key`, `value`, `location` when present, then the expected-write
// group}.
void write_json(platform::JsonWriter& w, const MetadataSet& report);
// {`id`, `status`, `delivered` (always, an array), then the expected-write
// group}.
void write_json(platform::JsonWriter& w, const TaskStatusSet& report);
// {`id`, `task`, `written` (field words in their fixed order), `delivered`,
// then `spent`, `result` and `fallback`, each only when present}.
void write_json(platform::JsonWriter& w, const TaskUpdated& report);
// {`id`, `priority`, then the expected-write group}.
void write_json(platform::JsonWriter& w, const TaskPrioritySet& report);
// {`id`, then the expected-write group}.
void write_json(platform::JsonWriter& w, const TaskContentSet& report);

}  // namespace veltrax::core

namespace veltrax::cli::render {

// The comment block, then "read first: <reason>" when the write read first.
std::string render_comment_written_text(const core::CommentWritten& report, const TextStyle& style);
// "deleted comment <id>", then the same fallback line.
std::string render_comment_deletion_text(const core::DeletedComment& report,
                                         const TextStyle& style);
// Rows "id:", "key:", "value:" (compact JSON) and "location:" when present.
std::string render_metadata_set_text(const core::MetadataSet& report, const TextStyle& style);
// One line per entry: "delivered <ticket> by <deliverer>: <outcome>", then
// "; pruned <ids>" when it pruned any. A failure shows its message's first
// line.
std::string render_delivered_lines(const std::vector<core::Delivered>& delivered,
                                   const TextStyle& style);
// Rows "id:" and "status:" ("<category> (<name>)"), then the delivered lines,
// or "delivered: none".
std::string render_status_set_text(const core::TaskStatusSet& report, const TextStyle& style);
// Rows "id:", "written:" and "status:", then the delivered lines, if any.
std::string render_task_updated_text(const core::TaskUpdated& report, const TextStyle& style);
// Rows "id:" and "priority:".
std::string render_priority_set_text(const core::TaskPrioritySet& report, const TextStyle& style);
// The row "id:".
std::string render_content_set_text(const core::TaskContentSet& report, const TextStyle& style);

// One line per item, "deleted <kind> <id>: <title>" ("would delete" under
// --dry-run), each followed by "  held by <id> (<hold>)" lines for the
// holders a --force overrode, and "  held by more" when they were more.
std::string render_items_deleted_text(const core::ItemsDeleted& report, const TextStyle& style);

// Each prints the report's one document in the configured form; a failure
// to write it has kind `write` and names the subject the verb gives ("the
// comments", "the comment", "the deletion", "the metadata key", "the
// priority", "the content").
using Printed = std::expected<void, core::Failure>;
Printed print_comment_list(const Console& console, OutputFormat format,
                           const core::CommentList& list, std::string_view subject);
Printed print_comment_report(const Console& console, OutputFormat format,
                             const core::CommentWritten& report, std::string_view subject);
Printed print_comment_deletion(const Console& console, OutputFormat format,
                               const core::DeletedComment& report, std::string_view subject);
Printed print_metadata_report(const Console& console, OutputFormat format,
                              const core::MetadataSet& report, std::string_view subject);
Printed print_status_report(const Console& console, OutputFormat format,
                            const core::TaskStatusSet& report, std::string_view subject);
Printed print_update_report(const Console& console, OutputFormat format,
                            const core::TaskUpdated& report, std::string_view subject);
Printed print_priority_report(const Console& console, OutputFormat format,
                              const core::TaskPrioritySet& report, std::string_view subject);
Printed print_items_deleted(const Console& console, OutputFormat format,
                            const core::ItemsDeleted& report, std::string_view subject);
Printed print_content_report(const Console& console, OutputFormat format,
                             const core::TaskContentSet& report, std::string_view subject);

// The copy report: one row per outcome, then the delivers, references,
// delivered and spent lines; the text of a dry run ends saying it wrote
// nothing.
std::string render_copy_report(const core::CopyReport& report, const TextStyle& style);
Printed print_copy_report(const Console& console, OutputFormat format,
                          const core::CopyReport& report, std::string_view subject,
                          bool dry_run = false);

// After the report of a write that delivers: one standard-error line per
// delivered task that could not be kept in step, in report order, then the
// next-step line, and exit code 4; nothing and 0 when there was none.
ExitCode write_trailer(const Console& console, const std::vector<core::Delivered>& delivered);

}  // namespace veltrax::cli::render
