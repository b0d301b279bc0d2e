#include "veltrax-linear/item_writes.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/tests/linear_source_fixture.hpp"

namespace veltrax::linear {
namespace {

using api::DependencyEdge;
using api::DependencyEndpoint;
using api::DependencyKind;
using api::ItemKind;
using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::LinearDoc;

constexpr std::string_view kItemWritesKey = "lin_api_item_writes_key";

// The generated workspace (three projects, two documents each) with the
// team's states and the workspace's project statuses.
struct ItemWritesFixture : LinearSourceFixture {
  explicit ItemWritesFixture(json extra = json::object())
      : LinearSourceFixture(std::string(kItemWritesKey), FakeLinearItems::generate(4),
                            item_writes_workspace(), item_writes_block(std::move(extra))) {}

  static test::FakeLinearWorkspace item_writes_workspace() {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-todo", "Todo", "unstarted"}, {"s-done", "Done", "completed"}};
    team.project_statuses = {{"ps-todo", "Todo", "planned", 1.0},
                             {"ps-done", "Done", "completed", 2.0}};
    return team;
  }
  static json item_writes_block(json extra) {
    json block{{"status_mapping", {{"todo", "Todo"}, {"done", "Done"}}}};
    block.update(extra);
    return block;
  }
};

api::Project item_writes_project() {
  api::Project project;
  project.id = "P";
  project.title = "Plan";
  project.content = "What it is for.";
  project.status = {api::StatusCategory::todo, "whatever"};
  return project;
}

api::Document item_writes_document() {
  api::Document document;
  document.id = "D";
  document.title = "Notes";
  document.content = "Written down.";
  return document;
}

DependencyEdge item_writes_edge(std::string_view to, ItemKind kind, DependencyKind dependency) {
  return {DependencyEndpoint::local("P", ItemKind::project),
          *api::parse_dependency_endpoint(to, kind), dependency};
}

TEST(LinearItemWrites, AProjectCreateSendsTheProjectThenItsRelations) {
  ItemWritesFixture f;
  api::ProjectWrite write{item_writes_project(),
                          std::nullopt,
                          {item_writes_edge("project-1", ItemKind::project, DependencyKind::blocks),
                           item_writes_edge("mem:T1", ItemKind::task, DependencyKind::blocks)}};
  write.item.labels = {{"ignored", "Bug", std::nullopt}};
  auto id = f.source->write_project(write);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(*id, "project-new-4");
  EXPECT_EQ(f.fake->names(), (std::vector<std::string>{
                                 "team_context_query", "project_label_by_name_query",
                                 "project_create_mutation", "project_relation_create_mutation"}));
  const json input = f.sent(LinearDoc::project_create_mutation).at("input");
  EXPECT_EQ(input, json::parse(R"({"name":"Plan","statusId":"ps-todo","labelIds":["label-bug"],
      "teamIds":["team-1"],"content":"What it is for.\n\n<!-- veltrax.metadata `{\"veltrax.depends_on\":[{\"id\":\"mem:T1\",\"kind\":\"task\"}]}` -->"})"));
  EXPECT_EQ(f.sent(LinearDoc::project_relation_create_mutation).at("input"),
            json::parse(R"({"projectId":"project-new-4","relatedProjectId":"project-1",
                            "type":"dependency","anchorType":"start","relatedAnchorType":"end"})"));

  // The rewrite drops the relation; its relations come with the answer.
  write.target = *id;
  write.depends_on.clear();
  write.item.content.reset();
  ASSERT_TRUE(f.source->write_project(write).has_value());
  const auto sent = f.fake->requests();
  const auto update = std::ranges::find(sent, LinearDoc::project_update_relations_mutation,
                                        &test::LinearRequest::doc);
  ASSERT_NE(update, sent.end());
  EXPECT_EQ(update->variables["id"], *id);
  EXPECT_EQ(update->variables["first"], 100);
  EXPECT_FALSE(update->variables["input"].contains("teamIds"));
  EXPECT_EQ(update->variables["input"]["content"], nullptr);
  EXPECT_EQ(sent.back().doc, LinearDoc::project_relation_delete_mutation);
  EXPECT_TRUE(f.state->items().relations.empty());
}

TEST(LinearItemWrites, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<SourceResult<api::NativeId>(LinearSource&)> write;
    std::string refusal;
    json extra = json::object();
  };
  const auto project_with = [](std::function<void(api::ProjectWrite&)> change) {
    return [change](LinearSource& source) {
      api::ProjectWrite write{item_writes_project(), std::nullopt, {}};
      change(write);
      return source.write_project(write);
    };
  };
  const auto document_with = [](std::function<void(api::DocumentWrite&)> change) {
    return [change](LinearSource& source) {
      api::DocumentWrite write{item_writes_document(), std::nullopt, {}};
      change(write);
      return source.write_document(write);
    };
  };
  const std::string delivery =
      ": only a task delivers or is delivered, so neither list has a place on anything else; ";
  const Case cases[] = {
      {"related projects", project_with([](api::ProjectWrite& w) {
         w.depends_on = {item_writes_edge("project-2", ItemKind::task, DependencyKind::related),
                         item_writes_edge("project-1", ItemKind::project, DependencyKind::related),
                         item_writes_edge("project-3", ItemKind::project, DependencyKind::related)};
         w.item.metadata["veltrax.delivers"] = json::array({"lin:issue-1"});
       }),
       "source lin cannot carry an unordered dependency between projects, because Linear types "
       "every project relation `dependency` and that is an ordering; record P to project-1 as a "
       "dependency, or between tasks"},
      {"delivered by on a project", project_with([](api::ProjectWrite& w) {
         w.item.metadata["veltrax.delivered_by"] = json::array({"lin:issue-1"});
       }),
       "source lin cannot carry veltrax.delivered_by on a project" + delivery +
           "write the project without it"},
      {"both delivery keys", project_with([](api::ProjectWrite& w) {
         w.item.metadata["veltrax.delivered_by"] = json::array({"lin:issue-1"});
         w.item.metadata["veltrax.delivers"] = json::array({"lin:issue-2"});
       }),
       "source lin cannot carry veltrax.delivers on a project" + delivery +
           "write the project without it"},
      {"a new project on a scoped source",
       project_with([](api::ProjectWrite&) {}),
       "source lin is scoped to the Linear project project-1 and holds no other project, so it "
       "cannot write a new one; next: copy the project to a source with no `project`, or copy "
       "its tasks here",
       {{"project", "project-1"}}},
      {"document labels", document_with([](api::DocumentWrite& w) {
         w.item.labels = {{"l1", "bug", std::nullopt}, {"l2", "chore", std::nullopt}};
         w.depends_on = {item_writes_edge("issue-1", ItemKind::task, DependencyKind::blocks)};
       }),
       "source lin cannot carry a document's labels, because Linear's own document type has "
       "none: bug, chore"},
      {"document dependencies", document_with([](api::DocumentWrite& w) {
         w.depends_on = {item_writes_edge("issue-1", ItemKind::task, DependencyKind::blocks)};
       }),
       "source lin cannot carry veltrax.depends_on on a document, because a document is not "
       "work and nothing may depend on one"},
      {"recorded document dependencies", document_with([](api::DocumentWrite& w) {
         w.item.metadata["veltrax.depends_on"] = json::array();
         w.item.metadata["veltrax.delivers"] = json::array({"lin:issue-2"});
       }),
       "source lin cannot carry veltrax.depends_on on a document, because a document is not "
       "work and nothing may depend on one"},
      {"delivered by on a document", document_with([](api::DocumentWrite& w) {
         w.item.metadata["veltrax.delivered_by"] = json::array({"lin:issue-1"});
       }),
       "source lin cannot carry veltrax.delivered_by on a document" + delivery +
           "write the document without it"},
      {"a document in another project",
       document_with([](api::DocumentWrite& w) { w.item.project = "project-2"; }),
       "source lin is scoped to the Linear project project-1 and cannot hold a document in" +
           std::string(22, ' ') +
           "the project project-2; next: write it with no project, or with project-1, or to a" +
           std::string(22, ' ') + "source scoped to project-2",
       {{"project", "project-1"}}},
      {"a document ending in a slot", document_with([](api::DocumentWrite& w) {
         w.item.content = "x\n\n<!-- veltrax.metadata `{}` -->";
       }),
       "this content would read back from source lin as something other than itself, or ends in "
       "what it reads as its own metadata slot; next: change how the content ends"},
  };
  for (const Case& c : cases) {
    ItemWritesFixture f(c.extra);
    EXPECT_EQ(linear_failure_text(c.write(*f.source)), c.refusal) << c.name;
    EXPECT_TRUE(f.fake->names().empty()) << c.name;
  }
}

TEST(LinearItemWrites, DocumentsGoToTheirProjectOrTheTeam) {
  ItemWritesFixture f;
  api::DocumentWrite write{item_writes_document(), std::nullopt, {}};
  auto created = f.source->write_document(write);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(f.sent(LinearDoc::document_create_mutation).at("input"),
            json({{"title", "Notes"}, {"content", "Written down."}, {"teamId", "team-1"}}));

  // Rewritten without a project: the project is taken away.
  write.target = *created;
  write.item.content.reset();
  ASSERT_TRUE(f.source->write_document(write).has_value());
  EXPECT_EQ(f.sent(LinearDoc::document_update_mutation),
            json({{"id", *created},
                  {"input", {{"title", "Notes"}, {"content", nullptr}, {"projectId", nullptr}}}}));

  ItemWritesFixture g;
  write = {item_writes_document(), std::nullopt, {}};
  write.item.project = "project-2";
  ASSERT_TRUE(g.source->write_document(write).has_value());
  EXPECT_EQ(g.fake->names(),
            (std::vector<std::string>{"team_context_query", "document_create_mutation"}));
  EXPECT_EQ(g.sent(LinearDoc::document_create_mutation).at("input")["projectId"], "project-2");
  EXPECT_FALSE(g.sent(LinearDoc::document_create_mutation).at("input").contains("teamId"));

  // A rewrite of a document Linear does not hold writes nothing.
  write.target = "doc-9";
  EXPECT_EQ(linear_failure_text(g.source->write_document(write)),
            "source lin holds no document doc-9");
  EXPECT_EQ(g.fake->names().back(), "document_by_id_query");
}

TEST(LinearItemWrites, MetadataWritesReadWriteAndReadBack) {
  ItemWritesFixture f;
  const auto key = *api::MetadataKey::create("team.area");
  auto project = f.source->set_project_metadata("project-1", key, "api");
  ASSERT_TRUE(project.has_value() && project->has_value()) << project.error().display();
  EXPECT_EQ((*project)->metadata.at("team.area"), "api");
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "project_by_id_query",
                                      "project_update_mutation", "project_by_id_query"}));
  ASSERT_TRUE(f.source->set_project_metadata("project-1", key, "api").has_value());
  EXPECT_EQ(f.fake->names().size(), 5u);
  EXPECT_EQ(f.source->set_project_metadata("project-9", key, "api"), std::nullopt);

  auto document = f.source->set_document_metadata("doc-1-1", key, nullptr);
  ASSERT_TRUE(document.has_value() && document->has_value());
  EXPECT_EQ((*document)->metadata.at("team.area"), nullptr);
  EXPECT_EQ(f.state->items().documents[0].content,
            "Notes 1 on project 1.\n\n<!-- veltrax.metadata `{\"team.area\":null}` -->");

  // The read after the write finds nothing, or fails.
  f.state->fault(LinearDoc::document_by_id_query, 4, test::linear_data({{"document", nullptr}}));
  EXPECT_EQ(linear_failure_text(f.source->set_document_metadata("doc-1-2", key, 1)),
            "document doc-1-2 was written and then could not be read back");
  f.state->fault(LinearDoc::project_by_id_query, 6,
                 test::FakeAnswer{429, {{"retry-after", "7"}}, ""});
  auto failed = f.source->set_project_metadata("project-2", key, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, api::SourceErrorKind::rate_limited);
  EXPECT_EQ(failed.error().retry_after_seconds, 7u);
  EXPECT_EQ(failed.error().message,
            "project project-2 was written, and reading it back failed: the source rate-limited "
            "the request");
}

TEST(LinearItemWrites, MalformedAnswersAndWhatLanded) {
  struct Case {
    LinearDoc doc;
    json data;
    std::string message;
  };
  const Case cases[] = {
      {LinearDoc::project_update_mutation,
       {{"projectUpdate", {{"success", false}}}},
       "Linear reported projectUpdate was unsuccessful"},
      {LinearDoc::project_update_mutation,
       {{"projectUpdate", {{"success", true}, {"project", nullptr}}}},
       "missing projectUpdate.project"},
      {LinearDoc::project_update_mutation,
       {{"projectUpdate", {{"success", true}, {"project", {{"id", "project-9"}}}}}},
       "projectUpdate for project-1 answered with the item project-9"},
      {LinearDoc::document_update_mutation,
       {{"documentUpdate", {{"success", true}, {"document", {{"id", "doc-9"}}}}}},
       "documentUpdate for doc-1-1 answered with the item doc-9"},
      {LinearDoc::document_update_mutation,
       {{"documentUpdate", {{"success", true}}}},
       "missing documentUpdate.document"},
  };
  for (const Case& c : cases) {
    ItemWritesFixture f;
    f.state->fault(c.doc, 1, test::linear_data(c.data));
    const ContentItemKind kind = c.doc == LinearDoc::project_update_mutation
                                     ? ContentItemKind::project
                                     : ContentItemKind::document;
    const api::NativeId id = kind == ContentItemKind::project ? "project-1" : "doc-1-1";
    EXPECT_EQ(linear_failure_text(write_item_content(*f.source, kind, id, "x")), c.message);
  }

  ItemWritesFixture f;
  f.state->fault(LinearDoc::project_update_relations_mutation, 1,
                 test::linear_data(
                     {{"projectUpdate", {{"success", true}, {"project", {{"id", "project-1"}}}}}}));
  EXPECT_EQ(linear_failure_text(f.source->write_project({item_writes_project(), "project-1", {}})),
            "a rewrite answered without the relations it was asked for");
  f.state->fault(LinearDoc::project_relation_create_mutation, 1,
                 test::FakeAnswer{429, {{"retry-after", "30"}}, ""});
  auto written = f.source->write_project(
      {item_writes_project(),
       std::nullopt,
       {item_writes_edge("project-2", ItemKind::project, DependencyKind::blocks)}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().retry_after_seconds, 30u);
  EXPECT_EQ(written.error().message,
            "project project-new-4 was written, but its dependency relations were not brought in "
            "line with it: the source rate-limited the request");
  // A failed mutation drops the team context: the next write reads it again.
  f.state->fault(LinearDoc::project_create_mutation, 2, test::linear_error("no"));
  ASSERT_FALSE(f.source->write_project({item_writes_project(), std::nullopt, {}}).has_value());
  ASSERT_TRUE(f.source->write_project({item_writes_project(), std::nullopt, {}}).has_value());
  EXPECT_EQ(f.fake->count(LinearDoc::team_context_query), 2u);
}

TEST(LinearItemWrites, DeletesReadFirst) {
  ItemWritesFixture f;
  ASSERT_TRUE(f.source->delete_project("project-9").has_value());
  ASSERT_TRUE(f.source->delete_document("doc-9").has_value());
  EXPECT_EQ(f.fake->names(), (std::vector<std::string>{"team_context_query", "project_by_id_query",
                                                       "document_by_id_query"}));
  ASSERT_TRUE(f.source->delete_project("project-1").has_value());
  ASSERT_TRUE(f.source->delete_document("doc-1-1").has_value());
  EXPECT_EQ(f.fake->count(LinearDoc::project_delete_mutation), 1u);
  EXPECT_EQ(f.sent(LinearDoc::document_delete_mutation), json({{"id", "doc-1-1"}}));
  const FakeLinearItems items = f.state->items();
  EXPECT_EQ(items.projects.size(), 2u);
  EXPECT_EQ(items.documents.size(), 5u);
  f.state->fault(LinearDoc::document_delete_mutation, 2,
                 test::linear_data({{"documentDelete", {{"success", false}}}}));
  EXPECT_EQ(linear_failure_text(f.source->delete_document("doc-1-2")),
            "Linear reported documentDelete was unsuccessful");
}

}  // namespace
}  // namespace veltrax::linear
