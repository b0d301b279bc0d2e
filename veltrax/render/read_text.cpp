/*
 * Turns pages of items, dependency edges, search hits, query plans and source listings into text.
 * The table functions share one path: one row per item, cells filled with styled source text or
 * fixed words, and render_table to lay them out. The render_rows overloads choose the table
 * function by item type, which lets print_list_with_trailers stay one template for all of them.
 * Plans and capability summaries are put together as plain lines instead.
 */
#include "veltrax/render/read_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "veltrax/render/item_text.hpp"

namespace veltrax::cli::render {

namespace {

std::string shown_id(const core::GlobalId& id, const TextStyle& style) {
  return style.cell(id.to_string());
}

// "delivers a, b; delivered by c", the parts that apply; "" for neither.
std::string delivery_note(const api::Task& task, const TextStyle& style) {
  // The refs become strings first because join_shown takes strings and applies the style itself.
  const auto joined = [&](const std::vector<api::TaskRef>& refs) {
    std::vector<std::string> texts;
    texts.reserve(refs.size());
    for (const auto& ref : refs) texts.push_back(ref.str());
    return join_shown(texts, ", ", style);
  };
  std::string note;
  if (!task.delivers.empty()) note = "delivers " + joined(task.delivers);
  if (!task.delivered_by.empty()) {
    // The separator is added only when there is a first part, so a task that is merely delivered
    // by c reads "delivered by c" with no leading semicolon.
    if (!note.empty()) note += "; ";
    note += "delivered by " + joined(task.delivered_by);
  }
  return note;
}

// Kind and id share one cell, which keeps an edge row at three cells.
std::string endpoint_cell(const core::QualifiedEndpoint& endpoint, const TextStyle& style) {
  return fmt::format("{} {}", contract_enum_word(endpoint.kind), shown_id(endpoint.id, style));
}

}  // namespace

// Gives predicates the same call as the other enums, so render_plan_text names them the way the
// rest of the text names its words.
std::string contract_enum_word(core::Predicate value) {
  return std::string(core::word(value));
}

std::string render_task_rows(const std::vector<core::Qualified<api::Task>>& items,
                             const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  // The binding goes by position, not by name: Qualified must keep its id first and its item
  // second. The other loops of this form depend on that too.
  for (const auto& [id, task] : items) {
    Row row{shown_id(id, style), contract_enum_word(task.status.category), style.cell(task.title)};
    // The note is a fourth cell that rows without deliveries lack, so rows of one table can differ
    // in length.
    if (auto note = delivery_note(task, style); !note.empty()) row.push_back(std::move(note));
    rows.push_back(std::move(row));
  }
  return render_table(rows);
}

std::string render_project_rows(const std::vector<core::Qualified<api::Project>>& items,
                                const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& [id, project] : items) {
    // The list shows the status category alone; the source's own status name appears in the show
    // text.
    rows.push_back({shown_id(id, style), contract_enum_word(project.status.category),
                    style.cell(project.title)});
  }
  return render_table(rows);
}

std::string render_document_rows(const std::vector<core::Qualified<api::Document>>& items,
                                 const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& [id, document] : items) {
    rows.push_back({shown_id(id, style),
                    document.location ? render_location_text(*document.location, style) : "-",
                    style.cell(document.title)});
  }
  return render_table(rows);
}

std::string render_label_rows(const std::vector<core::Qualified<api::Label>>& items,
                              const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& [id, label] : items)
    rows.push_back({shown_id(id, style), style.cell(label.name)});
  return render_table(rows);
}

// The relation in words that read true from left to right: an edge's `from`
// depends on its `to`, which the kind word `blocks` alone would read backwards.
// The JSON form keeps the kind word.
std::string_view edge_relation_words(api::DependencyKind kind) {
  // Any kind other than `blocks` reads "related to", so a kind added later would get those words
  // without a compile error. An edge from A to B of kind `blocks` reads "A depends on B".
  return kind == api::DependencyKind::blocks ? "depends on" : "related to";
}

std::string render_edge_rows(const std::vector<core::QualifiedEdge>& items,
                             const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& edge : items) {
    // The order from, relation, to is what makes the words true; swapping the endpoints would
    // reverse the meaning.
    rows.push_back({endpoint_cell(edge.from, style), std::string(edge_relation_words(edge.kind)),
                    endpoint_cell(edge.to, style)});
  }
  return render_table(rows);
}

std::string render_search_rows(const std::vector<core::SearchHit>& items, const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& hit : items) {
    const bool is_task = hit.kind() == core::SearchHit::Kind::task;
    // The written return type makes the visit hand back a reference into the hit, where plain
    // deduction would copy the title. Each alternative of the variant must have a string at
    // item.title, or this does not compile.
    const std::string& title = std::visit(
        [](const auto& qualified) -> const std::string& { return qualified.item.title; }, hit.hit);
    // There are two words for the kind: a hit that is not a task is shown as a project.
    rows.push_back({is_task ? "task" : "project", shown_id(hit.id(), style), style.cell(title)});
  }
  return render_table(rows);
}

// These overloads only forward; print_list_with_trailers picks among them by the type of the
// response's items.
std::string render_rows(const std::vector<core::Qualified<api::Task>>& items,
                        const TextStyle& style) {
  return render_task_rows(items, style);
}
std::string render_rows(const std::vector<core::Qualified<api::Project>>& items,
                        const TextStyle& style) {
  return render_project_rows(items, style);
}
std::string render_rows(const std::vector<core::Qualified<api::Document>>& items,
                        const TextStyle& style) {
  return render_document_rows(items, style);
}
std::string render_rows(const std::vector<core::Qualified<api::Label>>& items,
                        const TextStyle& style) {
  return render_label_rows(items, style);
}
std::string render_rows(const std::vector<core::QualifiedEdge>& items, const TextStyle& style) {
  return render_edge_rows(items, style);
}
std::string render_rows(const std::vector<core::SearchHit>& items, const TextStyle& style) {
  return render_search_rows(items, style);
}

std::string render_plan_text(const core::QueryPlan& plan, const TextStyle& style) {
  std::string out = "plan:\n";
  // Says outright that no source was asked, so the heading does not stand alone.
  if (plan.per_source.empty()) return out + "  (no source was addressed)\n";
  for (const auto& source : plan.per_source) {
    out += fmt::format("  {} ({})  {} page(s)\n", style.cell(source.source),
                       style.cell(source.kind), source.pages_fetched);
    // Pointers avoid copying the lists, and the order here is the order printed.
    const std::pair<const char*, const std::vector<core::Predicate>*> lists[] = {
        {"pushed down", &source.pushed_down},
        {"applied locally", &source.applied_locally},
        {"emulated", &source.emulated},
        {"unavailable", &source.unavailable},
    };
    for (const auto& [label, predicates] : lists) {
      // A list without predicates gets no line, so a source with nothing to report shows just its
      // name, kind and page count.
      if (predicates->empty()) continue;
      std::string words;
      for (const auto predicate : *predicates) {
        if (!words.empty()) words += ", ";
        words += contract_enum_word(predicate);
      }
      out += fmt::format("    {}: {}\n", label, words);
    }
  }
  return out;
}

std::string render_capabilities_summary(const api::Capabilities& capabilities) {
  const std::pair<const char*, api::Support> listed[] = {
      {"label", capabilities.filter_by_label},     {"status", capabilities.filter_by_status},
      {"search-title", capabilities.search_title}, {"search-content", capabilities.search_content},
      {"project", capabilities.projects},          {"orphan-tasks", capabilities.orphan_tasks},
  };
  std::string native;
  for (const auto& [name, support] : listed) {
    // Other levels of support are left out, not marked: with label and project native, the text
    // begins "native: label, project". The two dependency entries below show their level whatever
    // it is.
    if (support != api::Support::native) continue;
    if (!native.empty()) native += ", ";
    native += name;
  }
  // Keeps the summary readable when nothing in the list is native.
  if (native.empty()) native = "none";
  return fmt::format("native: {}; deps: task {}, project {}; page <= {}", native,
                     contract_enum_word(capabilities.task_dependencies),
                     contract_enum_word(capabilities.project_dependencies),
                     capabilities.max_page_size);
}

std::string render_source_rows(const std::vector<core::SourceListing>& listings,
                               const TextStyle& style) {
  std::vector<Row> rows;
  rows.reserve(listings.size());
  for (const auto& listing : listings) {
    std::string state;
    if (const auto* available = std::get_if<core::SourceListing::Available>(&listing.state)) {
      state = render_capabilities_summary(available->capabilities);
    } else {
      // get throws if the state is neither of the two, so a further alternative needs its own
      // branch before this one.
      const auto& unavailable = std::get<core::SourceListing::Unavailable>(listing.state);
      // The error text comes from outside and is styled; the summary above consists of fixed words
      // and a number, so it is not.
      state = "unavailable — " + style.cell(unavailable.error.display());
    }
    rows.push_back({style.cell(listing.source), style.cell(listing.kind), std::move(state)});
  }
  return render_table(rows);
}

}  // namespace veltrax::cli::render
