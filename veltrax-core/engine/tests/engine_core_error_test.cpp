#include <gtest/gtest.h>

#include <utility>

#include "veltrax-core/engine/error.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

GlobalId id(std::string source, std::string native) {
  return GlobalId{std::move(source), std::move(native)};
}

TEST(EngineErrorTest, MessagesFillTheirValues) {
  struct Case {
    EngineError error;
    std::string text;
  };
  const std::vector<Case> cases{
      {ee::UnknownSource{"Work", {"alpha", "alpha2", "beta"}},
       "no source named \"Work\" is configured\nnext: name one of the configured sources (alpha, "
       "alpha2, beta), or add \"Work\" under `sources` — `veltrax sources list` shows what this "
       "configuration has."},
      {ee::MissingAnswers{"task work:1", {"due"}, "the template needs it"},
       "supply every required answer to regenerate task work:1: due unanswered, and the template "
       "needs it\nnext: answer it with --var NAME=VALUE or an answers file (--answers FILE), or "
       "run "
       "interactively to be asked."},
      {ee::MissingAnswers{"task work:1", {"due", "owner"}, "x"},
       "supply every required answer to regenerate task work:1: due, owner unanswered, and x\n"
       "next: answer each with --var NAME=VALUE or an answers file (--answers FILE), or run "
       "interactively to be asked."},
      {ee::CreateWith{CreateFlag::recreate},
       "--create cannot be given with --recreate: --create asserts the destination holds no "
       "counterpart, so there is nothing for --recreate to look for\nnext: drop --recreate to "
       "create each item without looking, or drop --create to look."},
      {ee::Template{template_error::Render{"boom", 3, "a.md", std::nullopt}},
       "template a.md line 3: boom\nnext: correct the template at that line."},
      {ee::NotCached{.source = "work"},
       "source work keeps no cache, so a write cannot take what it needs from one\nnext: set "
       "sources.work.cache.enabled to cache it, or write without --expect"},
      {ee::NotCached{"work", ee::NoCacheReason::nothing_to_cache, "local-md"},
       "source work keeps no cache, so a write cannot take what it needs from one\nnext: set "
       "sources.work.cache.enabled to cache it, or write without --expect — its plugin is "
       "local-md, which is never cached, so setting it changes nothing: write without --expect"},
      {ee::NotCached{"work", ee::NoCacheReason::no_folder, "linear"},
       "source work keeps no cache, so a write cannot take what it needs from one\nnext: set "
       "sources.work.cache.enabled to cache it, or write without --expect — its cache.enabled is "
       "set already, but no folder for the cache is known: set XDG_CACHE_HOME or HOME, or "
       "sources.work.cache.dir"},
      {ee::NotAGroup{id("work", "T-1"), nlohmann::json(7), "team"},
       "task work:T-1 holds 7 under team, which is not a group: a group is a non-empty string, and "
       "a task with none holds nothing, null or \"\" there\nnext: write a string under team on "
       "work:T-1 — `veltrax task metadata set work:T-1 team '\"<group>\"'` — or group by another "
       "key."},
      // A suggested shell command quotes what a shell would otherwise read as syntax.
      {ee::NotAGroup{id("work", "T 1;x"), nlohmann::json(nullptr), "it's"},
       "task work:T 1;x holds null under it's, which is not a group: a group is a non-empty "
       "string, and a task with none holds nothing, null or \"\" there\nnext: write a string "
       "under it's on work:T 1;x — `veltrax task metadata set 'work:T 1;x' 'it'\\''s' "
       "'\"<group>\"'` — or group by another key."},
      {ee::NotPrivateDestination{"task work:1", "pub", config::SourceVisibility::Unknown},
       "task work:1 is private, and source pub is not declared private (it is declared unknown); a "
       "private item is written only to a source declared private whose backend agrees\nnext: "
       "write it to a source declared `visibility: private`, give pub a `{classification: "
       "private, to: <source>}` route to one, or declare pub private if its backend is."},
      {ee::TemplateNotAFile{api::RenderedItemKind::document, "work:D-1", "a\"b"},
       "document work:D-1 was rendered from \"a\\\"b\", which is not a readable file, so it cannot "
       "be re-read; a recorded reference is never turned into a location\nnext: supply the "
       "template with --template-loader FILE (a loader document naming what to render), or name a "
       "template file with --template FILE."},
      {ee::SourceFailed{"work", api::SourceError::unavailable("timed out")},
       "source work could not do it: the source could not be reached: timed out\nnext: fix what "
       "the source named above, then run the command again."},
      // A write whose outcome is unknown must not simply be sent again: the
      // source's own step is the only one.
      {ee::SourceFailed{"work", api::SourceError::unavailable(
                                    "lost; so whether it applied it is unknown; next: look")},
       "source work could not do it: the source could not be reached: lost; so whether it "
       "applied it is unknown; next: look"},
      {ee::CopySourceFailed{"work", api::SourceError::unavailable(
                                        "lost; so whether it applied it is unknown; next: look")},
       "source work could not do it: the source could not be reached: lost; so whether it "
       "applied it is unknown; next: look"},
      {ee::CopySourceFailed{"work", api::SourceError::refused("no; next: retitle it")},
       "source work could not do it: the source refused the request: no; next: retitle it\nnext: "
       "fix what the source named above, then copy again."},
      {ee::Misrouted{id("a", "1"), id("b", "2"), "c"},
       "a:1 was copied to b:2, but its repositories now route it to c\nnext: move or remove b:2 by "
       "hand and copy again, or restore a:1's repositories so it routes to b again."},
      {ee::DanglingReference{"the new task", "md", ee::ReferenceField::project,
                             api::ItemKind::project, "q 3"},
       "the new task would be filed under the project md:q 3, which source md does not hold\n"
       "next: check the id — `veltrax project list --source md` reports the projects it holds — "
       "or create that project first."},
      {ee::DanglingReference{"md:T-1", "md", ee::ReferenceField::depends_on, api::ItemKind::task,
                             "ghost"},
       "md:T-1 would depend on the task md:ghost, which source md does not hold\nnext: check the "
       "id — `veltrax task list --source md` reports the tasks it holds — or create that task "
       "first."},
      {ee::DanglingReference{"md:T-1", "md", ee::ReferenceField::delivers, api::ItemKind::task,
                             "ghost"},
       "md:T-1 would deliver the task md:ghost, which source md does not hold\nnext: check the id "
       "— `veltrax task list --source md` reports the tasks it holds — or create that task "
       "first."},
      {ee::DependencyCycle{{id("w", "1"), id("w", "2")}},
       "the tasks w:1, w:2 depend on each other in a cycle, so they have no order to draw\nnext: "
       "read each one's edges with `veltrax task deps <ID>` and remove the dependency that closes "
       "the cycle."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.tag();
}

TEST(EngineErrorTest, RollbackFailedWritesItsWholeCause) {
  const EngineError error =
      rollback_failed(ee::SourceFailed{"work", api::SourceError::refused("no")},
                      api::SourceError::unavailable("gone"), {id("dest", "1"), id("dest", "2")});
  EXPECT_EQ(error.text(),
            "the copy failed and could not be undone.\nit failed because: source work could not "
            "do it: the source refused the request: no\nnext: fix what the source named above, "
            "then run the command again.\nit could not be undone because: the source could not be "
            "reached: gone\nso these still hold what it wrote: dest:1, dest:2\nnext: remove or put "
            "back those items, then copy again.");
  EXPECT_EQ(error, rollback_failed(ee::SourceFailed{"work", api::SourceError::refused("no")},
                                   api::SourceError::unavailable("gone"),
                                   {id("dest", "1"), id("dest", "2")}));
}

// Builds variant I with its default values (a rollback gets a cause).
template <std::size_t I>
EngineError default_variant() {
  using V = std::variant_alternative_t<I, EngineError::Variant>;
  if constexpr (std::is_same_v<V, ee::RollbackFailed>) {
    return rollback_failed(ee::NoSources{}, api::SourceError::refused("x"), {id("a", "1")});
  } else if constexpr (std::is_same_v<V, ee::CopyUndone>) {
    return copy_undone(ee::NoSources{}, {id("a", "1")});
  } else if constexpr (std::is_same_v<V, ee::CycleClosed>) {
    return V{"task", {id("a", "1"), id("a", "2"), id("a", "1")}};
  } else {
    return V{};
  }
}

template <std::size_t... I>
std::vector<EngineError> every_variant(std::index_sequence<I...>) {
  return {default_variant<I>()...};
}

TEST(EngineErrorTest, EveryVariantEndsWithANextLine) {
  const auto all = every_variant(std::make_index_sequence<66>());
  ASSERT_EQ(std::variant_size_v<EngineError::Variant>, 66u);
  for (std::size_t tag = 0; tag < all.size(); ++tag) {
    ASSERT_EQ(all[tag].tag(), tag);
    const std::string text = all[tag].text();
    const auto line = text.rfind('\n');
    ASSERT_NE(line, std::string::npos) << tag;
    EXPECT_EQ(text.substr(line + 1, 6), "next: ") << tag;
  }
}

TEST(EngineErrorTest, SourceErrorFromEngineError) {
  const auto unavailable = api::SourceError::unavailable("down");
  EXPECT_EQ(source_error_from_engine_error(ee::CopySourceFailed{"w", unavailable}), unavailable);
  const EngineError other = ee::NoSuchTask{"w:1"};
  EXPECT_EQ(source_error_from_engine_error(other), api::SourceError::refused(other.text()));
}

}  // namespace
}  // namespace veltrax::core
