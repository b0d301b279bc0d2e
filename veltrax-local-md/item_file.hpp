// Item files read into contract items: a task or project file into an
// `ItemRecord` (and from there a `Task` or a `Project`), a document file
// straight into a `Document`.
//
// An item file is its front matter (front_matter.hpp) framed by `---` lines
// (layout.hpp), then its body part: the content, then the blocks this source
// keeps after it: stored template answers (answers.hpp) and, in a task file,
// the comments section (comments.hpp). Reading fills in what the file does
// not say:
// - the id is the file's path below its kind folder without the extension;
// - the title is `title:`, else the first "# " heading of the content, else
//   the file's stem;
// - a label written by name has the lower-cased name as its id;
// - the status category is looked up among the source's status words;
// - a dependency written as a bare id names an item of the file's own kind
//   of this source (never split at a colon), a detailed one may name another
//   source's item as `<source>:<id>`;
// - the change token is the digest of the whole text.
//
// Every failure is a `malformed` `SourceError` whose message starts with the
// file's path, except those of resolving the kind folder (files.hpp).
// Nothing here writes; parsing holds no lock and no state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// What a task file or a project file holds.
struct ItemRecord {
  // Always the path form.
  api::Location location;
  api::NativeId id;
  std::string title;
  std::vector<api::Label> labels;
  std::vector<api::Repository> repositories;
  std::optional<std::string> content;
  std::optional<std::string> project;
  std::optional<std::string> url;
  MetadataMapping metadata;
  api::Classification classification = api::Classification::public_;
  api::Status status;
  // Each from this item, in the order written.
  std::vector<api::DependencyEdge> dependencies;
  // Empty for a project.
  std::vector<api::TaskRef> delivers;
  std::vector<api::TaskRef> delivered_by;
  std::string version;
  // `none` for a project.
  api::Priority priority = api::Priority::none;

  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// Every field of the same name; a file carries no key and no times.
api::Task task_from_record(ItemRecord record);
// A project file's `project`, links and dependencies are dropped here; the
// dependency reads take them from the record.
api::Project project_from_record(ItemRecord record);

// Reads the item files of one kind. Made once per operation, so that the
// kind folder is resolved once however many files are read; it borrows the
// source, which must outlive it.
class ItemReader {
 public:
  // Refuses as resolving the kind folder does (files.hpp).
  static FileResult<ItemReader> make(const LocalMdSource& source, ItemKind kind);

  ItemKind kind() const { return kind_; }
  const std::filesystem::path& folder() const { return folder_; }

  // A task or project file (as the reader's kind says).
  FileResult<ItemRecord> parse_item(const std::filesystem::path& path, std::string_view text) const;
  // A document file.
  FileResult<api::Document> parse_document(const std::filesystem::path& path,
                                           std::string_view text) const;
  // The same, for a path held as text (as a listing holds it): no path
  // object is made while the path is plain.
  FileResult<ItemRecord> parse_item_at(std::string_view path, std::string_view text) const;
  FileResult<api::Document> parse_document_at(std::string_view path, std::string_view text) const;

 private:
  ItemReader(const LocalMdSource& source, ItemKind kind, std::filesystem::path folder,
             std::optional<api::SourceName> source_name)
      : source_(&source),
        kind_(kind),
        folder_(std::move(folder)),
        source_name_(std::move(source_name)) {}

  const LocalMdSource* source_;
  ItemKind kind_;
  std::filesystem::path folder_;
  // None only when the source's name is not a usable source name.
  std::optional<api::SourceName> source_name_;
};

// The part of a body that holds the content: everything before the stored
// answers block and, in a task file, the comments section; and whether
// either follows it (the content is then cut with one more line break).
struct ContentRegion {
  std::string_view text;
  bool block_follows = false;
};
ContentRegion content_region(std::string_view body, bool is_task);

// One-off forms of the reader, for a single file.
FileResult<ItemRecord> parse_task_file(const LocalMdSource& source, bool is_project,
                                       const std::filesystem::path& path, std::string_view text);
FileResult<api::Document> parse_document_file(const LocalMdSource& source,
                                              const std::filesystem::path& path,
                                              std::string_view text);
FileResult<api::Task> task_from_file(const LocalMdSource& source, const std::filesystem::path& path,
                                     std::string_view text);

// The record of the task or project file of `id`; none when no file has it.
FileResult<std::optional<ItemRecord>> read_item_record(const LocalMdSource& source, ItemKind kind,
                                                       const api::NativeId& id);
// The record of the task or project file at `path`.
FileResult<ItemRecord> read_item_record_at(const LocalMdSource& source, ItemKind kind,
                                           const std::filesystem::path& path);

// The text of a file a listing named, under the shared tree lock; none when
// it has gone since. Any other failure, invalid UTF-8 included, is
// `malformed` "{path}: {reason}".
FileResult<std::optional<std::string>> read_listed_file(const std::filesystem::path& path);

// Whether a query filtered by `filter` may skip the file with this text
// without parsing it: looks at its `project` key alone. A file whose front
// matter is missing or does not read is kept whenever it could match, so
// that parsing it reports the fault.
bool filing_excludes(std::string_view text, const api::ProjectFilter& filter);

// The comments of the task `id`, read from its file; none when no file has
// it. The file must read as a task first: a task file that does not read has
// no readable comments.
FileResult<std::optional<TaskCommentsFile>> read_task_comments(const LocalMdSource& source,
                                                               const api::NativeId& id);

}  // namespace veltrax::local_md
