#include "veltrax-linear/guards.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;

std::unique_ptr<LinearSource> guarded_source(std::optional<std::string> project) {
  json block{{"endpoint", "http://127.0.0.1:9/graphql"}, {"team", "ENG"}};
  if (project) block["project"] = *project;
  auto source = build_linear_source(
      "lin", block, [](std::string_view) { return std::optional<std::string>("k"); },
      api::make_system_clock());
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

TEST(LinearGuards, ATaskOrDocumentLandsInTheScopeProject) {
  const auto free = guarded_source(std::nullopt);
  const auto scoped = guarded_source("P");
  struct Case {
    const LinearSource* source;
    std::optional<std::string> asked;
    std::optional<std::string> lands;
  };
  const Case cases[] = {
      {free.get(), std::nullopt, std::nullopt},
      {free.get(), "Q", "Q"},
      {scoped.get(), std::nullopt, "P"},
      {scoped.get(), "P", "P"},
  };
  for (const Case& c : cases) {
    const auto got = resolve_item_project(*c.source, c.asked, "task");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.lands) << c.asked.value_or("(none)");
  }

  const auto refused = resolve_item_project(*scoped, "Q", "document");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(refused.error().message,
            "source lin is scoped to the Linear project P and cannot hold a document in" +
                std::string(22, ' ') +
                "the project Q; next: write it with no project, or with P, or to a" +
                std::string(22, ' ') + "source scoped to Q");
}

TEST(LinearGuards, AScopedSourceWritesOnlyItsOwnProject) {
  const auto scoped = guarded_source("P");
  EXPECT_TRUE(check_project_write_scope(*guarded_source(std::nullopt), std::nullopt).has_value());
  EXPECT_TRUE(check_project_write_scope(*scoped, "P").has_value());
  const std::string tail =
      "; next: copy the project to a source with no `project`, or copy its tasks here";
  for (const auto& [target, written] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt, "a new one"},
        {"Q", "the project Q"}}) {
    const auto refused = check_project_write_scope(*scoped, target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
    EXPECT_EQ(refused.error().message,
              "source lin is scoped to the Linear project P and holds no other project, so it "
              "cannot write " +
                  written + tail);
  }
}

TEST(LinearGuards, RefusalsOfWhatLinearCannotHold) {
  const auto source = guarded_source(std::nullopt);
  const auto unordered = refuse_unordered_project_relation(*source, "p1", "lin:p2");
  EXPECT_EQ(unordered.kind, api::SourceErrorKind::refused);
  EXPECT_EQ(unordered.message,
            "source lin cannot carry an unordered dependency between projects, because Linear "
            "types every project relation `dependency` and that is an ordering; record p1 to "
            "lin:p2 as a dependency, or between tasks");
  const auto delivery = refuse_delivery_key(*source, "veltrax.delivers", "document");
  EXPECT_EQ(delivery.kind, api::SourceErrorKind::refused);
  EXPECT_EQ(delivery.message,
            "source lin cannot carry veltrax.delivers on a document: only a task delivers or is "
            "delivered, so neither list has a place on anything else; write the document without "
            "it");
}

api::DependencyEndpoint guard_endpoint(std::string_view text, api::ItemKind kind) {
  return *api::parse_dependency_endpoint(text, kind);
}

TEST(LinearGuards, DependsOnEntriesKeepWhatCannotBeARelation) {
  using api::ItemKind;
  const std::vector<api::DependencyEndpoint> targets{
      guard_endpoint("P", ItemKind::project),     guard_endpoint("T", ItemKind::task),
      guard_endpoint("gh:O", ItemKind::task),     guard_endpoint("lin:C", ItemKind::task),
      guard_endpoint("linear:X", ItemKind::task), guard_endpoint("lin:Q", ItemKind::project),
  };
  EXPECT_EQ(json(depends_on_metadata_entries(targets, ItemKind::task, "lin")),
            json::parse(R"([{"id":"P","kind":"project"},{"id":"gh:O","kind":"task"},
                            {"id":"linear:X","kind":"task"},{"id":"lin:Q","kind":"project"}])"));
  EXPECT_EQ(json(depends_on_metadata_entries(targets, ItemKind::project, "lin")),
            json::parse(R"([{"id":"T","kind":"task"},{"id":"gh:O","kind":"task"},
                            {"id":"lin:C","kind":"task"},{"id":"linear:X","kind":"task"}])"));
  EXPECT_TRUE(depends_on_metadata_entries({targets[1], targets[3]}, ItemKind::task, "lin").empty());

  EXPECT_EQ(own_relation_id("T", "lin"), "T");
  EXPECT_EQ(own_relation_id("lin:C", "lin"), "C");
  EXPECT_EQ(own_relation_id("lin2:C", "lin"), std::nullopt);
}

TEST(LinearGuards, TheItemWithAnOriginMatchesItExactly) {
  const auto with_origin = [](std::string id, json origin) {
    return std::pair<api::NativeId, api::Metadata>{std::move(id), {{"veltrax.origin", origin}}};
  };
  std::vector<std::pair<api::NativeId, api::Metadata>> items{
      with_origin("a", "GH:7"),  with_origin("b", "gh:7"),
      with_origin("c", "gh:7 "), with_origin("d", json::array({"gh:7"})),
      with_origin("e", "gh:7"),  {"f", {{"k.v", "gh:7"}}},
  };
  const auto found = find_item_with_origin(items, "gh:7");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "b");
  EXPECT_EQ(found->second.at("veltrax.origin"), "gh:7");
  items.erase(items.begin() + 1);
  items.erase(items.begin() + 3);
  EXPECT_EQ(find_item_with_origin(items, "gh:7"), std::nullopt);
  EXPECT_EQ(find_item_with_origin({}, "gh:7"), std::nullopt);
}

}  // namespace
}  // namespace veltrax::linear
