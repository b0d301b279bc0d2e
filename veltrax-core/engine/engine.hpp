// The engine: the value every verb runs on. The driver builds one per
// invocation from the loaded configuration (`build_engine`) and every verb
// borrows it.
//
// It holds every configured source exactly once (the built ones in name
// order, then those that could not be built, each with the reason), the
// default selection, the write boundary, the routes and declared visibility
// of every source, the caches of the caching sources, and the version a
// pending `--expect` names. The engine never builds a source itself:
// assembly builds them and the copy engine builds the boundary; the engine
// owns what they return.
//
// Also here: how a command's source selection resolves into configured
// sources, the lookups that find one source by name and refuse what a verb
// cannot do with it, and what the engine asks of and takes from the source
// caches.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrax-core/cache/location.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/progress.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

namespace cache {
class SourceCache;
}
class ExpectedVersionNote;

// One configured source: built (its name and its source), or broken (its
// name, its plug-in kind word and the error its factory returned).
using ConfiguredSource = std::variant<config::BuiltSource, config::BrokenSource>;

const std::string& source_name(const ConfiguredSource& entry);

// A built source as the reads pass it around; it never outlives the engine.
using SourceHandle = std::reference_wrapper<const config::BuiltSource>;

// The entry's source, started if it starts on first use (a plug-in
// program): every lookup that hands a source out goes through here. Broken
// when it was not built, or could not start, with its name, kind word and
// reason.
std::expected<SourceHandle, config::BrokenSource> usable_source(const ConfiguredSource& entry);

struct Engine {
  // Built sources in name order, then broken ones in name order.
  std::vector<ConfiguredSource> sources;
  // The configuration's `default_sources` as given, else every configured
  // name in byte order.
  std::vector<std::string> default_sources;
  WriteBoundary boundary;
  config::RouteTable routing;
  // The cache of each caching built source, by name; each shared with the
  // source's caching wrapper.
  std::map<std::string, std::shared_ptr<cache::SourceCache>> caches;
  // Why each configured source without a cache has none, for the refusal of
  // a write that needs one; a source missing here is one whose cache.enabled
  // is not set.
  std::map<std::string, engine_error::NotCached, std::less<>> uncached;
  // Told how long work goes (a copy, a long walk) when someone shows it;
  // none otherwise.
  std::shared_ptr<Progress> progress;

  Engine(std::vector<ConfiguredSource> sources, std::vector<std::string> default_sources,
         WriteBoundary boundary, config::RouteTable routing,
         std::map<std::string, std::shared_ptr<cache::SourceCache>> caches);

  // The version a pending `--expect` names, until a task operation claims it.
  struct PendingVersion {
    std::mutex lock;
    std::optional<std::string> version;
  };

 private:
  friend class ExpectedVersionNote;
  friend std::expected<ExpectedVersionNote, EngineError> apply_expected_version(
      const Engine& engine, std::string_view source, std::string version);
  friend void reset_cache_note(const Engine& engine);
  friend void record_cache_use(const Engine& engine, std::string_view source,
                               const api::NativeId& task);
  // Boxed so the engine can move.
  std::unique_ptr<PendingVersion> pending_version_ = std::make_unique<PendingVersion>();
};

// Held by a verb that applied an expected version: clears the engine's
// pending version when the verb ends, whether or not anything claimed it.
// It must not outlive the engine.
class [[nodiscard]] ExpectedVersionNote {
 public:
  explicit ExpectedVersionNote(const Engine& engine);
  ExpectedVersionNote(ExpectedVersionNote&& other) noexcept;
  ExpectedVersionNote& operator=(ExpectedVersionNote&&) = delete;
  ~ExpectedVersionNote();

 private:
  Engine::PendingVersion* pending_;
};

// ---- Construction -----------------------------------------------------------

// Builds every configured source through `builders` (the run's clock is bound
// into them) with `credentials`, opens the caches the configuration asks for
// of the kinds whose factories name a remote (`remotes`; none without it),
// wrapping each caching source, and builds the routing and the write
// boundary. Never fails: a source that cannot be built is kept as broken.
Engine build_engine(const config::ValidatedConfig& configuration,
                    const config::SourceBuilders& builders,
                    const config::CredentialLookup& credentials,
                    const cache::CacheRemotes& remotes = {});

// The engine with its boundary's term scope replaced.
Engine with_term_scope(Engine engine, std::optional<std::vector<std::string>> term_scope);

// Tells every built source, in name order, that the command's work is done
// (`end_command`): a source that holds back writes keeps them now. Every
// source is told, also after one has failed; the first failure is the
// answer (`CommandNotEnded`). A source told already, and sent nothing
// since, is not told again.
std::expected<void, EngineError> end_command(const Engine& engine);

// As `end_command` for the sources that may hold writes back until then
// (`holds_writes_until_end`), answering every one that failed, in name
// order; the others keep what they hold of the command until its end.
std::vector<engine_error::CommandNotEnded> end_holding_sources(const Engine& engine);

// ---- Selection and lookups ----------------------------------------------------

// The names given (each checked, the first refusal returned; a name given
// twice is kept once, at its first place), else the default selection, else
// `NoSources`.
std::expected<std::vector<std::string>, EngineError> select_sources(
    const Engine& engine, const std::vector<std::string>& names);

// The name when some entry, built or broken, has it; `NoSources` when
// nothing is configured; `UnknownSource` otherwise.
std::expected<std::string, EngineError> find_configured_source(const Engine& engine,
                                                               std::string_view name);

// The built entry of that name; `SourceBroken` for one that was not built
// or could not start.
std::expected<SourceHandle, EngineError> built_source_named(const Engine& engine,
                                                            std::string_view name);

bool is_configured(const Engine& engine, std::string_view name);

// Every configured name, in byte order.
std::vector<std::string> configured_source_names(const Engine& engine);

// The built sources of the selection, in its order, started. A broken one
// (not built, or it could not start) appends its failure to `failures`; a
// name with no entry is skipped.
std::vector<SourceHandle> resolve_selected_sources(const Engine& engine,
                                                   std::vector<SourceFailure>& failures,
                                                   const std::vector<std::string>& selected);

// The source's plug-in kind word.
std::string source_kind(SourceHandle source);

// The visibility the configuration declares; unknown for an unknown name.
config::SourceVisibility declared_visibility(const Engine& engine, std::string_view name);

// Whether a write to `writing_source` carrying a reference to `referenced`
// would name a private item where it does not belong.
bool reference_exposes_private(const Engine& engine, std::string_view writing_source,
                               const GlobalId& referenced,
                               const std::vector<GlobalId>& known_private);

// The source of a task whose comments a verb reads: `NoComments` when its
// plug-in has none.
std::expected<SourceHandle, EngineError> comment_source_for(const Engine& engine,
                                                            const GlobalId& task);
// As `comment_source_for`, and `CommentsNotWritable` without a write side.
std::expected<SourceHandle, EngineError> writable_comment_source_for(const Engine& engine,
                                                                     const GlobalId& task);
// The source of an item whose metadata a verb sets.
std::expected<SourceHandle, EngineError> metadata_source_for(const Engine& engine,
                                                             const GlobalId& target,
                                                             api::RenderedItemKind kind);

// ---- Source caches ------------------------------------------------------------
// A source without a cache is not cached: these answer none or do nothing.

bool has_cache(const Engine& engine, std::string_view source);

// Records with the task's source cache that the caller holds this version of
// the task (`--pin`).
void pin_task_version(const Engine& engine, const GlobalId& task, std::string version);

// Keeps the `--expect` version as the engine's pending one, replacing any
// earlier one, for the next task operation to claim. The source must be
// configured (`UnknownSource`) and cached (`NotCached`). The verb holds the
// note until it ends.
std::expected<ExpectedVersionNote, EngineError> apply_expected_version(const Engine& engine,
                                                                       std::string_view source,
                                                                       std::string version);

// A copy's `--expect`: no note without one; with one, the copy must copy
// exactly one task named by id (`ExpectOneTask`), then as
// `apply_expected_version` for its destination.
std::expected<std::optional<ExpectedVersionNote>, EngineError> set_copy_expectation(
    const Engine& engine, const std::optional<std::string>& expect, bool one_task_by_id,
    std::string_view destination);

// Clears the pending version.
void reset_cache_note(const Engine& engine);

// The claim of a task operation on `task` of `source`: takes the pending
// version out, leaving none, and hands it to the source's cache as the
// version the task's next write expects. Without a cache it is dropped; a
// version is used at most once.
void record_cache_use(const Engine& engine, std::string_view source, const api::NativeId& task);

// The task's expected write, taken out of its source's cache.
std::optional<ExpectedWrite> take_sent_write(const Engine& engine, const GlobalId& task);

// The most recent expected write of the process: of the cache whose most
// recent write has the highest sequence number, taken out.
std::optional<ExpectedWrite> take_last_expected_write(const Engine& engine);

}  // namespace veltrax::core
