/*
 * Turns the text of one item file into a checked record. The text is cut into front matter and
 * body, the front matter is read strictly, the content is cut out of the body, and ids that name
 * items of this folder are brought to one spelling before they are stored or compared. An
 * `ItemReader` keeps the folder and source name worked out once for use on many files, while the
 * free functions make a reader for each call and some of them locate and read the file too. Errors
 * are passed up as values and the first one ends the parse, so no partly filled record is
 * answered. Tasks and projects share one record type, which is afterwards moved into the type
 * wanted.
 */
#include "veltrax-local-md/item_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;

namespace {

// The front matter reader's refusals give a line and column but no file, so the path is put before
// them here.
std::unexpected<SourceError> malformed_at(std::string_view path, std::string_view message) {
  return malformed(fmt::format("{}: {}", path, message));
}

// Only `project` maps to project. Every other kind, `document` included, comes out as task.
api::ItemKind endpoint_kind(ItemKind kind) {
  return kind == ItemKind::project ? api::ItemKind::project : api::ItemKind::task;
}

// An id a file names an item of this folder by, as the folder spells it
// (`./p`, `p/` and `../projects/p` all name the project p), so that the item
// is held, filed under and compared under its one name. A text that leads
// out of the kind folder is kept as written; a read of it refuses it.
std::string spelled_as_folder(ItemKind kind, std::string text) {
  auto spelled = folder_spelling(kind, text);
  if (!spelled) return text;
  return std::move(*spelled);
}

// The way back from `endpoint_kind`, used to pick the folder that a dependency's far end is
// spelled against.
ItemKind folder_kind(api::ItemKind kind) {
  return kind == api::ItemKind::project ? ItemKind::project : ItemKind::task;
}

// The same for a reference that may be qualified (`<source>:<id>`): a bare
// id, or one qualified with this source's own name, is spelled as the
// folder spells it; another source's id is left to that source.
std::string spelled_reference(ItemKind kind, std::string text,
                              const std::optional<api::SourceName>& own) {
  // Only the first colon divides source from id. With the own name `notes`, `notes:./a:b` is split
  // into `notes` and `./a:b`.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return spelled_as_folder(kind, std::move(text));
  // Without an own name no qualifier can be recognised as this source's, so every qualified text
  // is kept as written.
  if (!own || std::string_view(text).substr(0, colon) != own->str()) return text;
  // The qualifier stays: `notes:./t` becomes `notes:t`, not `t`.
  return text.substr(0, colon + 1) + spelled_as_folder(kind, text.substr(colon + 1));
}

// A `delivers` or `delivered_by` list with each task id of this folder
// spelled as the folder spells it, before the list is read and checked.
std::optional<nlohmann::json> spelled_task_refs(std::optional<nlohmann::json> value,
                                                const std::optional<api::SourceName>& own) {
  // A value that is no list, and below an element that is no text, goes on unchanged, so that
  // judging its shape is left to `read_task_ref_list`.
  if (!value || !value->is_array()) return value;
  for (auto& element : *value) {
    if (!element.is_string()) continue;
    // A reference into the array: the move empties the element only until the respelled text is
    // assigned back to it.
    auto& text = element.get_ref<std::string&>();
    text = spelled_reference(ItemKind::task, std::move(text), own);
  }
  return value;
}

// What every kind of item file gives alike.
struct ItemBase {
  // The path below the kind folder without its extension, with `/` between the parts: `sub/a` for
  // `sub/a.md`.
  api::NativeId id;
  std::string title;
  std::vector<api::Label> labels;
  api::Location location;
  std::vector<api::Repository> repositories;
};

// The first "# " line of the content with something after it, trimmed.
std::optional<std::string> first_heading(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On a last line without a line break `end` is npos, and `substr` then takes all that is left,
    // so that line is looked at too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The hash and the space must open the line: `## Part`, `#tag` and an indented heading are
    // passed over.
    if (!line.starts_with("# ")) continue;
    const std::string_view title = platform::trim_white_space(line.substr(2));
    // A heading with nothing but white space after the hash does not end the search; the next
    // lines still get their turn.
    if (!title.empty()) return std::string(title);
  }
  return std::nullopt;
}

// Whether `path` is absolute and names each component plainly: no empty
// component (a doubled or trailing "/"), no "." and no "..".
bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2) return false;
  std::size_t at = 1;
  // The bound includes `path.size()` so that a trailing slash is seen. For `/a/`, `at` reaches 3,
  // the size, and gives an empty component, which refuses the path; for `/a` it goes from 1 to 3,
  // past the size of 2, and the loop ends.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") return false;
    at = end + 1;
  }
  return true;
}

// The stem of a file name as a path's `stem()` gives it: without the part
// from its last dot, unless that dot starts the name.
std::string_view name_stem(std::string_view name) {
  // These two have no extension, and the rule below would cut `..` down to `.`. Otherwise `a.b.md`
  // gives `a.b`, and `.hidden` stays whole.
  if (name == "." || name == "..") return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The part of `path` below `folder`, the two given as text, as
// `lexically_relative` gives it: none unless `path` is a plain absolute path
// (and so is `folder`, the part of it before a "/"), which leaves the
// reckoning to path objects.
std::optional<std::string_view> plain_relative(std::string_view folder, std::string_view path) {
  // The size test comes first because `path[folder.size()]` relies on it. The slash test keeps a
  // sibling out: `/n/tasks2/a.md` starts with `/n/tasks`, but the next character is `2`. A folder
  // ending in `/` never passes here and is left to path objects.
  if (!folder.starts_with('/') || path.size() <= folder.size() + 1 || !path.starts_with(folder) ||
      path[folder.size()] != '/' || !is_plain_absolute(path)) {
    return std::nullopt;
  }
  // The answer is a view into `path` and lasts no longer than the text behind it.
  return path.substr(folder.size() + 1);
}

// Works out what tasks, projects and documents have in common. `content` must already be cut free
// of the blocks after it, since the title may be taken from its first heading.
FileResult<ItemBase> read_item_base(const fs::path& folder, std::string_view path,
                                    const std::optional<std::string>& title,
                                    const std::vector<LabelInput>& labels,
                                    std::vector<api::Repository> repositories,
                                    const std::optional<std::string>& content) {
  ItemBase base;
  std::string stem;
  // The common case is settled on the text alone, without building path objects; both branches
  // must give the same id and stem for the same file.
  if (const auto plain = plain_relative(folder.native(), path)) {
    const std::size_t slash = plain->rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? *plain : plain->substr(slash + 1);
    const std::string_view name_without_extension = name_stem(name);
    // Takes the length of the extension off the end. For `sub/a.b.md` that is 10 - (6 - 3) = 7
    // characters, which leaves `sub/a.b`.
    base.id = plain->substr(0, plain->size() - (name.size() - name_without_extension.size()));
    stem = name_without_extension;
  } else {
    const fs::path path_object(path);
    // Must come before `lexically_relative`, which answers a path leading through `..` for a file
    // outside the folder, and that would go on as an id.
    if (!is_under(path_object, folder)) {
      return malformed(fmt::format("{} is outside {}", path, folder.string()));
    }
    const fs::path relative_path = path_object.lexically_relative(folder);
    base.id = fs::path(relative_path).replace_extension().string();
    stem = relative_path.stem().string();
  }
  // A file name may hold arbitrary bytes, while the id and the location are kept as text, so such
  // a file is refused instead of being given an altered id.
  if (!platform::is_valid_utf8(base.id) || !platform::is_valid_utf8(path)) {
    return malformed(fmt::format("{} is not a UTF-8 path", path));
  }
  // Gives an id the same spelling whichever separator the path was written with.
  std::replace(base.id.begin(), base.id.end(), '\\', '/');

  // A title from the front matter wins even when it is an empty text; the heading comes next and
  // the file's stem last.
  if (title) {
    base.title = *title;
  } else if (auto heading = first_heading(content)) {
    base.title = std::move(*heading);
  } else {
    base.title = platform::lossy_utf8(stem);
  }

  base.labels.reserve(labels.size());
  for (const auto& label : labels) {
    if (const auto* name = std::get_if<std::string>(&label.value)) {
      // A short label `Bug` gives `bug` as the first member and keeps `Bug` as written in the
      // second.
      base.labels.push_back(api::Label{platform::to_lower(*name), *name, std::nullopt});
    } else {
      base.labels.push_back(std::get<api::Label>(label.value));
    }
  }
  base.location = api::Location::path(std::string(path));
  auto checked = api::check_repository_list(std::move(repositories));
  if (!checked) return malformed_at(path, checked.error());
  base.repositories = std::move(*checked);
  return base;
}

// The parts of an item file, as `split_item_file` cuts them.
FileResult<ItemFileParts> split_item_text(std::string_view path, std::string_view text) {
  const auto span = find_front_matter(text);
  if (!span) return malformed_at(path, "expected YAML front matter delimited by ---");
  // The front matter is taken together with the line break ending its last line, as
  // `read_front_matter` expects it.
  return ItemFileParts{text.substr(span->opening, span->length + span->line_break),
                       text.substr(span->body)};
}

// A task's `priority` value.
std::expected<api::Priority, std::string> parse_priority_value(const nlohmann::json& value) {
  // Only a text can be a priority word. A number or a null is refused with its JSON form in the
  // message, such as "2 is not a priority".
  if (value.is_string()) return api::parse_priority(value.get_ref<const std::string&>());
  return std::unexpected(fmt::format("{} is not a priority", platform::to_compact(value)));
}

// The content of a body part once the blocks after it are cut off.
std::optional<std::string> content_of(std::string_view body, bool is_task) {
  const ContentRegion region = content_region(body, is_task);
  return trim_body(region.text, region.block_follows);
}

}  // namespace

// Cuts from the end of the body towards its start. A task's comments section goes first and the
// template answers are then looked for only in what stands before it, so nothing inside a comment
// is taken for answers. `block_follows` is true when either cut was made, and `trim_body` is told
// so.
ContentRegion content_region(std::string_view body, bool is_task) {
  ContentRegion region{body, false};
  if (is_task) {
    if (auto start = comments_section_start(body)) region = {body.substr(0, *start), true};
  }
  if (auto answers = split_template_answers(region.text)) {
    region = {answers->before, true};
  }
  return region;
}

// The record's dependencies are not carried over; a caller that needs them must take them before
// handing the record in.
api::Task task_from_record(ItemRecord record) {
  api::Task task;
  task.id = std::move(record.id);
  task.title = std::move(record.title);
  task.content = std::move(record.content);
  task.status = std::move(record.status);
  task.priority = record.priority;
  task.labels = std::move(record.labels);
  task.project = std::move(record.project);
  task.url = std::move(record.url);
  task.location = std::move(record.location);
  task.metadata = std::move(record.metadata);
  task.repositories = std::move(record.repositories);
  task.delivers = std::move(record.delivers);
  task.delivered_by = std::move(record.delivered_by);
  task.version = std::move(record.version);
  task.classification = record.classification;
  return task;
}

// Besides the dependencies, the record's project and version are left behind. Priority and the
// delivery lists are not set here because `parse_item_at` refuses them in a project file.
api::Project project_from_record(ItemRecord record) {
  api::Project project;
  project.id = std::move(record.id);
  project.title = std::move(record.title);
  project.content = std::move(record.content);
  project.status = std::move(record.status);
  project.labels = std::move(record.labels);
  project.url = std::move(record.url);
  project.location = std::move(record.location);
  project.metadata = std::move(record.metadata);
  project.repositories = std::move(record.repositories);
  project.classification = record.classification;
  return project;
}

FileResult<ItemReader> ItemReader::make(const LocalMdSource& source, ItemKind kind) {
  auto folder = kind_folder(source.root(), kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A source name that `SourceName` does not accept is no error here. The reader then has no own
  // name, and qualified references are left as written.
  auto name = api::SourceName::create(source.name());
  return ItemReader(source, kind, std::move(*folder),
                    name ? std::optional(std::move(*name)) : std::nullopt);
}

FileResult<ItemRecord> ItemReader::parse_item(const fs::path& path, std::string_view text) const {
  return parse_item_at(path.native(), text);
}

FileResult<api::Document> ItemReader::parse_document(const fs::path& path,
                                                     std::string_view text) const {
  return parse_document_at(path.native(), text);
}

// The order of steps matters: the content is cut before `read_item_base`, which may take the title
// from it, and the record's id is set before the dependencies and delivery lists, which are read
// against it.
FileResult<ItemRecord> ItemReader::parse_item_at(std::string_view path,
                                                 std::string_view text) const {
  const bool is_project = kind_ == ItemKind::project;
  auto parts = split_item_text(path, text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto front = read_front_matter(parts->front_matter, kFrontMatterFirstLine);
  if (!front) return malformed_at(path, front.error());
  // Only a task has its comments section cut off; in a project the same text stays part of the
  // content.
  auto content = content_of(parts->body, !is_project);

  auto base = read_item_base(folder_, path, front->title, front->labels,
                             std::move(front->repositories), content);
  if (!base) return std::unexpected(std::move(base.error()));
  ItemRecord record;
  record.location = std::move(base->location);
  record.id = std::move(base->id);
  record.title = std::move(base->title);
  record.labels = std::move(base->labels);
  record.repositories = std::move(base->repositories);
  // Moved only now, since `read_item_base` above still needed it for the heading.
  record.content = std::move(content);
  // The project is read as a bare id, so a colon in it is not taken as the end of a source name.
  if (front->project) record.project = spelled_as_folder(ItemKind::project, *front->project);
  record.url = std::move(front->url);
  record.metadata = std::move(front->metadata);
  record.classification = front->classification;

  const auto& words = source_->status_mapping();
  // The word is looked up in lower case, so the mapping's keys must be lower case to be found.
  // `Doing` is looked up as `doing` but kept as `Doing`, and a word not in the mapping gets the
  // category unknown instead of refusing the file.
  const auto category = words.find(platform::to_lower(front->status));
  record.status =
      api::Status{category == words.end() ? api::StatusCategory::unknown : category->second,
                  std::move(front->status)};

  const api::ItemKind own_kind = endpoint_kind(kind_);
  record.dependencies.reserve(front->depends_on.size());
  for (auto& entry : front->depends_on) {
    api::DependencyEdge edge;
    // Edges run from this item to the one it depends on.
    edge.from = api::DependencyEndpoint::local(record.id, own_kind);
    if (auto* id = std::get_if<std::string>(&entry.value)) {
      // A bare id is taken whole, colons and all.
      edge.to = api::DependencyEndpoint::local(spelled_as_folder(kind_, std::move(*id)), own_kind);
    } else {
      auto& detailed = std::get<api::DetailedDependency>(entry.value);
      // Without an `item` the far end is of the same kind as this file's item. The kind also picks
      // the folder for the spelling, so it has to be settled before the id is respelled.
      const api::ItemKind far_kind = detailed.item.value_or(own_kind);
      // Unlike the short form, the detailed form may name another source, so here a colon does
      // divide source from id.
      auto to = api::parse_dependency_endpoint(
          spelled_reference(folder_kind(far_kind), detailed.id, source_name_), far_kind);
      if (!to) return malformed_at(path, to.error());
      edge.to = std::move(*to);
      edge.kind = detailed.kind;
    }
    record.dependencies.push_back(std::move(edge));
  }

  // A present key counts even with nothing after its colon: a project is refused for it, and a
  // task gets "null is not a priority".
  if (front->priority) {
    if (is_project) {
      return malformed_at(path,
                          "`priority` belongs to a task, and this is a project; next: remove it, "
                          "or move it to a task of this project");
    }
    auto priority = parse_priority_value(*front->priority);
    if (!priority) {
      return malformed(fmt::format(
          "{}: `priority`: {}; next: write one of none, urgent, high, medium or low, or remove "
          "the key for none",
          path, priority.error()));
    }
    record.priority = *priority;
  }

  if (is_project) {
    // A null value was already read as absent, so a bare `delivers:` does not refuse a project.
    if (front->delivers || front->delivered_by) {
      return malformed_at(path,
                          "`delivers` and `delivered_by` belong to a task, and this is a "
                          "project; next: move them to the task that delivers");
    }
  } else {
    // Hands over a null pointer for an absent key. The pointer may lead into a temporary made in
    // the call below, so it holds only until that call is done.
    const auto links = [&](std::string_view field, const std::optional<nlohmann::json>& value) {
      return api::read_task_ref_list(field, record.id, source_name_, value ? &*value : nullptr);
    };
    auto delivers = links("delivers", spelled_task_refs(std::move(front->delivers), source_name_));
    if (!delivers) return malformed_at(path, delivers.error());
    auto delivered_by =
        links("delivered_by", spelled_task_refs(std::move(front->delivered_by), source_name_));
    if (!delivered_by) return malformed_at(path, delivered_by.error());
    record.delivers = std::move(*delivers);
    record.delivered_by = std::move(*delivered_by);
  }

  // Taken over the whole file text, comments and template answers included, not only over the
  // parts that reach the record.
  record.version = change_token(text);
  return record;
}

// The reader must have been made for the documents' folder, as ids are worked out against it and
// `kind_` is not looked at here.
FileResult<api::Document> ItemReader::parse_document_at(std::string_view path,
                                                        std::string_view text) const {
  auto parts = split_item_text(path, text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto front = read_document_front_matter(parts->front_matter, kFrontMatterFirstLine);
  if (!front) return malformed_at(path, front.error());
  // Template answers are cut from a document too, but a comments section is not looked for and
  // stays in the content.
  auto content = content_of(parts->body, false);
  auto base = read_item_base(folder_, path, front->title, front->labels,
                             std::move(front->repositories), content);
  if (!base) return std::unexpected(std::move(base.error()));
  api::Document document;
  document.id = std::move(base->id);
  document.title = std::move(base->title);
  document.content = std::move(content);
  if (front->project) document.project = spelled_as_folder(ItemKind::project, *front->project);
  document.labels = std::move(base->labels);
  document.url = std::move(front->url);
  document.location = std::move(base->location);
  document.metadata = std::move(front->metadata);
  document.repositories = std::move(base->repositories);
  document.classification = front->classification;
  return document;
}

// Works out the kind folder anew on each call; to parse many files, make one `ItemReader` and keep
// it.
FileResult<ItemRecord> parse_task_file(const LocalMdSource& source, bool is_project,
                                       const fs::path& path, std::string_view text) {
  auto reader = ItemReader::make(source, is_project ? ItemKind::project : ItemKind::task);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->parse_item(path, text);
}

FileResult<api::Document> parse_document_file(const LocalMdSource& source, const fs::path& path,
                                              std::string_view text) {
  auto reader = ItemReader::make(source, ItemKind::document);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->parse_document(path, text);
}

// The dependencies are missing from the answer but are still read, so a malformed one refuses the
// file.
FileResult<api::Task> task_from_file(const LocalMdSource& source, const fs::path& path,
                                     std::string_view text) {
  auto record = parse_task_file(source, false, path, text);
  if (!record) return std::unexpected(std::move(record.error()));
  return task_from_record(std::move(*record));
}

// `kind` should be task or project: any other kind is parsed as a task, against the tasks' folder.
FileResult<ItemRecord> read_item_record_at(const LocalMdSource& source, ItemKind kind,
                                           const fs::path& path) {
  auto text = read_item_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_task_file(source, kind == ItemKind::project, path, *text);
}

// None is answered only when no file is located for the id. Once one is located, a failure to read
// or parse it is an error.
FileResult<std::optional<ItemRecord>> read_item_record(const LocalMdSource& source, ItemKind kind,
                                                       const api::NativeId& id) {
  auto path = locate_item_file(source.root(), kind, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto record = read_item_record_at(source, kind, **path);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional(std::move(*record));
}

FileResult<std::optional<std::string>> read_listed_file(const fs::path& path) {
  return read_item_text_if_present(path);
}

// Lets a caller pass over a file before the full parse. With a filter naming `p`, a file under
// `./p` is kept, while one under `q` or under no project is excluded. With the alternative that is
// neither `Any` nor `Is`, a file under no project is kept and every filed one is excluded.
bool filing_excludes(std::string_view text, const api::ProjectFilter& filter) {
  if (std::holds_alternative<api::ProjectFilter::Any>(filter.value)) return false;
  const auto* named = std::get_if<api::ProjectFilter::Is>(&filter.value);
  const auto front = front_matter_text(text);
  // A text without front matter is treated as one filed under no project.
  if (!front) return named != nullptr;
  const auto filing = read_filing(*front);
  // Front matter that cannot be read is not excluded, so that the full parse can refuse it with
  // its message instead of the file silently dropping out.
  if (!filing) return false;
  if (!filing->project) return named != nullptr;
  // Only the file's side is respelled, so the filter's id must already be spelled as the folder
  // spells it.
  return named == nullptr || spelled_as_folder(ItemKind::project, *filing->project) != named->id;
}

FileResult<std::optional<TaskCommentsFile>> read_task_comments(const LocalMdSource& source,
                                                               const api::NativeId& id) {
  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto text = read_item_text(**path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The record itself is dropped. The parse is there so that a malformed task file is refused
  // before its comments are read, and it must come before the path and text are moved away below.
  if (auto record = parse_task_file(source, false, **path, *text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto file = parse_task_comments(std::move(**path), std::move(*text));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional(std::move(*file));
}

}  // namespace veltrax::local_md
