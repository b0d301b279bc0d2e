// Putting a whole task, project or document on the board: `write_item`
// creates the item's issue and adds it to the board, or rewrites the issue
// or draft item a target names. Everything it will send is decided before
// its first mutation (options, projected text fields, the origin field, the
// dependency split, the metadata slot read back, attachments); then it
// sends its field writes, parent link, dependencies and content one at a
// time. A new issue is deleted again after any later failure; what landed
// of an update is said in the failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// How a document's title is spelled on the board.
inline constexpr std::string_view DOCUMENT_TITLE_PREFIX = "DESIGN: ";

// What an item write hands `write_item`.
struct ItemWriteView {
  BoardKind kind;
  std::optional<api::Status> status;  // tasks and projects
  std::string title;                  // without the document prefix
  std::vector<api::Label> labels;
  api::Metadata metadata;
  std::vector<api::Repository> repositories;
  std::vector<api::TaskRef> delivers;
  std::vector<api::TaskRef> delivered_by;
  std::optional<std::string> content;
  std::optional<api::AssetWrite> assets;
  std::optional<std::string> project;  // tasks and documents
  api::Classification classification = api::Classification::public_;
  // None leaves the board's Priority field alone.
  std::optional<api::Priority> priority;
  std::vector<api::DependencyEndpoint> depends_on;  // empty for documents
  std::optional<std::string> target;                // none creates
  // A create that takes over no issue an earlier creation left on no board.
  bool fresh = false;
  // The content came from a template: refusals say so.
  bool from_template = false;
  // Set when the write puts the target back exactly as a read of this
  // command answered it (an undo): the body that read answered (none for
  // an issue without one), written byte for byte rather than composed.
  std::optional<std::optional<std::string>> body_as_read;
};
using BoardItemWrite = ItemWriteView;

// "task \"Title\"", "project …" or "document …".
std::string kind_and_title(const ItemWriteView& view);

// The id the item is held under and the content as written.
api::SourceResult<api::AssetsWritten> write_item(GitHubProjectsSource& source,
                                                 const ItemWriteView& view);

// The steps of `write_item` before its first mutation, with the reads they
// need, for a write that will not be sent: nothing is uploaded, and a lost
// creation's issue is not taken over.
api::SourceResult<void> check_item(GitHubProjectsSource& source, const ItemWriteView& view);

// The board's id and fields for a write; `held` the item's record when it
// is updated.
api::SourceResult<BoardFields> board_fields_for_write(GitHubProjectsSource& source,
                                                      const Resolved* held, bool wants_status,
                                                      bool wants_priority);

// The same kind, its message followed by `text`.
api::SourceError append_error_text(api::SourceError error, std::string_view text);

}  // namespace veltrax::github
