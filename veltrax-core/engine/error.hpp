// EngineError: the one error type of the engine layer. The query, write,
// copy and template engines report every refusal and every failure of a
// command with it; it ends the command. (One source failing inside a query
// is not one: it stands as a `SourceFailure` beside the other answers.)
//
// Each variant carries the values its message names, and `text()` is the
// only place the messages live: the driver's `veltrax: ` line, the failure
// document's `message` and a copy outcome's failure all take that text.
// Values a user typed that a message echoes (a source name, a recorded
// template reference) are shown in quoted form; everything else as given.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/template/failure.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// The two copy flags `--create` cannot be given with.
enum class CreateFlag { match_by, recreate };
// "--match-by" or "--recreate".
std::string_view word(CreateFlag flag);

class EngineError;

namespace engine_error {

// Values named "item", "what", "project", "id" are texts the calling engine
// fills in the form it chooses (a qualified id, a kind word, a title).

struct UnknownSource {
  std::string name;
  // Every configured name, in byte order, each once.
  std::vector<std::string> configured;
  bool operator==(const UnknownSource&) const = default;
};
struct BadPageToken {
  std::string reason;
  bool operator==(const BadPageToken&) const = default;
};
struct NoSources {
  bool operator==(const NoSources&) const = default;
};
struct NotPrivateDestination {
  std::string item;
  std::string destination;
  config::SourceVisibility declared = config::SourceVisibility::Unknown;
  bool operator==(const NotPrivateDestination&) const = default;
};
struct DestinationNotPrivate {
  std::string destination;
  // What the destination's backend reported for the item.
  api::StoreVisibility reported = api::StoreVisibility::unknown;
  std::string item;
  bool operator==(const DestinationNotPrivate&) const = default;
};
struct VisibilityUnreadable {
  std::string destination;
  std::string item;
  api::SourceError error;
  bool operator==(const VisibilityUnreadable&) const = default;
};
struct BoundaryRefused {
  std::string item;
  std::string destination;
  std::string reason;
  bool operator==(const BoundaryRefused&) const = default;
};
struct BoundaryUnavailable {
  std::string item;
  std::string destination;
  std::string reason;
  bool operator==(const BoundaryUnavailable&) const = default;
};
struct PrivateSourceReference {
  std::string item;
  std::string private_source;
  std::string destination;
  bool operator==(const PrivateSourceReference&) const = default;
};
struct PrivateItemReference {
  std::string item;
  std::string private_item;
  std::string destination;
  bool operator==(const PrivateItemReference&) const = default;
};
struct ReferenceUnclassified {
  std::string item;
  std::string referenced;
  // Why the classification is unknown.
  std::string why;
  std::string destination;
  bool operator==(const ReferenceUnclassified&) const = default;
};
struct ProjectUnclassified {
  std::string project;
  std::string why;
  bool operator==(const ProjectUnclassified&) const = default;
};
struct PrivateMember {
  std::string item;
  std::string project;
  bool operator==(const PrivateMember&) const = default;
};
// The write-side refusals that name a source and its plug-in kind.
struct DestinationNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const DestinationNotWritable&) const = default;
};
struct NoDocuments {
  std::string source;
  std::string plugin;
  bool operator==(const NoDocuments&) const = default;
};
struct ExpectOneTask {
  bool operator==(const ExpectOneTask&) const = default;
};
// Why a source keeps no cache: its `cache.enabled` is not set, its plugin
// has nothing a cache could keep (`plugin` names it), or the setting is on
// but no folder for the cache is known.
enum class NoCacheReason { not_enabled, nothing_to_cache, no_folder };
struct NotCached {
  std::string source;
  NoCacheReason reason = NoCacheReason::not_enabled;
  std::string plugin{};
  bool operator==(const NotCached&) const = default;
};
struct NoComments {
  std::string source;
  std::string plugin;
  bool operator==(const NoComments&) const = default;
};
struct CommentsNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const CommentsNotWritable&) const = default;
};
struct StatusNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const StatusNotWritable&) const = default;
};
struct MetadataNotWritable {
  std::string source;
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string plugin;
  bool operator==(const MetadataNotWritable&) const = default;
};
struct PriorityNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const PriorityNotWritable&) const = default;
};
struct ContentNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const ContentNotWritable&) const = default;
};
struct UpdateNotWritable {
  std::string source;
  std::string plugin;
  bool operator==(const UpdateNotWritable&) const = default;
};
struct AssetNotReferenced {
  std::string what;
  std::string asset;
  bool operator==(const AssetNotReferenced&) const = default;
};
struct MissingAsset {
  std::string what;
  std::string asset;
  bool operator==(const MissingAsset&) const = default;
};
struct AssetGivenTwice {
  std::string what;
  std::string asset;
  bool operator==(const AssetGivenTwice&) const = default;
};
struct AssetsUnsupported {
  std::string source;
  std::string asset;
  std::string item;
  std::string plugin;
  enum class Why {
    // The plugin declares image assets unsupported.
    unsupported,
    // It stores them but lists none back (a plug-in program).
    unlisted,
    // The record is a project, which a copy writes without its images.
    project,
  };
  Why why = Why::unsupported;
  bool operator==(const AssetsUnsupported&) const = default;
};
struct AssetNotHeld {
  std::string item;
  std::string asset;
  // The item's source when it is a plug-in, whose images no read lists.
  std::optional<std::string> unlisted_by = std::nullopt;
  bool operator==(const AssetNotHeld&) const = default;
};
struct CreateNotWritable {
  std::string source;
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string plugin;
  bool operator==(const CreateNotWritable&) const = default;
};
struct RenderNotWritable {
  std::string source;
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string plugin;
  bool operator==(const RenderNotWritable&) const = default;
};
struct MissingAnswers {
  std::string item;
  // The required variables without an answer; at least one.
  std::vector<std::string> names;
  std::string detail;
  bool operator==(const MissingAnswers&) const = default;
};
struct Template {
  TemplateError failure;
  bool operator==(const Template&) const = default;
};
struct NoStoredAnswers {
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string id;
  std::string reason;
  bool operator==(const NoStoredAnswers&) const = default;
};
struct NoTemplate {
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string id;
  bool operator==(const NoTemplate&) const = default;
};
struct MalformedProvenance {
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string id;
  std::string reason;
  bool operator==(const MalformedProvenance&) const = default;
};
struct TemplateNotAFile {
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string id;
  // The recorded template reference, shown quoted.
  std::string reference;
  bool operator==(const TemplateNotAFile&) const = default;
};
// A recorded template file that is neither a declared template nor the
// file the item was rendered from, so it is not read on the item's word.
struct TemplateNotTrusted {
  api::RenderedItemKind item_kind = api::RenderedItemKind::task;
  std::string id;
  // The recorded template reference, shown quoted.
  std::string reference;
  bool operator==(const TemplateNotTrusted&) const = default;
};
struct NoPriority {
  std::string source;
  std::string task;
  api::Priority priority = api::Priority::none;
  std::string plugin;
  bool operator==(const NoPriority&) const = default;
};
struct NoSuchProject {
  std::string id;
  bool operator==(const NoSuchProject&) const = default;
};
struct NoSuchDocument {
  std::string id;
  bool operator==(const NoSuchDocument&) const = default;
};
struct NotAGroup {
  GlobalId task;
  // What the task holds under the key, shown as compact JSON.
  nlohmann::json value;
  std::string key;
  bool operator==(const NotAGroup&) const = default;
};
struct DependencyCycle {
  std::vector<GlobalId> tasks;
  bool operator==(const DependencyCycle&) const = default;
};
// A write of dependencies that would close a cycle of `blocks` edges: the
// item the write is of, then each item depending on the next, back to it.
struct CycleClosed {
  std::string item_kind;  // "task" or "project"
  std::vector<GlobalId> path;
  // In a copy, the item whose dependencies the write carries.
  std::optional<GlobalId> copied_from = {};
  bool operator==(const CycleClosed&) const = default;
};
struct NoSuchTask {
  std::string id;
  // Set when the id came from a dependency entry rather than from the user:
  // the task holding the entry, and the entry as that task holds it.
  std::string holder = {};
  std::string entry = {};
  bool operator==(const NoSuchTask&) const = default;
};
struct NoSuchComment {
  std::string task;
  std::string comment;
  bool operator==(const NoSuchComment&) const = default;
};
struct SourceBroken {
  std::string source;
  // Why the source could not be built.
  api::SourceError error;
  bool operator==(const SourceBroken&) const = default;
};
struct SourceFailed {
  std::string source;
  api::SourceError error;
  bool operator==(const SourceFailed&) const = default;
};
// A source that failed when it was told the command had ended, the moment
// it keeps what it held of the command's writes.
struct CommandNotEnded {
  std::string source;
  api::SourceError error;
  bool operator==(const CommandNotEnded&) const = default;
};
// What a write names in another field of the item it writes.
enum class ReferenceField { project, depends_on, delivers };
// An item a write names in the source it writes to, which that source does
// not hold.
struct DanglingReference {
  // The item written, as the writing verb names it ("the new task", "md:T-1").
  std::string item;
  std::string source;
  ReferenceField field = ReferenceField::project;
  api::ItemKind kind = api::ItemKind::task;
  // The native id named.
  std::string id;
  bool operator==(const DanglingReference&) const = default;
};
struct DestinationBroken {
  std::string source;
  api::SourceError error;
  bool operator==(const DestinationBroken&) const = default;
};
struct NoSuchItem {
  std::string id;
  bool operator==(const NoSuchItem&) const = default;
};
struct StaleOrigin {
  std::string item;
  std::string origin;
  bool operator==(const StaleOrigin&) const = default;
};
struct StaleLink {
  std::string item;
  std::string copy;
  bool operator==(const StaleLink&) const = default;
};
struct CreateWith {
  CreateFlag flag = CreateFlag::match_by;
  bool operator==(const CreateWith&) const = default;
};
struct CommentsNotCarried {
  std::string source;
  std::string plugin;
  bool operator==(const CommentsNotCarried&) const = default;
};
struct QueryNotTasks {
  bool operator==(const QueryNotTasks&) const = default;
};
struct CommentsNotDocuments {
  bool operator==(const CommentsNotDocuments&) const = default;
};
struct ChangedWhileCopied {
  GlobalId item;
  bool operator==(const ChangedWhileCopied&) const = default;
};
struct CreateCarried {
  GlobalId item;
  GlobalId counterpart;
  bool operator==(const CreateCarried&) const = default;
};
struct NotAMember {
  GlobalId task;
  // The projects the task was checked against.
  std::vector<GlobalId> projects;
  bool operator==(const NotAMember&) const = default;
};
struct UnrecordedMember {
  GlobalId task;
  GlobalId prerequisite;
  std::string destination;
  bool operator==(const UnrecordedMember&) const = default;
};
struct Misrouted {
  GlobalId item;
  GlobalId copy;
  // The source the item's repositories now route it to.
  std::string routed_to;
  bool operator==(const Misrouted&) const = default;
};
struct CopySourceFailed {
  std::string source;
  api::SourceError error;
  bool operator==(const CopySourceFailed&) const = default;
};
// A copy that failed and whose undo failed as well.
struct RollbackFailed {
  // Why the copy failed; never null.
  std::shared_ptr<const EngineError> cause;
  // Why the undo failed.
  api::SourceError error;
  // The items still holding what the copy wrote.
  std::vector<GlobalId> holding;
  // What may hold what it wrote, since the answer to a write of it was
  // lost: an item by its id, or a creation that gave back none said by what
  // it copied. With `holding`, never both empty.
  std::vector<std::string> maybe_holding;
  // The images the copy uploaded, which no undo takes back, each said as
  // `uploads_left` says it.
  std::vector<std::string> uploads;
  // Compares the causes, not the boxes.
  bool operator==(const RollbackFailed& other) const;
};

// A copy that failed and whose undo took back everything it had written.
struct CopyUndone {
  // Why the copy failed; never null.
  std::shared_ptr<const EngineError> cause;
  // The items the undo wrote back, deleted or put right, in undo order,
  // each once.
  std::vector<GlobalId> taken_back;
  // The items a write whose outcome was unknown went to, which the undo
  // read back and left as they were before the copy: that write is settled.
  std::vector<GlobalId> settled;
  // As for `RollbackFailed`. Never all three empty.
  std::vector<std::string> uploads;
  // Compares the causes, not the boxes.
  bool operator==(const CopyUndone& other) const;
};

}  // namespace engine_error

class EngineError {
 public:
  // Alternatives in tag order: the failure document numbers them so.
  using Variant = std::variant<
      engine_error::UnknownSource, engine_error::BadPageToken, engine_error::NoSources,
      engine_error::NotPrivateDestination, engine_error::DestinationNotPrivate,
      engine_error::VisibilityUnreadable, engine_error::BoundaryRefused,
      engine_error::BoundaryUnavailable, engine_error::PrivateSourceReference,
      engine_error::PrivateItemReference, engine_error::ReferenceUnclassified,
      engine_error::ProjectUnclassified, engine_error::PrivateMember,
      engine_error::DestinationNotWritable, engine_error::NoDocuments, engine_error::ExpectOneTask,
      engine_error::NotCached, engine_error::NoComments, engine_error::CommentsNotWritable,
      engine_error::StatusNotWritable, engine_error::MetadataNotWritable,
      engine_error::PriorityNotWritable, engine_error::ContentNotWritable,
      engine_error::UpdateNotWritable, engine_error::AssetNotReferenced, engine_error::MissingAsset,
      engine_error::AssetGivenTwice, engine_error::AssetsUnsupported, engine_error::AssetNotHeld,
      engine_error::CreateNotWritable, engine_error::RenderNotWritable,
      engine_error::MissingAnswers, engine_error::Template, engine_error::NoStoredAnswers,
      engine_error::NoTemplate, engine_error::MalformedProvenance, engine_error::TemplateNotAFile,
      engine_error::NoPriority, engine_error::NoSuchProject, engine_error::NoSuchDocument,
      engine_error::NotAGroup, engine_error::DependencyCycle, engine_error::NoSuchTask,
      engine_error::NoSuchComment, engine_error::SourceBroken, engine_error::SourceFailed,
      engine_error::DestinationBroken, engine_error::NoSuchItem, engine_error::StaleOrigin,
      engine_error::StaleLink, engine_error::CreateWith, engine_error::CommentsNotCarried,
      engine_error::QueryNotTasks, engine_error::CommentsNotDocuments,
      engine_error::ChangedWhileCopied, engine_error::CreateCarried, engine_error::NotAMember,
      engine_error::UnrecordedMember, engine_error::Misrouted, engine_error::CopySourceFailed,
      engine_error::RollbackFailed, engine_error::TemplateNotTrusted, engine_error::CopyUndone,
      engine_error::CommandNotEnded, engine_error::DanglingReference, engine_error::CycleClosed>;

  // The number of alternative V in `Variant`; one past the last when V is
  // none of them.
  template <typename V>
  static constexpr std::size_t index_of =
      []<typename... Alternatives>(std::type_identity<std::variant<Alternatives...>>) {
        std::size_t index = 0;
        ((std::is_same_v<V, Alternatives> ? false : (++index, true)) && ...);
        return index;
      }(std::type_identity<Variant>{});

  // From any variant: `EngineError err = engine_error::NoSources{};`.
  template <typename V>
  requires(index_of<std::remove_cvref_t<V>> < std::variant_size_v<Variant>) EngineError(V&& variant)
      : tag_(index_of<std::remove_cvref_t<V>>),
        value_(std::make_shared<const std::remove_cvref_t<V>>(std::forward<V>(variant))) {}

  // The variant's number, 0 to 62, in declaration order.
  std::size_t tag() const { return tag_; }

  template <typename V>
  const V* get_if() const {
    return tag_ == index_of<V> ? static_cast<const V*>(value_.get()) : nullptr;
  }

  // Calls `f` with the alternative held and answers what it answers; `f`
  // takes every alternative and answers one type for all of them.
  template <typename F>
  decltype(auto) visit(F&& f) const;

  // The complete message: one or more lines, most ending with a `next:`
  // line; no final line feed.
  std::string text() const;

  bool operator==(const EngineError& other) const;

 private:
  // The alternative lives in a shared, immutable box rather than in a
  // std::variant: with this many alternatives, every file that copied, moved
  // or destroyed such a variant compiled tens of thousands of lines of
  // instantiations. Copies share the box; nothing changes an error once made.
  std::size_t tag_;
  std::shared_ptr<const void> value_;
};

template <typename F>
decltype(auto) EngineError::visit(F&& f) const {
  using Result = std::invoke_result_t<F&, const std::variant_alternative_t<0, Variant>&>;
  return [&]<std::size_t... I>(std::index_sequence<I...>)->Result {
    using Call = Result (*)(F&, const void*);
    static constexpr Call calls[] = {[](F& g, const void* value) -> Result {
      return g(*static_cast<const std::variant_alternative_t<I, Variant>*>(value));
    }...};
    return calls[tag_](f, value_.get());
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// For the copy engine, where an engine failure travels as a source failure:
// `CopySourceFailed` gives back its source error unchanged; every other
// variant becomes a `refused` error whose message is the complete text.
api::SourceError source_error_from_engine_error(const EngineError& error);

// A `RollbackFailed` boxing `cause`.
EngineError rollback_failed(EngineError cause, api::SourceError error,
                            std::vector<GlobalId> holding, std::vector<std::string> uploads = {},
                            std::vector<std::string> maybe_holding = {});

// A `CopyUndone` boxing `cause`.
EngineError copy_undone(EngineError cause, std::vector<GlobalId> taken_back,
                        std::vector<GlobalId> settled = {}, std::vector<std::string> uploads = {});

// Whether a source's failure says that the write it sent may have landed
// with no answer to tell it so ("…, so whether {service} applied it is
// unknown; next: …").
bool says_outcome_unknown(const api::SourceError& error);

}  // namespace veltrax::core
