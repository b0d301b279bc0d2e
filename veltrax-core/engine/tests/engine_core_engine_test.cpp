/*
 * Exercises the engine as a whole: building it from a configuration, choosing and looking up
 * sources, and the hooks between the engine and the caches of its sources. Scripted sources take
 * the place of real ones, and the builders can be told to refuse some names, which gives engines
 * with broken sources. The cache tests hold the same cache objects as the engine, so they can look
 * at the state its calls leave behind. An expected version is set first and claimed by the next
 * recorded cache use, so the order of calls matters in those tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <ranges>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/cache/caching_source.hpp"
#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

}  // namespace

// Failures show the message rather than the bytes.
void PrintTo(const EngineError& error, std::ostream* out) {
  *out << error.text();
}

namespace {

std::shared_ptr<test::ScriptedSource> scripted(std::string kind = "scripted") {
  return std::make_shared<test::ScriptedSource>(std::move(kind));
}

config::ConfiguredSource configured(
    config::SourceVisibility visibility = config::SourceVisibility::Unknown) {
  // Starts from a default block, so a test sets just the fields it cares about, such as the cache
  // switch.
  config::ConfiguredSource source;
  source.kind = config::PluginKind::InMemory;
  source.visibility = visibility;
  return source;
}

// Builds `in-memory` sources as scripted ones, refusing the names in `broken`.
config::SourceBuilders builders(std::vector<std::string> broken) {
  config::SourceBuilders out;
  // The list is captured by value, because the builder is called after this function has returned.
  out["in-memory"] = [broken](std::string_view name, const nlohmann::json&,
                              const config::CredentialLookup&,
                              const std::optional<config::DocumentDir>&)
      -> std::expected<std::shared_ptr<api::TaskSource>, api::SourceError> {
    if (std::ranges::find(broken, name) != broken.end()) {
      // A refused name becomes a broken source that carries this error, which the build tests
      // compare.
      return std::unexpected(api::SourceError::config("bad block"));
    }
    return scripted("in-memory");
  };
  return out;
}

// Finds no credential for any name; the builders above ignore the lookup.
config::CredentialLookup no_credentials() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

std::vector<std::string> names_of(const Engine& engine) {
  std::vector<std::string> names;
  // Keeps the engine's own order, so tests can check where broken sources are placed.
  for (const auto& entry : engine.sources) names.push_back(source_name(entry));
  return names;
}

// An engine over built sources `a` and `c` and a broken `b`.
Engine small_engine(std::shared_ptr<test::ScriptedSource> a = scripted(),
                    std::shared_ptr<test::ScriptedSource> c = scripted()) {
  std::vector<ConfiguredSource> sources{
      config::BuiltSource{"a", std::move(a)},
      config::BuiltSource{"c", std::move(c)},
      config::BrokenSource{"b", "linear", api::SourceError::auth("no token")},
  };
  // The default order a, b, c differs from the stored order a, c, b, so a test can tell which of
  // the two a function follows.
  return Engine(std::move(sources), {"a", "b", "c"}, {}, {}, {});
}

TEST(BuildEngineTest, BuiltSourcesFirstThenBrokenOnes) {
  config::ValidatedConfig configuration;
  // The refused b is added before a, and it is expected after a in the engine.
  configuration.sources["b"] = configured(config::SourceVisibility::Private);
  configuration.sources["a"] = configured();
  const Engine engine = build_engine(configuration, builders({"b"}), no_credentials());

  EXPECT_EQ(names_of(engine), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(std::holds_alternative<config::BuiltSource>(engine.sources[0]));
  const auto& broken = std::get<config::BrokenSource>(engine.sources[1]);
  EXPECT_EQ(broken.kind, "in-memory");
  EXPECT_EQ(broken.error, api::SourceError::config("bad block"));
  // With no default sources configured, all sources are defaults, the broken one included.
  EXPECT_EQ(engine.default_sources, (std::vector<std::string>{"a", "b"}));
  // No function that names remotes was passed, so no source gets a cache.
  EXPECT_TRUE(engine.caches.empty());
  // The visibility is known even though the source could not be built.
  EXPECT_EQ(declared_visibility(engine, "b"), config::SourceVisibility::Private);
  // A source declared private puts the boundary in force.
  EXPECT_TRUE(engine.boundary.active);
  EXPECT_FALSE(engine.boundary.term_scope);

  // An empty scope is a scope that allows nothing to be assumed equal to none: it must be kept as
  // an empty list.
  const Engine scoped = with_term_scope(build_engine(configuration, builders({}), no_credentials()),
                                        std::vector<std::string>{});
  EXPECT_EQ(scoped.boundary.term_scope, std::vector<std::string>{});
}

// Only a built source whose cache is enabled and whose kind names a remote
// is wrapped, sharing its cache with the engine's table.
TEST(BuildEngineTest, EachBuiltSourceWithACacheLocationIsReachedThroughItsWrapper) {
  config::ValidatedConfig configuration;
  configuration.cache_base_dir = "/nonexistent";
  for (const char* name : {"a", "b", "c", "d"}) {
    configuration.sources[name] = configured();
    // Four sources, each differing in one point: a can be cached, b fails to build, c has no
    // remote and d has its cache switched off.
    configuration.sources[name].cache.enabled = std::string(name) != "d";
  }
  configuration.sources["c"].config = {{"no_remote", true}};
  // Answers with a remote unless the source's block contains no_remote, so a test chooses per
  // source whether there is something to cache.
  const cache::CacheRemotes remotes = [](std::string_view, const nlohmann::json& config) {
    return config.contains("no_remote") ? std::nullopt : std::optional<std::string>("acme");
  };
  const Engine engine = build_engine(configuration, builders({"b"}), no_credentials(), remotes);

  EXPECT_EQ(std::vector<std::string>(std::views::keys(engine.caches).begin(),
                                     std::views::keys(engine.caches).end()),
            std::vector<std::string>{"a"});
  const auto& a = std::get<config::BuiltSource>(engine.sources[0]);
  // The cast succeeds only if the engine stored the caching wrapper instead of the plain source.
  ASSERT_NE(dynamic_cast<cache::CachingSource*>(a.source.get()), nullptr);
  // The wrapper reports the kind of the source inside it, so lookups by kind do not notice the
  // cache.
  EXPECT_EQ(a.source->kind(), "in-memory");
  // Places 1 and 2 hold c and d; the broken b comes last, at place 3.
  for (std::size_t i : {1u, 2u}) {
    const auto& plain = std::get<config::BuiltSource>(engine.sources[i]);
    EXPECT_EQ(dynamic_cast<cache::CachingSource*>(plain.source.get()), nullptr) << plain.name;
  }
  // A source that could not be built keeps no cache.
  EXPECT_EQ(source_name(engine.sources[3]), "b");
}

// A write that needs a cache says why a source keeps none: its kind has
// nothing to cache (whether cache.enabled is set or not), the setting is
// off, or no folder is known.
TEST(BuildEngineTest, ASourceEnabledButUncachedSaysWhy) {
  config::ValidatedConfig configuration;
  for (const char* name : {"a", "c", "d", "e"}) {
    configuration.sources[name] = configured();
    // Compares the names as text, which enables the cache for a and c and disables it for d and e.
    configuration.sources[name].cache.enabled = std::string(name) < "d";
  }
  configuration.sources["c"].config = {{"no_remote", true}};
  configuration.sources["e"].config = {{"no_remote", true}};
  const cache::CacheRemotes remotes = [](std::string_view, const nlohmann::json& config) {
    return config.contains("no_remote") ? std::nullopt : std::optional<std::string>("acme");
  };
  // Builds anew on each call, because the captured configuration is changed between the two halves
  // of the test.
  const auto build = [&] {
    return build_engine(configuration, builders({}), no_credentials(), remotes);
  };
  // Calls error() directly, so it is meant for names whose version is expected to be refused.
  const auto refusal = [](const Engine& engine, std::string_view name) {
    return apply_expected_version(engine, name, "v1").error();
  };
  {
    configuration.cache_base_dir = "/nonexistent";
    const Engine engine = build();
    // Shows that the setup does give a cache when nothing stands in the way.
    EXPECT_TRUE(apply_expected_version(engine, "a", "v1").has_value());
    EXPECT_EQ(refusal(engine, "c"),
              EngineError(ee::NotCached{"c", ee::NoCacheReason::nothing_to_cache, "in-memory"}));
    EXPECT_EQ(refusal(engine, "d"),
              EngineError(ee::NotCached{"d", ee::NoCacheReason::not_enabled, "in-memory"}));
    // Source e has its cache off and also no remote; the missing remote is the reason given, since
    // switching the cache on would not help.
    EXPECT_EQ(refusal(engine, "e"),
              EngineError(ee::NotCached{"e", ee::NoCacheReason::nothing_to_cache, "in-memory"}));
  }
  // With no base folder configured and neither variable set, there is no place left to derive a
  // cache folder from.
  configuration.cache_base_dir.reset();
  // Copies the value out, because the pointer from getenv may not stay valid once the environment
  // is changed.
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto home = keep("HOME");
  const auto cache_home = keep("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  const Engine engine = build();
  // Restored before the checks, so that a failing check cannot leave later tests without them. A
  // variable that was not set before stays unset.
  if (home) ::setenv("HOME", home->c_str(), 1);
  if (cache_home) ::setenv("XDG_CACHE_HOME", cache_home->c_str(), 1);
  EXPECT_EQ(refusal(engine, "a"),
            EngineError(ee::NotCached{"a", ee::NoCacheReason::no_folder, "in-memory"}));
  // For d the switch is named before the missing folder, so the reasons rank as nothing to cache,
  // then not enabled, then no folder.
  EXPECT_EQ(refusal(engine, "d"),
            EngineError(ee::NotCached{"d", ee::NoCacheReason::not_enabled, "in-memory"}));
}

TEST(BuildEngineTest, DefaultSourcesAsConfigured) {
  config::ValidatedConfig configuration;
  configuration.sources["a"] = configured();
  configuration.sources["b"] = configured();
  // Listed against the byte order, so the check shows that the configured order is kept and not
  // sorted.
  configuration.default_sources = std::vector<std::string>{"b", "a"};
  EXPECT_EQ(build_engine(configuration, builders({}), no_credentials()).default_sources,
            (std::vector<std::string>{"b", "a"}));

  // An empty list is not the same as no setting: asking without names is then refused, while a
  // source named outright can still be selected.
  configuration.default_sources = std::vector<std::string>{};
  const Engine engine = build_engine(configuration, builders({}), no_credentials());
  EXPECT_EQ(select_sources(engine, {}), std::unexpected(EngineError(ee::NoSources{})));
  EXPECT_EQ(select_sources(engine, {"b"}), std::vector<std::string>{"b"});
}

TEST(SelectSourcesTest, NamesAreCheckedInOrderAndKeptOnce) {
  const Engine engine = small_engine();
  // No names means the engine's default sources, in their order.
  EXPECT_EQ(select_sources(engine, {}), (std::vector<std::string>{"a", "b", "c"}));
  // Repeats are dropped and the first place of each name counts, so c, a, c, a becomes c, a.
  EXPECT_EQ(select_sources(engine, {"c", "a", "c", "a"}), (std::vector<std::string>{"c", "a"}));
  // The check stops at the first unknown name, so x is reported and y is not.
  EXPECT_EQ(select_sources(engine, {"a", "x", "y"}),
            std::unexpected(EngineError(ee::UnknownSource{"x", {"a", "b", "c"}})));
}

TEST(SelectSourcesTest, UnknownNamesListTheConfiguredOnesInByteOrder) {
  // Stored out of order, with a broken source among them, so the sorted list in the error cannot
  // come from the stored order.
  std::vector<ConfiguredSource> sources{
      config::BuiltSource{"beta", scripted()},
      config::BuiltSource{"alpha", scripted()},
      config::BrokenSource{"alpha2", "linear", api::SourceError::auth("x")},
  };
  const Engine engine(std::move(sources), {}, {}, {}, {});
  const auto refused = find_configured_source(engine, "Work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError(ee::UnknownSource{"Work", {"alpha", "alpha2", "beta"}}));

  // With nothing configured there are no names to suggest, so the error is NoSources and not
  // UnknownSource.
  const Engine empty({}, {}, {}, {}, {});
  EXPECT_EQ(find_configured_source(empty, "a"), std::unexpected(EngineError(ee::NoSources{})));
  EXPECT_EQ(built_source_named(empty, "a").error(), EngineError(ee::NoSources{}));
}

TEST(ResolveTest, BrokenSourcesBecomeFailuresInSelectionOrder) {
  const Engine engine = small_engine();
  std::vector<SourceFailure> failures;
  // The broken b becomes a failure and the unconfigured "gone" is passed over without one; unknown
  // names are caught earlier, by select_sources. The handles keep the order asked for, c before a.
  const auto handles = resolve_selected_sources(engine, failures, {"c", "b", "gone", "a"});
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].get().name, "c");
  EXPECT_EQ(handles[1].get().name, "a");
  EXPECT_EQ(failures, (std::vector<SourceFailure>{{"b", api::SourceError::auth("no token")}}));

  // Emptied so that the count below belongs to the second call alone.
  failures.clear();
  // A selection of broken sources alone gives no handles, and the failure list is where the reason
  // is found.
  EXPECT_TRUE(resolve_selected_sources(engine, failures, {"b"}).empty());
  EXPECT_EQ(failures.size(), 1u);

  // Looking up one source by name has nowhere to collect failures, so the broken source's error
  // comes back wrapped as the error of the call.
  EXPECT_EQ(built_source_named(engine, "b").error(),
            EngineError(ee::SourceBroken{"b", api::SourceError::auth("no token")}));
  EXPECT_EQ(source_kind(*built_source_named(engine, "a")), "scripted");
  // A broken source still counts as configured.
  EXPECT_TRUE(is_configured(engine, "b"));
  EXPECT_FALSE(is_configured(engine, "d"));
}

TEST(LookupTest, CommentAndMetadataSourcesRefuseWhatTheSourceCannotDo) {
  auto a = scripted();
  auto c = scripted();
  auto capabilities = test::plain_capabilities();
  capabilities.comments = api::Support::unsupported;
  capabilities.documents = api::Support::unsupported;
  // Source a loses comments and documents, while c can be read but not written, so each refusal
  // below has one cause.
  a->set_capabilities(capabilities);
  c->set_writes(api::WriteSupport::unsupported);
  const Engine engine = small_engine(a, c);

  EXPECT_EQ(comment_source_for(engine, {"a", "1"}).error(),
            EngineError(ee::NoComments{"a", "scripted"}));
  // Reading comments needs no write support, so c passes here and is refused by the writable
  // lookup that follows.
  EXPECT_TRUE(comment_source_for(engine, {"c", "1"}));
  EXPECT_EQ(writable_comment_source_for(engine, {"c", "1"}).error(),
            EngineError(ee::CommentsNotWritable{"c", "scripted"}));
  // The broken b and the unconfigured z give errors with different tags, so callers can tell them
  // apart.
  EXPECT_EQ(comment_source_for(engine, {"b", "1"}).error().tag(), 44u);
  EXPECT_EQ(comment_source_for(engine, {"z", "1"}).error().tag(), 0u);

  // The refusal names the kind of item, because write support is asked about per kind.
  EXPECT_EQ(metadata_source_for(engine, {"c", "1"}, api::RenderedItemKind::task).error(),
            EngineError(ee::MetadataNotWritable{"c", api::RenderedItemKind::task, "scripted"}));
  EXPECT_EQ(metadata_source_for(engine, {"a", "1"}, api::RenderedItemKind::document).error(),
            EngineError(ee::NoDocuments{"a", "scripted"}));
  // Source a lacks documents, but that does not stop metadata from being written to its projects.
  EXPECT_TRUE(metadata_source_for(engine, {"a", "1"}, api::RenderedItemKind::project));
}

TEST(VisibilityTest, ReferenceExposesPrivate) {
  Engine engine = small_engine();
  // Source c is left out on purpose: its visibility is unknown, so a reference into it exposes
  // something only if the item is listed as private.
  engine.routing.visibility = {{"a", config::SourceVisibility::Private},
                               {"b", config::SourceVisibility::Public}};
  // Qualified ids already known to be private, whatever their source declares.
  const std::vector<GlobalId> known{{"c", "secret"}};
  struct Case {
    std::string writer;
    GlobalId referenced;
    bool exposes;
  };
  // The checks for the writer's own source and for a private writer win over the list of private
  // items: c:secret is on that list and is still no exposure from c or from a.
  for (const auto& c : std::vector<Case>{
           {"a", {"a", "secret"}, false},  // into the writing source itself
           {"c", {"c", "secret"}, false},
           {"a", {"c", "secret"}, false},  // the writer is private
           {"b", {"a", "1"}, true},        // the referenced source is private
           {"b", {"c", "secret"}, true},   // a known private item
           {"b", {"c", "other"}, false},
       }) {
    EXPECT_EQ(reference_exposes_private(engine, c.writer, c.referenced, known), c.exposes)
        << c.writer << " " << c.referenced.to_string();
  }
  // A name without a declared visibility, configured or not, reads as unknown.
  EXPECT_EQ(declared_visibility(engine, "nowhere"), config::SourceVisibility::Unknown);
}

// Returned as a shared pointer so that a test and the engine's cache table can hold the same
// cache.
std::shared_ptr<cache::SourceCache> source_cache() {
  return std::make_shared<cache::SourceCache>(cache::CacheLocation{"/nonexistent", "0"},
                                              api::ChangeTokenCaveat{});
}

// The expectation the cache holds for a task, if any.
std::optional<std::string> expected_version(cache::SourceCache& cache, const api::NativeId& task) {
  auto state = cache.lock_state();
  // The cache keeps a single expectation, so one recorded for another task is reported as none.
  if (!state->expectation || state->expectation->task != task) return std::nullopt;
  return state->expectation->version;
}

TEST(ExpectationTest, NeedsACacheAndIsClaimedOnce) {
  auto cache = source_cache();
  std::vector<ConfiguredSource> sources{config::BuiltSource{"a", scripted()},
                                        config::BuiltSource{"c", scripted()}};
  // Only c has an entry in the cache table; a is the source without a cache.
  const Engine engine(std::move(sources), {"a", "c"}, {}, {}, {{"c", cache}});

  EXPECT_EQ(apply_expected_version(engine, "a", "v1").error(),
            EngineError(ee::NotCached{.source = "a"}));
  EXPECT_EQ(apply_expected_version(engine, "x", "v1").error().tag(), 0u);
  // A version can be expected of one task only; the false here says that the copy is not of a
  // single task.
  EXPECT_EQ(set_copy_expectation(engine, "v1", false, "c").error(),
            EngineError(ee::ExpectOneTask{}));
  // Without a version there is nothing to expect, so this succeeds even though source a has no
  // cache.
  EXPECT_EQ(set_copy_expectation(engine, std::nullopt, false, "a").value(), std::nullopt);

  {
    // The note has to stay alive until the version is claimed, so it is kept in a variable and not
    // dropped at once.
    auto note = set_copy_expectation(engine, "v1", true, "c");
    ASSERT_TRUE(note && *note);
    // The first recorded use claims the pending version and ties it to this task in the source's
    // cache.
    record_cache_use(engine, "c", "T-1");
    EXPECT_EQ(expected_version(*cache, "T-1"), "v1");
  }
  {
    auto note = apply_expected_version(engine, "c", "v2");
    ASSERT_TRUE(note);
    record_cache_use(engine, "c", "T-2");
    record_cache_use(engine, "c", "T-3");  // nothing pending any more
    EXPECT_EQ(expected_version(*cache, "T-2"), "v2");
    EXPECT_EQ(expected_version(*cache, "T-3"), std::nullopt);
  }
  // A version for a source without a cache is dropped when claimed.
  {
    auto note = apply_expected_version(engine, "c", "v3");
    // The use of a claims v3 and, with no cache to put it in, loses it; the use of c that follows
    // then finds nothing pending.
    record_cache_use(engine, "a", "T-4");
    record_cache_use(engine, "c", "T-4");
    EXPECT_EQ(expected_version(*cache, "T-4"), std::nullopt);
  }
  EXPECT_TRUE(has_cache(engine, "c"));
  EXPECT_FALSE(has_cache(engine, "a"));
}

TEST(ExpectationTest, TheVerbsNoteClearsAnUnclaimedVersion) {
  auto cache = source_cache();
  const Engine engine({config::BuiltSource{"c", scripted()}}, {"c"}, {}, {}, {{"c", cache}});
  {
    // The note moves into a second variable inside this block, and both are destroyed when the
    // block ends.
    auto note = apply_expected_version(engine, "c", "v1");
    ASSERT_TRUE(note);
    // Moving the note keeps one owner: the version stays pending.
    auto moved = std::move(*note);
  }
  // The end of the block destroyed the note and cleared v1 with it, so a later use by an unrelated
  // task cannot claim a stale version.
  record_cache_use(engine, "c", "T-1");
  EXPECT_EQ(expected_version(*cache, "T-1"), std::nullopt);

  auto note = apply_expected_version(engine, "c", "v2");
  // Clears the pending version while the note is still alive, so clearing does not depend on the
  // note's destruction alone.
  reset_cache_note(engine);
  record_cache_use(engine, "c", "T-1");
  EXPECT_EQ(expected_version(*cache, "T-1"), std::nullopt);
}

// The reason is the only thing that differs between these writes, so it shows which one was handed
// back.
ExpectedWrite write_with_reason(std::string reason) {
  return ExpectedWrite{
      .result = std::nullopt, .fallback = WriteFallback{std::move(reason)}, .spent = std::nullopt};
}

TEST(SourceCacheHooksTest, PinsUsesAndWritesGoThroughTheTasksSourceCache) {
  // Two caches under different names, so a call that reached the wrong source's cache would show
  // up.
  auto first = source_cache();
  auto second = source_cache();
  const Engine engine({config::BuiltSource{"a", scripted()}, config::BuiltSource{"b", scripted()},
                       config::BuiltSource{"plain", scripted()}},
                      {"a", "b", "plain"}, {}, {}, {{"a", first}, {"b", second}});

  pin_task_version(engine, {"a", "T-1"}, "v1");
  pin_task_version(engine, {"plain", "T-1"}, "v1");  // no cache: nothing to do
  // The pin for "plain" must not land in another source's cache, so the whole map is compared.
  EXPECT_EQ(first->lock_state()->pins, (std::map<api::NativeId, std::string>{{"T-1", "v1"}}));

  first->lock_state()->cache_uses["T-1"] = CacheUse::from_cache();
  EXPECT_EQ(cache_use_for_task(engine, {"a", "T-1"}), CacheUse::from_cache());
  // The same task id in b has no recorded use: ids are looked up within their own source.
  EXPECT_EQ(cache_use_for_task(engine, {"b", "T-1"}), std::nullopt);
  EXPECT_EQ(cache_use_for_task(engine, {"plain", "T-1"}), std::nullopt);
  // An unconfigured source gives none here, not an error.
  EXPECT_EQ(cache_use_for_task(engine, {"nowhere", "T-1"}), std::nullopt);

  // The order of recording matters: T-1 in a, then T-9 in b, then T-2 in a again.
  first->record_expected_write("T-1", write_with_reason("a1"));
  second->record_expected_write("T-9", write_with_reason("b9"));
  first->record_expected_write("T-2", write_with_reason("a2"));
  EXPECT_EQ(take_sent_write(engine, {"plain", "T-1"}), std::nullopt);
  EXPECT_EQ(take_sent_write(engine, {"a", "T-1"}), write_with_reason("a1"));
  // Taking a write removes it, so asking a second time gives none.
  EXPECT_EQ(take_sent_write(engine, {"a", "T-1"}), std::nullopt);
  // Taking T-1 cleared a's most recent write, so b's is the latest left.
  EXPECT_EQ(take_last_expected_write(engine), write_with_reason("b9"));
  // The write for T-2 is not offered either, so nothing is left to take by recency.
  EXPECT_EQ(take_last_expected_write(engine), std::nullopt);

  // Now b is written first and a second. Taking gives a3 and then b9, so the newest write comes
  // first across both caches, whatever their order in the table.
  second->record_expected_write("T-9", write_with_reason("b9"));
  first->record_expected_write("T-3", write_with_reason("a3"));
  EXPECT_EQ(take_last_expected_write(engine), write_with_reason("a3"));
  EXPECT_EQ(take_last_expected_write(engine), write_with_reason("b9"));
}

}  // namespace
}  // namespace veltrax::core
