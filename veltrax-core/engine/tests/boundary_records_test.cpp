// The records the boundary and delivery share with copies, and the
// publication surfaces of items and updates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {
namespace {

using Strings = std::vector<std::string>;
using C = api::StatusCategory;

// The parse result is dereferenced unchecked, so the text must be a valid reference, bare like
// `T-1` or qualified like `ops:O-1`.
api::TaskRef ref(const char* text) {
  return *api::parse_task_ref(text);
}
api::Repository repo(const char* text) {
  return *api::parse_repository_origin(text);
}

// Keys are expected in alphabetical order, which is how a default nlohmann object stores them,
// whatever order the struct declares its fields in. The empty `paths` list is still written; the
// absent scope leaves no key at all.
TEST(PublicWriteInput, LeavesOutOnlyAnAbsentScope) {
  PublicWriteInput input{api::RepositoryVisibility::unknown, {"t"}, {}, {"m"}, std::nullopt};
  EXPECT_EQ(platform::to_compact(public_write_input_to_json(input)),
            R"({"destination":"unknown","metadata":["m"],"paths":[],"text":["t"]})");
  // An empty scope is a value of its own: it has to come out as `[]`, so that a reader can tell "a
  // scope with no terms" from "no scope was given".
  input.scope = Strings{};
  EXPECT_EQ(public_write_input_to_json(input)["scope"], nlohmann::json::array());
}

// The expected texts put `ticket` before `deliverer`, so writing this record through an object
// that sorts its keys would fail here. An empty `pruned` list and an absent `from` are left out.
TEST(Delivered, WritesItsOutcomeInlineAndLeavesOutWhatIsEmpty) {
  const GlobalId ticket{"work", "T-1"};
  const GlobalId deliverer{"ops", "O-2"};
  // The last field is an absent retry delay. The nested failure writes it as `null`, unlike the
  // outer record, which drops an absent `from`.
  Failure failure{FailureClass::transient, "unavailable", "work", "down", std::nullopt};
  struct Case {
    Delivered delivered;
    std::string json;
  };
  const Case cases[] = {
      {{ticket, deliverer, {DeliveryOutcome::Written{C::todo, C::in_progress}}, {}},
       R"({"ticket":"work:T-1","deliverer":"ops:O-2","outcome":"written","from":"todo",)"
       R"("to":"in-progress"})"},
      {{ticket, deliverer, {DeliveryOutcome::Unchanged{C::done}}, {{"ops", "gone"}}},
       R"({"ticket":"work:T-1","deliverer":"ops:O-2","outcome":"unchanged","from":"done",)"
       R"("pruned":["ops:gone"]})"},
      {{ticket, deliverer, {DeliveryOutcome::Left{C::backlog}}, {}},
       R"({"ticket":"work:T-1","deliverer":"ops:O-2","outcome":"left","from":"backlog"})"},
      {{ticket, deliverer, {DeliveryOutcome::Failed{std::nullopt, failure}}, {}},
       R"({"ticket":"work:T-1","deliverer":"ops:O-2","outcome":"failed","failure":)"
       R"({"class":"transient","kind":"unavailable","source":"work","message":"down",)"
       R"("retry_after_seconds":null}})"},
      {{ticket, deliverer, {DeliveryOutcome::Failed{C::todo, failure}}, {}},
       R"({"ticket":"work:T-1","deliverer":"ops:O-2","outcome":"failed","from":"todo","failure":)"
       R"({"class":"transient","kind":"unavailable","source":"work","message":"down",)"
       R"("retry_after_seconds":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::to_compact(c.delivered), c.json);
}

TEST(DeriveDeliveredCategory, FollowsTheDeliverers) {
  struct Case {
    std::vector<C> deliverers;
    std::optional<C> claim;
  };
  const Case cases[] = {
      {{C::done, C::cancelled}, C::done},
      {{C::done}, C::done},
      {{C::done, C::todo}, C::todo},
      {{C::done, C::in_progress}, C::in_progress},
      {{C::queued, C::todo, C::draft}, C::queued},
      {{C::cancelled}, C::todo},
      {{C::unknown, C::backlog}, C::todo},
      {{C::draft, C::backlog}, std::nullopt},
      {{}, C::todo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_delivered_category(c.deliverers), c.claim) << c.deliverers.size();
  }
}

// The order of the metadata list is part of the expectation: title, labels, repositories, metadata
// entries, status name, project, then the two kinds of delivery reference. The task's id and the
// label colour `#fff` do not appear.
TEST(PublicationSurface, OfATaskFollowsItsFieldsInOrder) {
  api::Task task;
  task.id = "T-1";
  task.title = "Ship it";
  task.content = "Body text";
  task.status = {C::todo, "To do"};
  // A label's own id follows its name; one that is only its name, or none,
  // is not said twice.
  task.labels = {{"l1", "bug", std::nullopt}, {"ui", "ui", std::nullopt}, {"", "ux", "#fff"}};
  task.project = "P-1";
  task.repositories = {repo("github.com/acme/app")};
  // `team.size` is given first but expected last, since entries come out sorted by key, nested
  // ones too (`off` before `on`). Numbers are turned into text, while `true` and `null` add
  // nothing beyond their key.
  task.metadata = {{"team.size", 3},
                   {"acme.flags", {{"on", true}, {"off", nullptr}}},
                   {"acme.link", {{"path", "docs/a.md"}, {"ratio", 0.5}, {"tags", {"x", "y\\z"}}}}};
  task.delivers = {ref("ops:O-1")};
  task.delivered_by = {ref("O-9")};
  const PublicationSurface surface = task_surface(task);
  EXPECT_EQ(surface.text, Strings{"Body text"});
  // Path-like strings go to `paths` before `metadata`.
  EXPECT_EQ(surface.paths, (Strings{"docs/a.md", "y\\z"}));
  EXPECT_EQ(surface.metadata,
            (Strings{"Ship it",    "bug",   "l1",   "ui",        "ux",   "github.com/acme/app",
                     "acme.flags", "off",   "on",   "acme.link", "path", "docs/a.md",
                     "ratio",      "0.5",   "tags", "x",         "y\\z", "team.size",
                     "3",          "To do", "P-1",  "ops:O-1",   "O-9"}));
}

// The slash in "See /etc" does not move it to `paths`: content stays whole in `text`. A project
// without content gives an empty `text` list, not a list holding an empty string.
TEST(PublicationSurface, ProjectsAndDocumentsAddTheirOwnFields) {
  api::Project project;
  project.title = "Roadmap";
  project.status = {C::in_progress, "Active"};
  EXPECT_EQ(project_surface(project), (PublicationSurface{{}, {}, {"Roadmap", "Active"}}));

  api::Document document;
  document.title = "Notes";
  document.content = "See /etc";
  document.project = "P-1";
  EXPECT_EQ(document_surface(document), (PublicationSurface{{"See /etc"}, {}, {"Notes", "P-1"}}));
  // Without a project the entry disappears; no blank takes its place.
  document.project.reset();
  EXPECT_EQ(document_surface(document), (PublicationSurface{{"See /etc"}, {}, {"Notes"}}));
}

// Removing a metadata key sets nothing, so an update that does just that has an empty surface.
TEST(PublicationSurface, OfAnUpdateShowsWhatItSets) {
  api::TaskUpdate update;
  update.metadata_remove = {*api::MetadataKey::create("acme.old")};
  EXPECT_EQ(task_update_surface(update), PublicationSurface{});

  update.title = "New";
  update.content = "Text";
  update.status = api::Status{C::done, "Done"};
  update.priority = api::Priority::high;
  // `acme.b` is set first but listed second, again by key. Its value `x/y` lands in both `paths`
  // and `metadata`; the `false` under `acme.a` adds only the key.
  update.metadata_set = {{*api::MetadataKey::create("acme.b"), "x/y"},
                         {*api::MetadataKey::create("acme.a"), false}};
  update.delivers = std::vector<api::TaskRef>{ref("ops:O-1")};
  // Of the edge's two ends, the qualified `ops:O-2` is shown and the local `T-1` is not.
  update.depends_on = std::vector<api::DependencyEdge>{
      {api::DependencyEndpoint::local("T-1", api::ItemKind::task),
       *api::parse_dependency_endpoint("ops:O-2", api::ItemKind::task),
       api::DependencyKind::blocks}};
  EXPECT_EQ(task_update_surface(update),
            (PublicationSurface{
                {"Text"},
                {"x/y"},
                {"New", "Done", "high", "acme.a", "acme.b", "x/y", "ops:O-1", "ops:O-2"}}));
}

// Nothing is deduplicated: two payloads with the same name give `shot.png` twice. The payload
// contents "1" and "2" are not added, and merging appends list by list behind what is already
// there.
TEST(PublicationSurface, AssetsAndMergesKeepEveryEntry) {
  PublicationSurface surface = metadata_entry_surface("acme.k", nlohmann::json::array({1, "a"}));
  EXPECT_EQ(surface, (PublicationSurface{{}, {}, {"acme.k", "1", "a"}}));
  auto shot = *api::validate_asset_name("shot.png");
  add_assets_to_surface(surface,
                        {api::new_asset_payload(shot, "1"), api::new_asset_payload(shot, "2")});
  merge_surfaces(surface, PublicationSurface{{"body"}, {"p"}, {"m"}});
  EXPECT_EQ(surface, (PublicationSurface{
                         {"body"}, {"shot.png", "shot.png", "p"}, {"acme.k", "1", "a", "m"}}));
}

// Two different rules drop a reference at a public destination: `vault:V-1` goes because its
// source is declared private, `ops:O-2` because it is in `private_ids`. `ops:O-1` stays, although
// its source is declared unknown.
TEST(PublicationSurface, DeliversLeaveOutPrivateReferencesForThePublic) {
  config::RouteTable routing;
  routing.visibility = {{"work", config::SourceVisibility::Public},
                        {"vault", config::SourceVisibility::Private},
                        {"ops", config::SourceVisibility::Unknown}};
  const Engine engine({}, {}, {}, std::move(routing), {});
  const std::vector<api::TaskRef> delivers = {ref("T-1"), ref("vault:V-1"), ref("ops:O-1"),
                                              ref("ops:O-2")};
  const std::vector<GlobalId> private_ids = {{"ops", "O-2"}};
  // Bare ids are the task's own source's.
  EXPECT_EQ(delivers_shown_in_surface(engine, delivers, "work", "work", private_ids),
            (Strings{"T-1", "ops:O-1"}));
  // A private destination may name anything.
  EXPECT_EQ(delivers_shown_in_surface(engine, delivers, "work", "vault", private_ids),
            (Strings{"T-1", "vault:V-1", "ops:O-1", "ops:O-2"}));
}

}  // namespace
}  // namespace veltrax::core
