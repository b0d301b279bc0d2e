// Whole item files rendered fresh from an item: the front matter from one
// record (`WrittenFrontMatter`) whose keys are written in a fixed order and
// only when they hold something, then the content, then the stored template
// answers when there are some.
//
// Writing always uses the detailed forms: a label is a mapping of `id`,
// `name` and `color`, a dependency a mapping of `id`, `kind` and `item`. A
// public item carries no `classification` and no item carries `url`; a
// rendered file holds no comments section (carrying a task's comments over
// is the writer's business, write.hpp). The text is only rendered here: the
// writer reads it back before it touches a file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-local-md/config.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-plugin-api/front_matter.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

struct WrittenLabel {
  std::string id;
  std::string name;
  std::optional<std::string> color;

  friend bool operator==(const WrittenLabel&, const WrittenLabel&) = default;
};

// The one record every item file's front matter is written from.
struct WrittenFrontMatter {
  std::string title;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::vector<WrittenLabel> labels;
  std::optional<std::string> project;
  std::vector<api::WrittenDependency> depends_on;
  MetadataMapping metadata;
  std::vector<std::string> repositories;
  api::Classification classification = api::Classification::public_;
  std::vector<std::string> delivers;
  std::vector<std::string> delivered_by;
};

// The record as a YAML block mapping ending with a line break, keys in
// declaration order, each only when it holds something (`title` always), or
// the YAML writer's refusal text.
std::expected<std::string, std::string> write_front_matter(const WrittenFrontMatter& front);

// The entries as one compact JSON array (also a YAML flow sequence): one
// object per entry with `id`, `kind` and `item` in that order.
std::string render_dependencies_json(const std::vector<api::WrittenDependency>& entries);

// What a whole-item write renders: the item's own fields, plus what only
// tasks and projects have (status, dependencies) and only tasks have
// (priority, link lists).
struct ItemView {
  ItemKind kind = ItemKind::task;
  api::NativeId id;
  std::string title;
  // Tasks and projects.
  std::optional<api::Status> status;
  api::Priority priority = api::Priority::none;
  std::vector<api::Label> labels;
  // Tasks and documents.
  std::optional<std::string> project;
  // Tasks and projects; each edge's `to` and `kind` count.
  std::vector<api::DependencyEdge> depends_on;
  MetadataMapping metadata;
  std::vector<api::Repository> repositories;
  std::optional<std::string> content;
  api::Classification classification = api::Classification::public_;
  std::vector<api::TaskRef> delivers;
  std::vector<api::TaskRef> delivered_by;
  // A create takes exactly `id` or refuses (the write's `keep_id`).
  bool keep_id = false;
};

ItemView item_view(const api::TaskWrite& write);
// A project writes no priority, links or project of its own.
ItemView item_view(const api::ProjectWrite& write);
// A document writes no status, priority, dependencies or links.
ItemView item_view(const api::DocumentWrite& write);

// The whole text of the item's file: "---\n", the front matter, "\n---\n",
// then the body part (the content as layout.hpp's `render_body` writes it,
// then the answers block when `answers` are given). Refuses, in order: a
// status name this source would read back as another category
// (`check_status_word`), front matter the YAML writer cannot write
// (`malformed`), answers it cannot write (answers.hpp), and, without
// answers, a task content that would read back as the task's comments
// section (`refused`).
FileResult<std::string> render_item_file(const StatusMapping& status_words, const ItemView& item,
                                         const std::optional<nlohmann::json>& answers);

}  // namespace veltrax::local_md
