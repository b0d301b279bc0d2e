/*
 * Changes one field of an existing item file. Each setter gets the file through hold_item_file,
 * which locates, locks and reads it, and keeps the HeldFile until it returns, so that reading,
 * checking and writing fall under one lock. Status, priority and `delivered_by` go through a
 * rewrite of a single front matter field, while content and metadata build the whole new text and
 * replace the file with it. The three metadata setters share one template, which is handed the
 * parsing, comparing and rereading of their kind. An id that no file has gives an empty optional,
 * not an error.
 */
#include "veltrax-local-md/setters.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "platform/json_write.hpp"
#include "veltrax-local-md/editors.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/update.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using api::SourceResult;

namespace {

// An item file read for a change, held against other writers of this
// process until the change is written.
struct HeldFile {
  // Held for as long as this struct lives, so a setter must keep the struct until its write is
  // done.
  ItemFileLock lock;
  fs::path path;
  // Besides the text this carries the file's identity as read, which the whole-file writes hand to
  // replace_keeping_mode.
  ItemFileText file;
};

// The file of `id` read under its lock; none when no file holds the item.
SourceResult<std::optional<HeldFile>> hold_item_file(const LocalMdSource& source, ItemKind kind,
                                                     const api::NativeId& id) {
  // The path has to be known before it can be locked, so the search runs without the lock. A file
  // that can no longer be read once the lock is taken gives the read's error, not the empty
  // optional of an item that was not found.
  auto path = locate_item_file(source.root(), kind, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto lock = lock_item_file(**path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Read only after the lock is taken: a text read earlier could already be out of date by the
  // time this caller may write.
  auto file = read_item_file(**path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<HeldFile>(HeldFile{std::move(*lock), std::move(**path), std::move(*file)});
}

std::unexpected<SourceError> cannot_set_metadata(const fs::path& path, std::string_view key,
                                                 std::string_view reason, std::string_view next) {
  return refused(fmt::format(
      "{}: cannot set the metadata key `{}` without changing anything else: {}; next: {}",
      path.string(), key, reason, next));
}

// What the metadata setter needs of one kind of item.
template <class Item>
struct MetadataKind {
  // Says where to look for the file, and whether an unchanged item has to be read again.
  ItemKind kind;
  // Called twice: on the text as held, and on the edited text before it is written.
  std::function<FileResult<Item>(const fs::path&, std::string_view)> parse;
  // Compares the edited file's item with the expected one. It has to hold when nothing but the one
  // key changed, and fail on any other difference that matters.
  std::function<bool(const Item&, const Item&)> same;
  // The item as it stands after the call, read afresh.
  std::function<SourceResult<std::optional<Item>>(const fs::path&)> read_again;
};

// Nothing is written until three things are shown: the value survives a trip through YAML, the
// block can be edited, and the edited text parses to the old item with just this key changed. A
// refusal before that leaves the file as it was.
template <class Item>
SourceResult<std::optional<Item>> set_metadata_in_place(const LocalMdSource& source,
                                                        const MetadataKind<Item>& kind,
                                                        const api::NativeId& id,
                                                        std::string_view key,
                                                        const nlohmann::json& value) {
  auto held = hold_item_file(source, kind.kind, id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  const fs::path& path = (*held)->path;
  const std::string& text = (*held)->file.text;
  auto item = kind.parse(path, text);
  if (!item) return std::unexpected(std::move(item.error()));

  // A key that already holds an equal value needs no write, so the file stays untouched. A project
  // or document is answered from the text just parsed; a task goes through `read_again`, so it is
  // built the same way as after a write.
  const auto present = item->metadata.find(key);
  if (present != item->metadata.end() && platform::json_equal(present->second, value)) {
    if (kind.kind != ItemKind::task) return std::optional(std::move(*item));
    return kind.read_again(path);
  }

  const std::string json = metadata_value_text(value);
  // A trial under a throwaway key: the value 5 is parsed as the text "value: 5" and must come back
  // as 5. The order of the tests below matters, since `find` may be dereferenced only once the
  // mapping is known to hold the key.
  auto mapping = read_metadata_mapping("value: " + json);
  const bool reads_back = mapping && mapping->contains("value") &&
                          platform::json_equal(mapping->find("value")->second, value);
  if (!reads_back) {
    return cannot_set_metadata(
        path, key,
        fmt::format("the value {}, written as JSON, does not read back through this source's "
                    "YAML as the same value",
                    json),
        "set a value that reads back as itself, such as one without a control or "
        "line-separator character in a string");
  }

  auto edited = edit_metadata_block(text, key, value);
  if (!edited) return cannot_set_metadata(path, key, edited.error().message, edited.error().next);

  // The item as it should read after the edit. With metadata {a: 1} and b set to 2, {a: 1, b: 2}
  // is expected; an edit that reads back as {b: 2} has lost a key and is refused below.
  // insert_or_assign covers both a new key and a replaced value.
  Item expected = *item;
  expected.metadata.insert_or_assign(std::string(key), value);
  // The edited text is parsed while it is still only in memory, so an edit that breaks the front
  // matter never reaches the file.
  auto reread = kind.parse(path, *edited);
  if (!reread) {
    return cannot_set_metadata(
        path, key,
        fmt::format("the edited front matter would not read back: {}", reread.error().display()),
        kBlockEditNextStep);
  }
  if (!kind.same(*reread, expected)) {
    return cannot_set_metadata(path, key,
                               "the edited file would read back as more than that one key changed",
                               kBlockEditNextStep);
  }

  if (auto written = replace_keeping_mode(path, *edited, (*held)->file.identity); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The answer is read from the file, not taken from `reread`, and `held` still keeps the lock
  // while that happens.
  return kind.read_again(path);
}

}  // namespace

SourceResult<std::optional<api::Status>> set_status_in_place(const LocalMdSource& source,
                                                             const api::NativeId& id,
                                                             api::StatusCategory category) {
  auto held = hold_item_file(source, ItemKind::task, id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto record = parse_task_file(source, false, (*held)->path, (*held)->file.text);
  if (!record) return std::unexpected(std::move(record.error()));
  // Only the category is compared. Where several words stand for one category, the word already in
  // the file is kept and returned, and nothing is written.
  if (record->status.category == category) return std::optional(std::move(record->status));

  // The word is checked against the mapping before the write, because a word that reads back as
  // another category would move the task somewhere the caller did not ask for.
  std::string word = status_word_for(source.status_mapping(), category);
  if (auto checked = check_status_word(source.status_mapping(), word, category); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The rewrite gets the path and not the held text, so it is the lock that keeps this process's
  // other writers from changing the file after the parse above. The word goes in as YAML scalar
  // text, since it may hold characters that mean something in YAML.
  if (auto written = rewrite_front_matter_field((*held)->path, "status", yaml_scalar_text(word));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Built from the word just written, without reading the file again.
  return std::optional(api::Status{category, std::move(word)});
}

SourceResult<std::optional<api::Priority>> set_priority_in_place(const LocalMdSource& source,
                                                                 const api::NativeId& id,
                                                                 api::Priority priority) {
  auto held = hold_item_file(source, ItemKind::task, id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  const fs::path& path = (*held)->path;
  auto record = parse_task_file(source, false, path, (*held)->file.text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->priority == priority) return std::optional(priority);

  // No value stands for `none`, which has no word in the file.
  const std::optional<std::string> value = priority == api::Priority::none
                                               ? std::nullopt
                                               : std::optional(std::string(api::word(priority)));
  if (auto written = rewrite_front_matter_field(path, "priority", value); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The priority returned is the one the file now reads as, not the one asked for.
  auto reread = read_item_record_at(source, ItemKind::task, path);
  if (!reread) return std::unexpected(std::move(reread.error()));
  return std::optional(reread->priority);
}

SourceResult<std::optional<api::NativeId>> set_content_in_place(const LocalMdSource& source,
                                                                const api::NativeId& id,
                                                                const std::string& content) {
  auto held = hold_item_file(source, ItemKind::task, id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  const fs::path& path = (*held)->path;
  // Works on the held text alone and gives back the whole new file text, or a refusal before
  // anything is written.
  auto text = set_content_in_text(source, path, (*held)->file.text, content);
  if (!text) return std::unexpected(std::move(text.error()));
  // Setting the content a file already has gives the same text, and the file is then left alone.
  if (*text != (*held)->file.text) {
    if (auto written = replace_keeping_mode(path, *text, (*held)->file.identity); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return std::optional(id);
}

SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by_in_place(
    const LocalMdSource& source, const api::NativeId& id, const std::vector<api::TaskRef>& list) {
  // Runs before the file is looked for, so a list that fails the check is refused even when no
  // file has the id.
  if (auto checked = check_write_links(source, "delivered_by", id, list); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto held = hold_item_file(source, ItemKind::task, id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  // Parsed only to make sure the file reads as a task; the record itself is dropped. The current
  // list is not compared, so setting an equal list still goes through the rewrite.
  if (auto record = parse_task_file(source, false, (*held)->path, (*held)->file.text); !record) {
    return std::unexpected(std::move(record.error()));
  }
  // An empty list passes no value instead of the text of an empty list, just as a freshly rendered
  // file has no `delivered_by` key for one.
  const std::optional<std::string> value =
      list.empty() ? std::nullopt : std::optional(id_list_text(list));
  if (auto written = rewrite_front_matter_field((*held)->path, "delivered_by", value); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(list);
}

SourceResult<std::optional<api::Task>> set_task_metadata_in_place(const LocalMdSource& source,
                                                                  const api::NativeId& id,
                                                                  std::string_view key,
                                                                  const nlohmann::json& value) {
  // The lambdas hold `source` and `id` by reference. That works because `kind` is used only during
  // the call below and does not outlive this function.
  const MetadataKind<api::Task> kind{
      ItemKind::task,
      [&](const fs::path& path, std::string_view text) {
        return task_from_file(source, path, text);
      },
      same_task_but_version,
      [&](const fs::path&) -> SourceResult<std::optional<api::Task>> {
        // Looks the task up by id again and ignores the path. A task no longer found gives an
        // empty optional, unlike projects and documents, whose rereading by path fails with an
        // error.
        auto record = read_item_record(source, ItemKind::task, id);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::nullopt;
        return std::optional(task_from_record(std::move(**record)));
      }};
  return set_metadata_in_place(source, kind, id, key, value);
}

SourceResult<std::optional<api::Project>> set_project_metadata_in_place(
    const LocalMdSource& source, const api::NativeId& id, std::string_view key,
    const nlohmann::json& value) {
  // Used both for the checks on text in memory and by the rereading below, so the two cannot come
  // to parse a project differently. The `true` passed to parse_task_file asks for a project; the
  // task setters pass `false`.
  const auto parse = [&](const fs::path& path, std::string_view text) -> FileResult<api::Project> {
    auto record = parse_task_file(source, true, path, text);
    if (!record) return std::unexpected(std::move(record.error()));
    return project_from_record(std::move(*record));
  };
  const MetadataKind<api::Project> kind{
      ItemKind::project, parse, same_project,
      [&](const fs::path& path) -> SourceResult<std::optional<api::Project>> {
        // Reads the path already found instead of searching by id, so this gives either a project
        // or an error, never an empty optional.
        auto text = read_item_text(path);
        if (!text) return std::unexpected(std::move(text.error()));
        auto project = parse(path, *text);
        if (!project) return std::unexpected(std::move(project.error()));
        return std::optional(std::move(*project));
      }};
  return set_metadata_in_place(source, kind, id, key, value);
}

SourceResult<std::optional<api::Document>> set_document_metadata_in_place(
    const LocalMdSource& source, const api::NativeId& id, std::string_view key,
    const nlohmann::json& value) {
  // Documents have a parser of their own that gives the finished item, so no record has to be
  // converted as for projects.
  const auto parse = [&](const fs::path& path, std::string_view text) {
    return parse_document_file(source, path, text);
  };
  const MetadataKind<api::Document> kind{
      ItemKind::document, parse, same_document,
      [&](const fs::path& path) -> SourceResult<std::optional<api::Document>> {
        // As for projects, the known path is read again, and a failed read is an error.
        auto text = read_item_text(path);
        if (!text) return std::unexpected(std::move(text.error()));
        auto document = parse(path, *text);
        if (!document) return std::unexpected(std::move(document.error()));
        return std::optional(std::move(*document));
      }};
  return set_metadata_in_place(source, kind, id, key, value);
}

}  // namespace veltrax::local_md
