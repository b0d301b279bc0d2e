// The engine: the value every verb runs on. The driver builds one per
// invocation from the loaded configuration (`build_engine`) and every verb
// borrows it.
//
// It holds every configured source exactly once (the built ones in name
// order, then those that could not be built, each with the reason), the
// default selection, the write boundary, the routes and declared visibility
// of every source, the per-source cache stores, and the version a pending
// `--expect` names. The engine never builds a source itself: assembly builds
// them, the cache opens stores and wraps cached sources, and the copy engine
// builds the boundary; the engine owns what they return.
//
// Also here: how a command's source selection resolves into configured
// sources, the lookups that find one source by name and refuse what a verb
// cannot do with it, and the thin per-source cache operations.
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

#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/config/validate.hpp"
#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// One configured source: built (its name and its source), or broken (its
// name, its plug-in kind word and the error its factory returned).
using ConfiguredSource = std::variant<config::BuiltSource, config::BrokenSource>;

const std::string& source_name(const ConfiguredSource& entry);

// A built source as the reads pass it around; it never outlives the engine.
using SourceHandle = std::reference_wrapper<const config::BuiltSource>;

struct Engine {
  // Built sources in name order, then broken ones in name order.
  std::vector<ConfiguredSource> sources;
  // The configuration's `default_sources` as given, else every configured
  // name in byte order.
  std::vector<std::string> default_sources;
  WriteBoundary boundary;
  config::RouteTable routing;
  // One store per cached built source, by name.
  std::map<std::string, std::shared_ptr<cache::Store>> caches;

  Engine(std::vector<ConfiguredSource> sources, std::vector<std::string> default_sources,
         WriteBoundary boundary, config::RouteTable routing,
         std::map<std::string, std::shared_ptr<cache::Store>> caches);

 private:
  friend std::expected<void, EngineError> set_expectation(const Engine& engine,
                                                          std::string_view source,
                                                          std::string version);
  friend void hand_over_expectation(const Engine& engine, std::string_view source,
                                    const api::NativeId& task);
  struct Pending {
    std::mutex lock;
    std::optional<std::string> version;
  };
  // Boxed so the engine can move.
  std::unique_ptr<Pending> pending_expectation_ = std::make_unique<Pending>();
};

// ---- Construction -----------------------------------------------------------

// Builds every configured source through `builders` (the run's clock is bound
// into them) with `credentials`, opens the caches the configuration asks for,
// and builds the routing and the write boundary. Never fails: a source that
// cannot be built is kept as broken.
Engine build_engine(const config::ValidatedConfig& configuration,
                    const config::SourceBuilders& builders,
                    const config::CredentialLookup& credentials);

// The engine with its boundary's term scope replaced.
Engine with_term_scope(Engine engine, std::optional<std::vector<std::string>> term_scope);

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

// The built entry of that name; `SourceBroken` for one that was not built.
std::expected<SourceHandle, EngineError> built_source_named(const Engine& engine,
                                                            std::string_view name);

bool is_configured(const Engine& engine, std::string_view name);

// Every configured name, in byte order.
std::vector<std::string> configured_source_names(const Engine& engine);

// The built sources of the selection, in its order. A broken one appends its
// failure to `failures`; a name with no entry is skipped.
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

// ---- Per-source caches --------------------------------------------------------
// A source without a store is not cached: these answer none or do nothing.

std::optional<api::Entry> cached_task_entry(const Engine& engine, const GlobalId& task);
std::optional<std::string> cached_comments_entry(const Engine& engine, const GlobalId& task);
void store_cached_comments(const Engine& engine, const GlobalId& task, std::string comments);
bool has_cache(const Engine& engine, std::string_view source);

// Keeps the `--expect` version of a write to `source`, which must be
// configured and cached (`NotCached` otherwise).
std::expected<void, EngineError> set_expectation(const Engine& engine, std::string_view source,
                                                 std::string version);

// A copy's `--expect`: nothing without one; with one, the copy must copy
// exactly one task named by id (`ExpectOneTask`), then as `set_expectation`
// for its destination.
std::expected<void, EngineError> set_copy_expectation(const Engine& engine,
                                                      const std::optional<std::string>& expect,
                                                      bool one_task_by_id,
                                                      std::string_view destination);

// Takes the pending version out and hands it to the source's cache for the
// task; without a cache it is dropped. A version is used at most once.
void hand_over_expectation(const Engine& engine, std::string_view source,
                           const api::NativeId& task);

// The first write record any cache holds, caches visited in name order.
std::optional<cache::WriteRecord> take_held_write_record(const Engine& engine);

}  // namespace veltrax::core
