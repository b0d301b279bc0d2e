/*
 * Assembles an engine from the configuration and answers the questions verbs ask of it: which
 * source a name means, whether that source can do what is wanted, and which cache stands behind
 * it. Lookups go from a name to an entry and then through `usable_source`, which starts the
 * source, so a refusal can come from the name, the build or the start. Cache calls find their
 * cache by source name and do without one when there is none. An expected version waits in one
 * mutex-guarded slot of the engine: `apply_expected_version` fills it, `record_cache_use` empties
 * it into a cache, and the note's destructor clears what is left.
 */
#include "veltrax-core/engine/engine.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "veltrax-core/cache/caching_source.hpp"
#include "veltrax-core/cache/location.hpp"
#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/config/paths.hpp"

namespace veltrax::core {

namespace {

namespace ee = engine_error;

// Scans in stored order and neither starts nor checks the source, so a broken entry is found too.
// The pointer leads into `engine.sources` and holds only while that vector is unchanged.
const ConfiguredSource* find_entry(const Engine& engine, std::string_view name) {
  for (const auto& entry : engine.sources) {
    if (source_name(entry) == name) return &entry;
  }
  return nullptr;
}

// The pointer is borrowed: the engine's map keeps the cache alive. The name is copied into a
// string because this map, unlike `uncached`, has no transparent comparison.
cache::SourceCache* cache_of(const Engine& engine, std::string_view source) {
  const auto found = engine.caches.find(std::string(source));
  return found == engine.caches.end() ? nullptr : found->second.get();
}

// A built entry, or `SourceBroken` with the reason it was not built.
std::expected<SourceHandle, EngineError> built_or_broken(const ConfiguredSource& entry) {
  auto usable = usable_source(entry);
  if (!usable) return std::unexpected(ee::SourceBroken{usable.error().name, usable.error().error});
  return *usable;
}

// The first lookup supplies the exact refusal, `NoSources` or `UnknownSource`. Once it succeeds
// `find_entry` cannot return null, which is what makes the dereference below valid.
std::expected<SourceHandle, EngineError> configured_entry(const Engine& engine,
                                                          std::string_view name) {
  if (auto found = find_configured_source(engine, name); !found) {
    return std::unexpected(std::move(found.error()));
  }
  return built_or_broken(*find_entry(engine, name));
}

bool writable(SourceHandle source) {
  return source.get().source->writes() == api::WriteSupport::supported;
}

}  // namespace

// The lambda spells out its return type because a deduced one would return a copy, and the
// function would then hand out a reference to a dead temporary.
const std::string& source_name(const ConfiguredSource& entry) {
  return std::visit([](const auto& source) -> const std::string& { return source.name; }, entry);
}

// Calls `start` on every lookup, not just the first. A failed start is reported in the shape of a
// broken source, but the entry itself stays a built one, so the next lookup tries to start it
// again.
std::expected<SourceHandle, config::BrokenSource> usable_source(const ConfiguredSource& entry) {
  if (const auto* broken = std::get_if<config::BrokenSource>(&entry)) {
    return std::unexpected(*broken);
  }
  const auto& built = std::get<config::BuiltSource>(entry);
  if (auto started = built.source->start(); !started) {
    return std::unexpected(
        config::BrokenSource{built.name, built.source->kind(), std::move(started.error())});
  }
  return std::cref(built);
}

// Inside each initializer the name means the parameter, not the member of the same name.
// `uncached` and `progress` start out empty and are filled in after construction.
Engine::Engine(std::vector<ConfiguredSource> sources, std::vector<std::string> default_sources,
               WriteBoundary boundary, config::RouteTable routing,
               std::map<std::string, std::shared_ptr<cache::SourceCache>> caches)
    : sources(std::move(sources)),
      default_sources(std::move(default_sources)),
      boundary(std::move(boundary)),
      routing(std::move(routing)),
      caches(std::move(caches)) {}

Engine build_engine(const config::ValidatedConfig& configuration,
                    const config::SourceBuilders& builders,
                    const config::CredentialLookup& credentials,
                    const cache::CacheRemotes& remotes) {
  auto assembled = config::assemble_sources(configuration.sources, builders, credentials);
  const auto locations = cache::cache_locations(configuration, remotes);

  // A source that could not be built keeps no cache. A caching one is
  // reached only through its wrapper from here on.
  std::map<std::string, std::shared_ptr<cache::SourceCache>> caches;
  std::vector<ConfiguredSource> sources;
  for (auto& built : assembled.built) {
    std::optional<config::BrokenSource> loose;
    for (const auto& [name, location] : locations) {
      if (name != built.name) continue;
      // The caveat has to be read while `built.source` still holds the plug-in's own source; the
      // wrapping below moves it away.
      auto cache =
          std::make_shared<cache::SourceCache>(location, built.source->change_token_caveat());
      // Entries in a folder others can write could be forged: the source is
      // not used until the folder is mended. The cache keeps the folders it
      // checked and reaches its files only through them.
      if (auto checked = cache::check_cache_folder(name, *cache); !checked) {
        loose = config::BrokenSource{
            name, std::string(config::plugin_kind_word(configuration.sources.at(name).kind)),
            api::SourceError::config(checked.error())};
        break;
      }
      // The map and the wrapper share one cache object, so a version pinned or expected through
      // the engine reaches the same cache that the source's reads and writes go through.
      caches[built.name] = cache;
      built.source = std::make_shared<cache::CachingSource>(std::move(built.source), cache);
      break;
    }
    // A source refused for its folder takes its place here, among the built ones, and gets no
    // entry in `caches`. The broken ones from assembly follow after the loop.
    if (loose) {
      sources.emplace_back(std::move(*loose));
    } else {
      sources.emplace_back(std::move(built));
    }
  }
  for (auto& broken : assembled.broken) sources.emplace_back(std::move(broken));

  std::vector<std::string> default_sources;
  // A list that is given but empty is taken as it is: a command naming no source then gets
  // `NoSources` from `select_sources`. Without a list every configured name is taken, including
  // sources that could not be built.
  if (configuration.default_sources) {
    default_sources = *configuration.default_sources;
  } else {
    for (const auto& [name, source] : configuration.sources) default_sources.push_back(name);
  }

  // The routes come first because the boundary reads their visibility, and both must be done
  // before `routing` is moved into the engine.
  auto routing = config::build_route_table(configuration.sources);
  auto boundary = build_write_policy_from_config(configuration.write_policy, routing.visibility);
  Engine engine(std::move(sources), std::move(default_sources), std::move(boundary),
                std::move(routing), std::move(caches));
  // A source with no place for a cache says why: setting cache.enabled
  // helps only a source whose plugin is cached at all and that is not set.
  for (const auto& [name, source] : configuration.sources) {
    const bool placed = std::ranges::any_of(
        locations, [&name](const auto& located) { return located.first == name; });
    if (placed) continue;
    const std::string_view kind = config::plugin_kind_word(source.kind);
    // An empty `remotes`, which is the default, must not be called; it counts as naming no remote.
    const bool remote = remotes && remotes(kind, source.config).has_value();
    // The missing remote is tested first, since no setting could help there. With a remote and
    // `enabled` true the reason is `no_folder`; with a remote and `enabled` false it is
    // `not_enabled`; without a remote it is `nothing_to_cache` whatever `enabled` says.
    const auto reason = !remote                ? ee::NoCacheReason::nothing_to_cache
                        : source.cache.enabled ? ee::NoCacheReason::no_folder
                                               : ee::NoCacheReason::not_enabled;
    engine.uncached.emplace(name, ee::NotCached{name, reason, std::string(kind)});
  }
  return engine;
}

// The engine owns a `unique_ptr` and so cannot be copied: callers move theirs in and go on with
// the one returned. Passing no scope removes an earlier one.
Engine with_term_scope(Engine engine, std::optional<std::vector<std::string>> term_scope) {
  engine.boundary.term_scope = std::move(term_scope);
  return engine;
}

namespace {

// Looks at the entries directly instead of through `usable_source`, so ending a command does not
// first call `start` on a source. A failure is collected and the loop goes on, so the remaining
// sources are still told.
std::vector<engine_error::CommandNotEnded> end_sources(const Engine& engine, bool holding_only) {
  std::vector<engine_error::CommandNotEnded> failed;
  for (const auto& entry : engine.sources) {
    const auto* built = std::get_if<config::BuiltSource>(&entry);
    if (built == nullptr) continue;
    if (holding_only && !built->source->holds_writes_until_end()) continue;
    auto ended = built->source->end_command();
    if (!ended) failed.push_back({built->name, std::move(ended.error())});
  }
  return failed;
}

}  // namespace

std::vector<engine_error::CommandNotEnded> end_holding_sources(const Engine& engine) {
  return end_sources(engine, true);
}

std::expected<void, EngineError> end_command(const Engine& engine) {
  auto failed = end_sources(engine, false);
  if (!failed.empty()) return std::unexpected(EngineError(std::move(failed.front())));
  return {};
}

std::expected<std::vector<std::string>, EngineError> select_sources(
    const Engine& engine, const std::vector<std::string>& names) {
  // The default names are returned unchecked, unlike names given by the caller.
  // `resolve_selected_sources` later skips a default that has no entry.
  if (names.empty()) {
    if (engine.default_sources.empty()) return std::unexpected(ee::NoSources{});
    return engine.default_sources;
  }
  std::vector<std::string> selected;
  // Names b, a, b give b, a. One unknown name refuses the whole selection, even after valid ones.
  for (const auto& name : names) {
    auto found = find_configured_source(engine, name);
    if (!found) return std::unexpected(std::move(found.error()));
    // A source asked twice would give two streams of one name, and a page
    // token with two states for one stream.
    if (std::ranges::find(selected, name) == selected.end()) selected.push_back(std::move(*found));
  }
  return selected;
}

// Success only means that the name is configured: a broken source passes, and nothing is started.
std::expected<std::string, EngineError> find_configured_source(const Engine& engine,
                                                               std::string_view name) {
  if (engine.sources.empty()) return std::unexpected(ee::NoSources{});
  if (find_entry(engine, name)) return std::string(name);
  auto configured = configured_source_names(engine);
  // `unique` removes only neighbouring duplicates, which is enough because the names arrive
  // sorted.
  configured.erase(std::unique(configured.begin(), configured.end()), configured.end());
  return std::unexpected(ee::UnknownSource{std::string(name), std::move(configured)});
}

std::expected<SourceHandle, EngineError> built_source_named(const Engine& engine,
                                                            std::string_view name) {
  return configured_entry(engine, name);
}

bool is_configured(const Engine& engine, std::string_view name) {
  return find_entry(engine, name) != nullptr;
}

std::vector<std::string> configured_source_names(const Engine& engine) {
  std::vector<std::string> names;
  for (const auto& entry : engine.sources) names.push_back(source_name(entry));
  std::ranges::sort(names);
  return names;
}

// Adds to `failures` without clearing it, so a caller can gather failures from several steps in
// one list. One source failing to start does not keep the others from being returned.
std::vector<SourceHandle> resolve_selected_sources(const Engine& engine,
                                                   std::vector<SourceFailure>& failures,
                                                   const std::vector<std::string>& selected) {
  std::vector<SourceHandle> handles;
  for (const auto& name : selected) {
    const ConfiguredSource* entry = find_entry(engine, name);
    if (!entry) continue;
    auto usable = usable_source(*entry);
    if (usable) {
      handles.push_back(*usable);
    } else {
      failures.push_back({std::move(usable.error().name), std::move(usable.error().error)});
    }
  }
  return handles;
}

std::string source_kind(SourceHandle source) {
  return source.get().source->kind();
}

config::SourceVisibility declared_visibility(const Engine& engine, std::string_view name) {
  const auto found = engine.routing.visibility.find(std::string(name));
  return found == engine.routing.visibility.end() ? config::SourceVisibility::Unknown
                                                  : found->second;
}

// The order of the tests decides. A reference within one source, or from a private source, exposes
// nothing. After that a target source declared private is enough, and `known_private` catches
// single items of sources not declared so. A writing source of unknown visibility is treated like
// a public one: its reference into a private source answers true.
bool reference_exposes_private(const Engine& engine, std::string_view writing_source,
                               const GlobalId& referenced,
                               const std::vector<GlobalId>& known_private) {
  if (referenced.source == writing_source) return false;
  if (declared_visibility(engine, writing_source) == config::SourceVisibility::Private) {
    return false;
  }
  if (declared_visibility(engine, referenced.source) == config::SourceVisibility::Private) {
    return true;
  }
  return std::ranges::find(known_private, referenced) != known_private.end();
}

std::expected<SourceHandle, EngineError> comment_source_for(const Engine& engine,
                                                            const GlobalId& task) {
  auto source = configured_entry(engine, task.source);
  if (!source) return source;
  if (source->get().source->capabilities().comments == api::Support::unsupported) {
    return std::unexpected(ee::NoComments{task.source, source_kind(*source)});
  }
  return source;
}

// The refusals of `comment_source_for` come first, so a read-only source without comments answers
// `NoComments`, not `CommentsNotWritable`.
std::expected<SourceHandle, EngineError> writable_comment_source_for(const Engine& engine,
                                                                     const GlobalId& task) {
  auto source = comment_source_for(engine, task);
  if (source && !writable(*source)) {
    return std::unexpected(ee::CommentsNotWritable{task.source, source_kind(*source)});
  }
  return source;
}

std::expected<SourceHandle, EngineError> metadata_source_for(const Engine& engine,
                                                             const GlobalId& target,
                                                             api::RenderedItemKind kind) {
  auto source = built_source_named(engine, target.source);
  if (!source) return source;
  // Tested before document support, so a read-only source without documents is refused as
  // `MetadataNotWritable`. The document test applies only when the item is a document.
  if (!writable(*source)) {
    return std::unexpected(ee::MetadataNotWritable{target.source, kind, source_kind(*source)});
  }
  if (kind == api::RenderedItemKind::document &&
      source->get().source->capabilities().documents == api::Support::unsupported) {
    return std::unexpected(ee::NoDocuments{target.source, source_kind(*source)});
  }
  return source;
}

bool has_cache(const Engine& engine, std::string_view source) {
  return cache_of(engine, source) != nullptr;
}

void pin_task_version(const Engine& engine, const GlobalId& task, std::string version) {
  if (auto* cache = cache_of(engine, task.source))
    cache->pin_version(task.native, std::move(version));
}

// Points at the boxed slot, whose address stays the same when the engine is moved. The constructor
// takes no lock, which `apply_expected_version` relies on, as it already holds that lock.
ExpectedVersionNote::ExpectedVersionNote(const Engine& engine)
    : pending_(engine.pending_version_.get()) {}

// Emptying the other note keeps its destructor from clearing the version, so only the note that
// ends up with the verb does so.
ExpectedVersionNote::ExpectedVersionNote(ExpectedVersionNote&& other) noexcept
    : pending_(std::exchange(other.pending_, nullptr)) {}

ExpectedVersionNote::~ExpectedVersionNote() {
  if (!pending_) return;
  std::lock_guard guard(pending_->lock);
  pending_->version.reset();
}

std::expected<ExpectedVersionNote, EngineError> apply_expected_version(const Engine& engine,
                                                                       std::string_view source,
                                                                       std::string version) {
  auto found = find_configured_source(engine, source);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!has_cache(engine, source)) {
    // A source can lack both a cache and a recorded reason, for example one whose cache folder
    // failed its check; it gets the plain `NotCached` below, carrying just the name.
    const auto why = engine.uncached.find(source);
    if (why != engine.uncached.end()) return std::unexpected(why->second);
    return std::unexpected(ee::NotCached{.source = std::string(source)});
  }
  // Locked only after all checks, so a refused call leaves an earlier pending version in place.
  // The temporary note in the return is destroyed while this lock is still held; having been moved
  // from, it returns early instead of locking the same mutex again.
  std::lock_guard guard(engine.pending_version_->lock);
  engine.pending_version_->version = std::move(version);
  return ExpectedVersionNote(engine);
}

std::expected<std::optional<ExpectedVersionNote>, EngineError> set_copy_expectation(
    const Engine& engine, const std::optional<std::string>& expect, bool one_task_by_id,
    std::string_view destination) {
  // No expectation is a success holding no note, which callers must tell apart from a refusal.
  if (!expect) return std::nullopt;
  if (!one_task_by_id) return std::unexpected(ee::ExpectOneTask{});
  auto note = apply_expected_version(engine, destination, *expect);
  if (!note) return std::unexpected(std::move(note.error()));
  return std::optional<ExpectedVersionNote>(std::move(*note));
}

void reset_cache_note(const Engine& engine) {
  std::lock_guard guard(engine.pending_version_->lock);
  engine.pending_version_->version.reset();
}

// The slot does not record which source it was meant for: the first task operation to get here
// takes the version, whatever its source. `exchange` leaves the slot truly empty, where a plain
// move would leave an optional that still holds a string. The inner block releases the lock before
// the cache is called.
void record_cache_use(const Engine& engine, std::string_view source, const api::NativeId& task) {
  std::optional<std::string> version;
  {
    std::lock_guard guard(engine.pending_version_->lock);
    version = std::exchange(engine.pending_version_->version, std::nullopt);
  }
  if (!version) return;
  if (auto* cache = cache_of(engine, source)) cache->expect_version(task, std::move(*version));
}

std::optional<ExpectedWrite> take_sent_write(const Engine& engine, const GlobalId& task) {
  auto* cache = cache_of(engine, task.source);
  if (!cache) return std::nullopt;
  return cache->take_expected_write(task.native);
}

// Caches that report no write are skipped. With sequences 4, none and 7 the third cache is chosen,
// and only its write is taken out. Testing `latest` for null lets the first sequence found win
// even if it is 0.
std::optional<ExpectedWrite> take_last_expected_write(const Engine& engine) {
  cache::SourceCache* latest = nullptr;
  std::uint64_t latest_sequence = 0;
  for (const auto& [name, cache] : engine.caches) {
    const auto sequence = cache->last_write_sequence();
    if (sequence && (!latest || *sequence > latest_sequence)) {
      latest = cache.get();
      latest_sequence = *sequence;
    }
  }
  if (!latest) return std::nullopt;
  return latest->take_last_expected_write();
}

}  // namespace veltrax::core
