/*
 * Turns an item about to be written into the full text of its Markdown file. The item_view
 * overloads flatten a task, project or document write into one ItemView; render_item_file copies
 * into a WrittenFrontMatter the fields that the item's kind may carry, and write_front_matter
 * makes YAML of that record. The body comes after the front matter, and a task's body is checked
 * so that its content does not read back as comments. No file is touched and no state is kept
 * between calls; the first step that fails ends the rendering with its error and no partial text.
 */
#include "veltrax-local-md/render.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/yaml.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"

namespace veltrax::local_md {

namespace {

using platform::YamlNode;

// Builds string nodes, so a text such as `true` or `12` reaches the YAML writer as a string and
// not as a boolean or a number.
YamlNode yaml_strings(const std::vector<std::string>& texts) {
  std::vector<YamlNode> items;
  items.reserve(texts.size());
  for (const auto& text : texts) items.push_back(YamlNode::string(text));
  return YamlNode::sequence(std::move(items));
}

std::vector<std::string> ref_texts(const std::vector<api::TaskRef>& refs) {
  std::vector<std::string> texts;
  texts.reserve(refs.size());
  for (const auto& ref : refs) texts.push_back(ref.str());
  return texts;
}

// The fields every kind shares.
ItemView shared_view(ItemKind kind, const api::NativeId& id, const std::string& title,
                     const std::vector<api::Label>& labels, const api::Metadata& metadata,
                     const std::vector<api::Repository>& repositories,
                     const std::optional<std::string>& content,
                     api::Classification classification) {
  // Fields not set here keep ItemView's defaults (no status, priority `none`, empty lists,
  // `keep_id` false), and render_item_file writes no key for them. Each item_view overload then
  // fills in what its kind adds.
  ItemView view;
  view.kind = kind;
  view.id = id;
  view.title = title;
  view.labels = labels;
  view.metadata = metadata;
  view.repositories = repositories;
  view.content = content;
  view.classification = classification;
  return view;
}

}  // namespace

std::expected<std::string, std::string> write_front_matter(const WrittenFrontMatter& front) {
  std::vector<YamlNode::Entry> entries;
  const auto add = [&](std::string_view key, YamlNode value) {
    entries.emplace_back(YamlNode::string(std::string(key)), std::move(value));
  };
  add("title", YamlNode::string(front.title));
  // The test is on the optional, not on the text, so a status that is present but empty is still
  // written. The same holds for `priority` and `project`.
  if (front.status) add("status", YamlNode::string(*front.status));
  if (front.priority) add("priority", YamlNode::string(*front.priority));
  if (!front.labels.empty()) {
    std::vector<YamlNode> labels;
    for (const auto& label : front.labels) {
      std::vector<YamlNode::Entry> fields{{YamlNode::string("id"), YamlNode::string(label.id)},
                                          {YamlNode::string("name"), YamlNode::string(label.name)}};
      // `id` and `name` are written even when empty; only the colour may be missing from a label's
      // mapping.
      if (label.color)
        fields.emplace_back(YamlNode::string("color"), YamlNode::string(*label.color));
      labels.push_back(YamlNode::mapping(std::move(fields)));
    }
    add("labels", YamlNode::sequence(std::move(labels)));
  }
  if (front.project) add("project", YamlNode::string(*front.project));
  if (!front.depends_on.empty()) {
    std::vector<YamlNode> dependencies;
    for (const auto& entry : front.depends_on) dependencies.push_back(api::to_yaml(entry));
    add("depends_on", YamlNode::sequence(std::move(dependencies)));
  }
  if (!front.metadata.empty()) {
    std::vector<YamlNode::Entry> metadata;
    // Entries follow the mapping's own iteration order. A key whose value is JSON null still gets
    // its entry, since only an empty mapping leaves `metadata` out.
    for (const auto& [key, value] : front.metadata) {
      metadata.emplace_back(YamlNode::string(key), platform::yaml_from_json(value));
    }
    add("metadata", YamlNode::mapping(std::move(metadata)));
  }
  if (!front.repositories.empty()) add("repositories", yaml_strings(front.repositories));
  if (front.classification == api::Classification::private_) {
    add("classification", YamlNode::string("private"));
  }
  if (!front.delivers.empty()) add("delivers", yaml_strings(front.delivers));
  if (!front.delivered_by.empty()) add("delivered_by", yaml_strings(front.delivered_by));
  return platform::emit_yaml(YamlNode::mapping(std::move(entries)));
}

std::string render_dependencies_json(const std::vector<api::WrittenDependency>& entries) {
  std::string out = "[";
  for (const auto& entry : entries) {
    // Before the first entry `out` is just "[", of size 1, so no comma is added; before each later
    // entry it is longer. No entries give "[]", two give "[{...},{...}]".
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    platform::append_json_string(out, entry.id);
    out += ",\"kind\":";
    platform::append_json_string(out, api::word(entry.kind));
    out += ",\"item\":";
    platform::append_json_string(out, api::word(entry.item));
    out += '}';
  }
  return out + "]";
}

ItemView item_view(const api::TaskWrite& write) {
  const api::Task& task = write.item;
  ItemView view = shared_view(ItemKind::task, task.id, task.title, task.labels, task.metadata,
                              task.repositories, task.content, task.classification);
  view.status = task.status;
  view.priority = task.priority;
  view.project = task.project;
  // The edges and `keep_id` come from the write itself, not from the item inside it.
  view.depends_on = write.depends_on;
  view.delivers = task.delivers;
  view.delivered_by = task.delivered_by;
  view.keep_id = write.keep_id;
  return view;
}

ItemView item_view(const api::ProjectWrite& write) {
  const api::Project& project = write.item;
  ItemView view =
      shared_view(ItemKind::project, project.id, project.title, project.labels, project.metadata,
                  project.repositories, project.content, project.classification);
  view.status = project.status;
  view.depends_on = write.depends_on;
  view.keep_id = write.keep_id;
  return view;
}

// Status and dependencies are left at their defaults here, and render_item_file tests the kind as
// well before writing either.
ItemView item_view(const api::DocumentWrite& write) {
  const api::Document& document = write.item;
  ItemView view = shared_view(ItemKind::document, document.id, document.title, document.labels,
                              document.metadata, document.repositories, document.content,
                              document.classification);
  view.project = document.project;
  view.keep_id = write.keep_id;
  return view;
}

FileResult<std::string> render_item_file(const StatusMapping& status_words, const ItemView& item,
                                         const std::optional<nlohmann::json>& answers) {
  const bool is_document = item.kind == ItemKind::document;
  WrittenFrontMatter front;
  front.title = item.title;
  // The kind is tested as well as the value, so a document's view that does hold a status still
  // writes none.
  if (!is_document && item.status) {
    auto word = written_status_word(status_words, *item.status);
    if (!word) return std::unexpected(std::move(word).error());
    front.status = std::move(*word);
  }
  // Priority `none` is written by leaving the key out, which is also how set_priority_in_place
  // stores it.
  if (item.kind == ItemKind::task && item.priority != api::Priority::none) {
    front.priority = std::string(api::word(item.priority));
  }
  for (const auto& label : item.labels) front.labels.push_back({label.id, label.name, label.color});
  // A project has no project of its own, so one set in its view is ignored.
  if (item.kind != ItemKind::project) front.project = item.project;
  if (!is_document) front.depends_on = api::written_dependencies(item.depends_on);
  front.metadata = item.metadata;
  for (const auto& repository : item.repositories) front.repositories.push_back(repository.str());
  front.classification = item.classification;
  if (item.kind == ItemKind::task) {
    front.delivers = ref_texts(item.delivers);
    front.delivered_by = ref_texts(item.delivered_by);
  }

  auto yaml = write_front_matter(front);
  if (!yaml) {
    // The YAML writer's refusal does not know which item it was for, so the id is added here.
    return malformed(fmt::format("cannot render front matter for {}: {}", item.id, yaml.error()));
  }
  // The format string below puts its own line break before the closing fence. Without this step
  // "title: A\n" would give an empty line between the title and `---`.
  if (yaml->ends_with('\n')) yaml->pop_back();

  std::string body;
  if (answers) {
    // The answers are rendered before the content, so a refusal of the answers is returned before
    // any content check runs.
    auto block = render_template_answers(*answers);
    if (!block) return std::unexpected(std::move(block.error()));
    body = render_body(item.content, true) + *block;
  } else {
    body = render_body(item.content, false);
    // Tested only without answers: with them, the answers block follows the content, so the
    // content is no longer what ends the file. Projects and documents are not tested, as only
    // tasks have comments.
    if (item.kind == ItemKind::task && comments_section_start(body)) {
      return refused(fmt::format(
          "cannot represent the field `content` of {}: it ends in a `{}` section of comment "
          "blocks, which this source reads as the task's comments rather than its content; next: "
          "change that heading in the content being copied",
          item.id, kCommentsHeading));
    }
  }
  // Runs on the finished body of a task, with or without an answers block. It comes after the
  // check above, so a content that fails both is refused with the message about its closing
  // section.
  if (item.kind == ItemKind::task && body_part_holds_comments(body)) {
    return refused(fmt::format(
        "cannot represent the field `content` of {}: {}; next: change that heading or that marker "
        "line in the content",
        item.id, kContentHoldsCommentsReason));
  }
  // Nothing is added after the body, so the file ends exactly as render_body or the answers block
  // left it.
  return fmt::format("---\n{}\n---\n{}", *yaml, body);
}

}  // namespace veltrax::local_md
