#include "veltrax/render/write_reports.hpp"

#include <fmt/format.h>

#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax/render/item_text.hpp"

namespace veltrax::core {

void write_json(platform::JsonWriter& w, const CommentList& list) {
  w.begin_object();
  w.member("comments", list.comments);
  if (list.cache) w.member("cache", *list.cache);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CommentWritten& report) {
  const api::Comment& comment = report.comment;
  w.begin_object();
  w.member("id", comment.id);
  w.member("author", comment.author);
  w.member("created_at", comment.created_at);
  w.member("updated_at", comment.updated_at);
  w.member("body", comment.body);
  w.member("url", comment.url);
  if (comment.origin) w.member("origin", *comment.origin);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const DeletedComment& report) {
  w.begin_object();
  w.member("deleted", report.deleted);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const MetadataSet& report) {
  w.begin_object();
  w.member("id", report.id);
  w.member("key", report.key);
  w.member("value", report.value);
  if (report.location) w.member("location", *report.location);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskPrioritySet& report) {
  w.begin_object();
  w.member("id", report.id);
  w.member("priority", report.priority);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskContentSet& report) {
  w.begin_object();
  w.member("id", report.id);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

}  // namespace veltrax::core

namespace veltrax::cli::render {
namespace {

std::string fallback_line(const core::ExpectedWrite& write, const TextStyle& style) {
  if (!write.fallback) return "";
  return fmt::format("read first: {}\n", style.show(write.fallback->reason));
}

// The report as JSON or through its text form, then printed.
template <class Report, class Text>
Printed print_report(const Console& console, OutputFormat format, const Report& report, Text text,
                     std::string_view subject) {
  if (format == OutputFormat::Json) {
    return print_rendered_json(console, render_report_json(report), subject);
  }
  return print_rendered(console, text(report, console.out_style()), subject);
}

}  // namespace

std::string render_comment_written_text(const core::CommentWritten& report,
                                        const TextStyle& style) {
  return render_comment_text(report.comment, style) + fallback_line(report.expected_write, style);
}

std::string render_comment_deletion_text(const core::DeletedComment& report,
                                         const TextStyle& style) {
  return fmt::format("deleted comment {}\n", style.show(report.deleted)) +
         fallback_line(report.expected_write, style);
}

std::string render_metadata_set_text(const core::MetadataSet& report, const TextStyle& style) {
  std::vector<Row> rows = {{"id:", style.show(report.id.to_string())},
                           {"key:", style.show(report.key)},
                           {"value:", style.show(platform::to_compact(report.value))}};
  if (report.location) rows.push_back({"location:", render_location_text(*report.location, style)});
  return render_table(rows);
}

std::string render_priority_set_text(const core::TaskPrioritySet& report, const TextStyle& style) {
  return render_table({{"id:", style.show(report.id.to_string())},
                       {"priority:", contract_enum_word(report.priority)}});
}

std::string render_content_set_text(const core::TaskContentSet& report, const TextStyle& style) {
  return render_table({{"id:", style.show(report.id.to_string())}});
}

Printed print_comment_list(const Console& console, OutputFormat format,
                           const core::CommentList& list, std::string_view subject) {
  const auto text = [](const core::CommentList& l, const TextStyle& style) {
    return render_comment_list_text(l.comments, style);
  };
  return print_report(console, format, list, text, subject);
}

Printed print_comment_report(const Console& console, OutputFormat format,
                             const core::CommentWritten& report, std::string_view subject) {
  return print_report(console, format, report, render_comment_written_text, subject);
}

Printed print_comment_deletion(const Console& console, OutputFormat format,
                               const core::DeletedComment& report, std::string_view subject) {
  return print_report(console, format, report, render_comment_deletion_text, subject);
}

Printed print_metadata_report(const Console& console, OutputFormat format,
                              const core::MetadataSet& report, std::string_view subject) {
  return print_report(console, format, report, render_metadata_set_text, subject);
}

Printed print_priority_report(const Console& console, OutputFormat format,
                              const core::TaskPrioritySet& report, std::string_view subject) {
  return print_report(console, format, report, render_priority_set_text, subject);
}

Printed print_content_report(const Console& console, OutputFormat format,
                             const core::TaskContentSet& report, std::string_view subject) {
  return print_report(console, format, report, render_content_set_text, subject);
}

}  // namespace veltrax::cli::render
