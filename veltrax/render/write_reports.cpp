#include "veltrax/render/write_reports.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

void write_json(platform::JsonWriter& w, const TaskStatusSet& report) {
  w.begin_object();
  w.member("id", report.id);
  w.member("status", report.status);
  w.member("delivered", report.delivered);
  write_expected_write_members(w, report.expected_write);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskUpdated& report) {
  w.begin_object();
  w.member("id", report.id);
  w.member("task", report.task);
  w.key("written");
  w.begin_array();
  for (const api::UpdatedField field : report.written) w.string(api::word(field));
  w.end_array();
  w.member("delivered", report.delivered);
  if (report.spent) w.member("spent", *report.spent);
  if (report.expected_write.result) w.member("result", *report.expected_write.result);
  if (report.expected_write.fallback) w.member("fallback", *report.expected_write.fallback);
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

// The first line of a message, without its line ending.
std::string_view first_line(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  if (message.ends_with('\r')) message.remove_suffix(1);
  return message;
}

struct OutcomeText {
  const TextStyle& style;

  std::string operator()(const core::DeliveryOutcome::Written& o) const {
    return fmt::format("written from {} to {}", contract_enum_word(o.from),
                       contract_enum_word(o.to));
  }
  std::string operator()(const core::DeliveryOutcome::Unchanged& o) const {
    return "unchanged at " + contract_enum_word(o.from);
  }
  std::string operator()(const core::DeliveryOutcome::Left& o) const {
    return "left at " + contract_enum_word(o.from);
  }
  std::string operator()(const core::DeliveryOutcome::Failed& o) const {
    const std::string at = o.from ? " at " + contract_enum_word(*o.from) : "";
    return fmt::format("failed{}: {}", at, style.cell(first_line(o.failure.message)));
  }
};

std::string status_text(const api::Status& status, const TextStyle& style) {
  return fmt::format("{} ({})", contract_enum_word(status.category), style.cell(status.name));
}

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

std::string render_delivered_lines(const std::vector<core::Delivered>& delivered,
                                   const TextStyle& style) {
  std::string lines;
  for (const core::Delivered& entry : delivered) {
    lines += fmt::format("delivered {} by {}: {}", style.cell(entry.ticket.to_string()),
                         style.cell(entry.deliverer.to_string()),
                         std::visit(OutcomeText{style}, entry.outcome.value));
    if (!entry.pruned.empty()) {
      std::vector<std::string> pruned;
      for (const auto& id : entry.pruned) pruned.push_back(id.to_string());
      lines += "; pruned " + join_shown(pruned, ", ", style);
    }
    lines += '\n';
  }
  return lines;
}

std::string render_status_set_text(const core::TaskStatusSet& report, const TextStyle& style) {
  std::string text = render_table(
      {{"id:", style.cell(report.id.to_string())}, {"status:", status_text(report.status, style)}});
  if (report.delivered.empty()) return text + "delivered: none\n";
  return text + render_delivered_lines(report.delivered, style);
}

std::string render_task_updated_text(const core::TaskUpdated& report, const TextStyle& style) {
  std::string written = "nothing: every field named already held that value";
  if (!report.written.empty()) {
    written.clear();
    for (const api::UpdatedField field : report.written) {
      if (!written.empty()) written += ", ";
      written += api::word(field);
    }
  }
  return render_table({{"id:", style.cell(report.id.to_string())},
                       {"written:", written},
                       {"status:", status_text(report.task.status, style)}}) +
         render_delivered_lines(report.delivered, style);
}

std::string render_priority_set_text(const core::TaskPrioritySet& report, const TextStyle& style) {
  return render_table({{"id:", style.show(report.id.to_string())},
                       {"priority:", contract_enum_word(report.priority)}});
}

std::string render_content_set_text(const core::TaskContentSet& report, const TextStyle& style) {
  return render_table({{"id:", style.show(report.id.to_string())}});
}

std::string render_items_deleted_text(const core::ItemsDeleted& report, const TextStyle& style) {
  std::string text;
  for (const core::DeletionCandidate& item : report.items) {
    text +=
        fmt::format("{} {} {}: {}\n", report.dry_run ? "would delete" : "deleted",
                    api::word(item.kind), style.show(item.id.to_string()), style.show(item.title));
    for (const core::Holder& holder : item.held_by) {
      text += fmt::format("  held by {} ({})\n", style.show(holder.id.to_string()),
                          core::word(holder.hold));
    }
    if (item.more_held_by) text += "  held by more\n";
  }
  return text;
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

Printed print_status_report(const Console& console, OutputFormat format,
                            const core::TaskStatusSet& report, std::string_view subject) {
  return print_report(console, format, report, render_status_set_text, subject);
}

Printed print_update_report(const Console& console, OutputFormat format,
                            const core::TaskUpdated& report, std::string_view subject) {
  return print_report(console, format, report, render_task_updated_text, subject);
}

namespace {

// The destination cell, action word and the optional last cell of a row.
struct CopyCells {
  const TextStyle& style;
  std::vector<std::string>& row;
  std::optional<std::string>& last;

  static std::string counts(const std::optional<core::CommentCounts>& c) {
    return fmt::format("comments: {} added, {} edited, {} deleted, {} unchanged", c->added,
                       c->edited, c->deleted, c->unchanged);
  }
  void operator()(const core::CopyAction::Created& a) {
    row.push_back(a.destination ? style.cell(a.destination->to_string()) : "-");
    row.push_back("created");
    if (a.comments) last = counts(a.comments);
  }
  void operator()(const core::CopyAction::Updated& a) {
    row.push_back(style.cell(a.destination.to_string()));
    row.push_back("updated");
    if (a.comments) last = counts(a.comments);
  }
  void operator()(const core::CopyAction::Unchanged& a) {
    row.push_back(style.cell(a.destination.to_string()));
    row.push_back(a.skipped ? "unchanged (skipped)" : "unchanged");
    if (a.comments) last = counts(a.comments);
  }
  void operator()(const core::CopyAction::Orphaned& a) {
    row.push_back(style.cell(a.destination.to_string()));
    row.push_back("orphaned");
  }
  void operator()(const core::CopyAction::Failed& a) {
    row.push_back("-");
    row.push_back("failed");
    last = style.cell(first_line(a.error.message));
  }
};

}  // namespace

std::string render_copy_report(const core::CopyReport& report, const TextStyle& style) {
  std::vector<Row> rows;
  for (const core::CopyOutcome& outcome : report.items) {
    Row row{style.cell(outcome.source.to_string())};
    std::optional<std::string> last;
    std::visit(CopyCells{style, row, last}, outcome.action.value);
    if (outcome.placed) {
      row.push_back(
          outcome.placed->route
              ? fmt::format("in {} by route {}", style.cell(outcome.placed->destination),
                            *outcome.placed->route)
              : fmt::format("in {} by no route", style.cell(outcome.placed->destination)));
    }
    if (last) row.push_back(std::move(*last));
    rows.push_back(std::move(row));
  }
  std::string text = render_table(rows);
  if (report.delivers_rewritten != 0) {
    text += fmt::format("delivers: {} rewritten\n", report.delivers_rewritten);
  }
  text += fmt::format("references: {} rewritten, {} unresolved ({} ambiguous)\n",
                      report.references_rewritten, report.references_unresolved,
                      report.references_ambiguous);
  text += render_delivered_lines(report.delivered, style);
  if (report.spent) {
    std::vector<std::string> budgets;
    for (const core::BudgetSpent& budget : report.spent->budgets) {
      budgets.push_back(fmt::format("{} {} {}{}", style.cell(budget.budget), budget.amount,
                                    style.cell(budget.unit),
                                    budget.lower_bound ? " at least" : ""));
    }
    text +=
        fmt::format("spent: {} requests; {}\n", report.spent->requests, fmt::join(budgets, ", "));
  }
  return text;
}

Printed print_copy_report(const Console& console, OutputFormat format,
                          const core::CopyReport& report, std::string_view subject, bool dry_run) {
  // A dry run's rows read as a real copy's (`created`, `updated`): the
  // mark says that none of it was written, as a dry render's does.
  const auto text = [dry_run](const core::CopyReport& copied, const TextStyle& style) {
    return render_copy_report(copied, style) + (dry_run ? "dry run: nothing written\n" : "");
  };
  return print_report(console, format, report, text, subject);
}

ExitCode write_trailer(const Console& console, const std::vector<core::Delivered>& delivered) {
  bool failed = false;
  for (const core::Delivered& entry : delivered) {
    const auto* outcome = std::get_if<core::DeliveryOutcome::Failed>(&entry.outcome.value);
    if (outcome == nullptr) continue;
    failed = true;
    console.error_line(fmt::format("task {} could not be kept in step with {}: {}",
                                   entry.ticket.to_string(), entry.deliverer.to_string(),
                                   outcome->failure.message));
  }
  if (!failed) return 0;
  console.error_line(
      "next: the write itself landed; fix what each task above names, then run the same command "
      "again — every write of the task re-evaluates what it delivers.");
  return 4;
}

Printed print_priority_report(const Console& console, OutputFormat format,
                              const core::TaskPrioritySet& report, std::string_view subject) {
  return print_report(console, format, report, render_priority_set_text, subject);
}

Printed print_content_report(const Console& console, OutputFormat format,
                             const core::TaskContentSet& report, std::string_view subject) {
  return print_report(console, format, report, render_content_set_text, subject);
}

Printed print_items_deleted(const Console& console, OutputFormat format,
                            const core::ItemsDeleted& report, std::string_view subject) {
  return print_report(console, format, report, render_items_deleted_text, subject);
}

}  // namespace veltrax::cli::render
