/*
 * Lays out one task, project or document as readable text. The three item renderers each gather
 * name and value pairs in display order, pass them with the item's content to render_item_fields,
 * and append the assets block; the task form then adds its comments. Free text from a source goes
 * through the TextStyle on its way in, while the program's own words, such as "none" and
 * "(hosted)", go in as they are. Nothing here prints or keeps state: the finished string goes back
 * to the caller, which writes it.
 */
#include "veltrax/render/item_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::cli::render {

namespace {

// "<source>:<project>" for an item's project, or "none".
std::string project_field(std::string_view id, const std::optional<api::NativeId>& project,
                          const TextStyle& style) {
  if (!project) return "none";
  // The stored project id carries no source, so the item's own id lends it one: item "work:T-12"
  // with project "P3" reads "work:P3". The join comes before the styling, so both halves are
  // treated as one cell.
  return style.cell(fmt::format("{}:{}", source_part(id), *project));
}

// The texts are not styled yet; join_shown does that when the list is put into a field.
std::vector<std::string> ref_texts(const std::vector<api::TaskRef>& refs) {
  std::vector<std::string> texts;
  texts.reserve(refs.size());
  for (const auto& ref : refs) texts.push_back(ref.str());
  return texts;
}

// The string elements of `veltrax.members`, when it is an array holding any.
std::optional<std::vector<std::string>> member_ids(const api::Metadata& metadata) {
  const auto found = metadata.find("veltrax.members");
  // A missing key and a value of the wrong type look the same to the caller, which then shows no
  // members field.
  if (found == metadata.end() || !found->second.is_array()) return std::nullopt;
  std::vector<std::string> members;
  for (const auto& element : found->second) {
    // get<std::string>() throws on any other JSON type, so elements that are not strings are
    // skipped: ["a", 3, "b"] gives a and b.
    if (element.is_string()) members.push_back(element.get<std::string>());
  }
  if (members.empty()) return std::nullopt;
  return members;
}

}  // namespace

std::string_view source_part(std::string_view qualified_id) {
  // Without a colon, find gives npos and the whole text is returned; "a:b:c" gives "a". The view
  // points into the caller's characters and must not outlive them.
  return qualified_id.substr(0, qualified_id.find(':'));
}

std::string render_status_text(const api::Status& status, const TextStyle& style) {
  return fmt::format("{} ({})", contract_enum_word(status.category), style.cell(status.name));
}

std::string render_task_text(std::string_view id, const api::Task& task,
                             const std::optional<std::vector<api::Comment>>& comments,
                             const std::optional<std::vector<api::Asset>>& assets,
                             const TextStyle& style) {
  FieldList fields;
  fields.emplace_back("id", style.cell(id));
  if (task.key) fields.emplace_back("key", style.cell(*task.key));
  fields.emplace_back("title", style.cell(task.title));
  fields.emplace_back("status", render_status_text(task.status, style));
  // An unset priority is left out, whereas a missing project below is still shown, as "none".
  if (task.priority != api::Priority::none) {
    fields.emplace_back("priority", contract_enum_word(task.priority));
  }
  fields.emplace_back("project", project_field(id, task.project, style));
  if (!task.delivers.empty()) {
    fields.emplace_back("delivers", join_shown(ref_texts(task.delivers), ", ", style));
  }
  if (!task.delivered_by.empty()) {
    fields.emplace_back("delivered by", join_shown(ref_texts(task.delivered_by), ", ", style));
  }
  push_common_item_fields(fields, task.labels, task.url, task.location, style);

  std::string out = render_item_fields(fields, task.content, style);
  out += render_assets_text(assets, style);
  // No list and an empty list differ here: the first prints nothing about comments, the second
  // prints "comments: none".
  if (comments) {
    out += '\n';
    if (comments->empty()) {
      out += "comments: none\n";
    } else {
      out += fmt::format("comments: {}\n", comments->size());
      for (const auto& comment : *comments) {
        // Each comment block ends in a line feed, so this one more leaves exactly one blank line
        // before the next.
        out += '\n';
        out += render_comment_text(comment, style);
      }
    }
  }
  return out;
}

std::string render_project_text(std::string_view id, const api::Project& project,
                                const std::optional<std::vector<api::Asset>>& assets,
                                const TextStyle& style) {
  FieldList fields;
  fields.emplace_back("id", style.cell(id));
  fields.emplace_back("title", style.cell(project.title));
  fields.emplace_back("status", render_status_text(project.status, style));
  if (auto members = member_ids(project.metadata)) {
    fields.emplace_back("members", join_shown(*members, ", ", style));
  }
  const auto member_of = project.metadata.find("veltrax.member_of");
  // The type is tested before the get, which would throw on metadata that is not a string.
  if (member_of != project.metadata.end() && member_of->second.is_string()) {
    fields.emplace_back("member of", style.cell(member_of->second.get<std::string>()));
  }
  push_common_item_fields(fields, project.labels, project.url, project.location, style);
  return render_item_fields(fields, project.content, style) + render_assets_text(assets, style);
}

std::string render_document_text(std::string_view id, const api::Document& document,
                                 const std::optional<std::vector<api::Asset>>& assets,
                                 const TextStyle& style) {
  FieldList fields;
  fields.emplace_back("id", style.cell(id));
  fields.emplace_back("title", style.cell(document.title));
  fields.emplace_back("project", project_field(id, document.project, style));
  push_common_item_fields(fields, document.labels, document.url, document.location, style);
  return render_item_fields(fields, document.content, style) + render_assets_text(assets, style);
}

std::string render_assets_text(const std::optional<std::vector<api::Asset>>& assets,
                               const TextStyle& style) {
  // Unlike comments, a missing list and an empty one render the same.
  if (!assets || assets->empty()) return "";
  std::vector<Row> rows;
  rows.reserve(assets->size());
  for (const auto& asset : *assets) {
    rows.push_back({"  " + style.cell(asset.name.text()), contract_enum_word(asset.content_type),
                    style.cell(asset.sha256), asset.path ? style.cell(*asset.path) : "(hosted)"});
  }
  return fmt::format("\nassets: {}\n", assets->size()) + render_table(rows);
}

std::string render_comment_text(const api::Comment& comment, const TextStyle& style) {
  std::vector<Row> rows;
  rows.push_back({"comment:", style.cell(comment.id)});
  if (comment.author) rows.push_back({"author:", style.cell(*comment.author)});
  if (comment.created_at)
    rows.push_back({"created:", platform::format_rfc3339(*comment.created_at)});
  if (comment.updated_at)
    rows.push_back({"updated:", platform::format_rfc3339(*comment.updated_at)});
  if (comment.url) rows.push_back({"url:", style.cell(*comment.url)});
  std::string out = render_table(rows);
  out += '\n';
  const std::string body = style.show(comment.body);
  out += body;
  // The empty test must come first, since back() on an empty string is undefined. A body "ok"
  // gains a line feed, "ok\n" stays as it is, and an empty body becomes a single line feed.
  if (body.empty() || body.back() != '\n') out += '\n';
  return out;
}

std::string render_comment_list_text(const std::vector<api::Comment>& comments,
                                     const TextStyle& style) {
  if (comments.empty()) return "no comments\n";
  std::string out;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    // The separator goes before each block but the first, so the list does not end in a blank
    // line.
    if (i > 0) out += '\n';
    out += render_comment_text(comments[i], style);
  }
  return out;
}

}  // namespace veltrax::cli::render
