/*
 * Checks the functions that turn the JSON nodes of Linear's answers into tasks, projects,
 * documents, comments and dependency edges. No server is involved: a test builds a well-formed
 * node, reads it, then alters it and compares the refusal text. Two distinctions run through all
 * of it: a field that is null is often fine where a missing one is refused, and metadata travels
 * inside the description or content as an HTML comment, called the slot. When a node has several
 * faults, the text also pins which one is reported.
 */
#include "veltrax-linear/nodes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;

// Also checks that the failure is of kind `malformed`, so each comparison of a text covers the
// kind too. A success yields "(no error)", which makes a node accepted by mistake show up as a
// plain text mismatch.
template <class T>
std::string nodes_error_of(const SourceResult<T>& result) {
  if (result) return "(no error)";
  EXPECT_EQ(result.error().kind, api::SourceErrorKind::malformed);
  return result.error().message.value_or("");
}

api::StatusMapping nodes_mapping() {
  api::StatusMapping mapping;
  mapping.entries.push_back({api::StatusCategory::todo, api::StatusName::create("Todo").value()});
  mapping.entries.push_back(
      {api::StatusCategory::done,
       api::StatusNamesPerKind{api::StatusName::create("Done").value(),
                               api::StatusName::create("Completed").value()}});
  return mapping;
}

json issue_node() {
  return {
      {"id", "i-1"},
      {"identifier", "ENG-1"},
      {"title", "First"},
      {"description", "Body"},
      {"url", "https://linear.app/x/issue/ENG-1"},
      {"createdAt", "2026-01-02T03:04:05Z"},
      {"updatedAt", nullptr},
      {"state", {{"name", "todo"}, {"type", "unstarted"}}},
      {"priority", 3},
      {"labels", {{"nodes", json::array({{{"id", "l-1"}, {"name", "bug"}, {"color", nullptr}}})}}},
      {"project", {{"id", "p-1"}}}};
}

TEST(LinearNodes, ReadsAnIssue) {
  auto task = read_issue_node(issue_node(), "lin", nodes_mapping());
  // The streamed message is evaluated only if the assertion fails, so dereferencing the error here
  // does no harm on success.
  ASSERT_TRUE(task) << *task.error().message;
  EXPECT_EQ(task->id, "i-1");
  EXPECT_EQ(task->key, "ENG-1");
  EXPECT_EQ(task->content, "Body");
  // The name is matched without case and kept as Linear wrote it.
  EXPECT_EQ(task->status, (api::Status{api::StatusCategory::todo, "todo"}));
  // Linear's 3, which it calls normal, is the medium priority of the api.
  EXPECT_EQ(task->priority, api::Priority::medium);
  EXPECT_EQ(task->labels, (std::vector<api::Label>{{"l-1", "bug", std::nullopt}}));
  EXPECT_EQ(task->project, "p-1");
  EXPECT_EQ(task->location, api::Location::url("https://linear.app/x/issue/ENG-1"));
  EXPECT_EQ(platform::format_rfc3339(*task->created_at), "2026-01-02T03:04:05Z");
  // A null time reads as no time, not as an error.
  EXPECT_EQ(task->updated_at, std::nullopt);
  EXPECT_EQ(task->version, std::nullopt);
}

// Follows each reserved key out of the slot: some become fields of the task, the rest stay in its
// metadata. Projects and documents treat the delivery keys differently, so the second half reads
// the same kind of slot through them.
TEST(LinearNodes, ReadsReservedKeysOutOfTheSlot) {
  json node = issue_node();
  node["description"] =
      "\n\n<!-- veltrax.metadata "
      "`{\"veltrax.classification\":\"private\",\"veltrax.delivers\":[\"T-"
      "2\"],\"veltrax.repositories\":[\"github.com/o/r\"],\"x\":1}` -->";
  auto task = read_issue_node(node, "lin", nodes_mapping());
  ASSERT_TRUE(task) << *task.error().message;
  // The description held nothing but the slot. Once that is taken out the content is absent, not
  // an empty string.
  EXPECT_EQ(task->content, std::nullopt);
  EXPECT_EQ(task->classification, api::Classification::private_);
  ASSERT_EQ(task->delivers.size(), 1u);
  EXPECT_EQ(task->delivers[0].str(), "T-2");
  ASSERT_EQ(task->repositories.size(), 1u);
  // Four keys go in and two remain: classification and delivers move to their fields, while
  // repositories fills its field and stays in the metadata as well, next to `x`.
  EXPECT_EQ(task->metadata.size(), 2u);
  EXPECT_TRUE(task->metadata.contains("veltrax.repositories"));
  EXPECT_TRUE(task->metadata.contains("x"));

  // A project or document drops the delivery keys unread, even malformed.
  const std::string slot = "<!-- veltrax.metadata `{\"veltrax.delivers\":7,\"y\":2}` -->";
  // The value 7 is no list of ids and would be an error if it were read. The project must still
  // load, with `y` as its one remaining key.
  const json project{{"id", "p"},
                     {"name", "P"},
                     {"content", slot},
                     {"url", nullptr},
                     {"createdAt", nullptr},
                     {"updatedAt", nullptr},
                     {"status", {{"name", "Completed"}}},
                     {"labels", {{"nodes", json::array()}}}};
  auto read_project = read_project_node(project, nodes_mapping());
  ASSERT_TRUE(read_project) << *read_project.error().message;
  // "Completed" is the project name for done in the mapping; the same name on a task is unknown,
  // as the next test shows.
  EXPECT_EQ(read_project->status.category, api::StatusCategory::done);
  EXPECT_EQ(read_project->metadata.size(), 1u);
  const json document{{"id", "d"},         {"title", "D"},         {"content", slot},
                      {"url", nullptr},    {"createdAt", nullptr}, {"updatedAt", nullptr},
                      {"project", nullptr}};
  auto read_document = read_document_node(document);
  ASSERT_TRUE(read_document) << *read_document.error().message;
  EXPECT_EQ(read_document->metadata.size(), 1u);
  // The document node has no labels field at all, and that reads as an empty list where an issue
  // would be refused.
  EXPECT_TRUE(read_document->labels.empty());
}

// Each change is applied to a fresh good node. Cases with two faults at once fix the order of the
// checks, since just the first fault found is reported.
TEST(LinearNodes, RefusesIssuesInReadingOrder) {
  struct Case {
    std::function<void(json&)> change;
    // Compared as a prefix, so a case may give the start of a longer message.
    std::string message;
  };
  const Case cases[] = {
      {[](json& n) { n.erase("state"); }, "missing state"},
      {[](json& n) { n["state"] = nullptr; }, "missing string field name"},
      {[](json& n) { n.erase("labels"); }, "missing labels"},
      {[](json& n) { n["labels"] = json::object(); }, "missing label nodes"},
      {[](json& n) { n.erase("description"); }, "missing field description"},
      {[](json& n) { n["priority"] = 2.5; },
       "field priority is 2.5, which is none of Linear's priorities 0 (none), 1 (urgent), 2 "
       "(high), 3 (normal) and 4 (low)"},
      // The description comes before the id, the id before the title.
      {[](json& n) {
         // Both the id and the description are bad, and the description must be the one reported.
         n.erase("id");
         n["description"] = 5;
       },
       "field description is not a string"},
      {[](json& n) {
         n.erase("id");
         n.erase("title");
       },
       "missing string field id"},
      {[](json& n) {
         // The node's own id is i-1, so this delivers entry points back at the task itself. The
         // check needs the id, and its message names it twice.
         n["description"] = "<!-- veltrax.metadata `{\"veltrax.delivers\":[\"i-1\"]}` -->";
       },
       "veltrax.delivers on task i-1 names i-1, which is that task itself"},
      {[](json& n) {
         n["description"] = "<!-- veltrax.metadata `{\"veltrax.classification\":1}` -->";
       },
       "veltrax.classification is 1"},
  };
  for (const Case& c : cases) {
    json node = issue_node();
    c.change(node);
    const std::string message = nodes_error_of(read_issue_node(node, "lin", nodes_mapping()));
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  // A state the mapping does not name for tasks is unknown.
  json node = issue_node();
  // "Completed" names done for projects alone, so a task in that state gets category unknown. The
  // state's type "completed" does not rescue it, and the name is kept.
  node["state"] = {{"name", "Completed"}, {"type", "completed"}};
  EXPECT_EQ(read_issue_node(node, "lin", nodes_mapping())->status,
            (api::Status{api::StatusCategory::unknown, "Completed"}));
}

// Covers one comment, a page of comments and the reference from a comment to its issue. For the
// user and the issue alike, null means there is none, whereas a missing field means the answer is
// not what was asked for.
TEST(LinearNodes, ReadsComments) {
  const json comment{{"id", "c-1"},          {"body", "hello"},      {"url", nullptr},
                     {"createdAt", nullptr}, {"updatedAt", nullptr}, {"user", nullptr}};
  auto read = read_comment_node(comment);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->author, std::nullopt);
  EXPECT_EQ(read->body, "hello");

  json without_user = comment;
  without_user.erase("user");
  EXPECT_EQ(nodes_error_of(read_comment_node(without_user)), "missing comment user field");
  // An empty id is refused although it is a string, because nothing could be looked up by it
  // later.
  json empty_id = comment;
  empty_id["id"] = "";
  EXPECT_EQ(nodes_error_of(read_comment_node(empty_id)), "field id is an empty backend id");

  json named = comment;
  named["user"] = {{"displayName", "Ada"}};
  json older = comment;
  older["id"] = "c-0";
  // The nodes come oldest first and are reversed on reading. Since the walk goes backwards in
  // time, the page's `next` comes from `hasPreviousPage` and `startCursor`, not from the usual
  // next-page fields.
  const json issue{{"comments",
                    {{"nodes", {older, named}},
                     {"pageInfo", {{"hasPreviousPage", true}, {"startCursor", "s"}}}}}};
  auto page = read_comment_page(issue);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].author, "Ada");  // newest first
  EXPECT_EQ(page->items[1].id, "c-0");
  EXPECT_EQ(page->next, api::Cursor{"s"});

  // Each entry adds one more layer to the one before, so the list walks through the checks in
  // their order from the connection down to the cursor.
  const std::pair<json, std::string> faults[] = {
      {json::object(), "missing comments connection"},
      {{{"comments", json::object()}}, "missing comment nodes"},
      {{{"comments", {{"nodes", json::array()}}}}, "missing pageInfo"},
      {{{"comments", {{"nodes", json::array()}, {"pageInfo", json::object()}}}},
       "missing boolean pageInfo.hasPreviousPage"},
      {{{"comments", {{"nodes", json::array()}, {"pageInfo", {{"hasPreviousPage", true}}}}}},
       "missing string field startCursor"},
  };
  for (const auto& [node, message] : faults) {
    EXPECT_EQ(nodes_error_of(read_comment_page(node)), message);
  }
  // With no previous page the cursor is not needed: the same absence that was refused above is
  // accepted here.
  EXPECT_EQ(read_comment_page(
                json{{"comments",
                      {{"nodes", json::array()}, {"pageInfo", {{"hasPreviousPage", false}}}}}})
                ->next,
            std::nullopt);
  EXPECT_EQ(nodes_error_of(comment_issue_ref(json::object())), "missing comment issue field");
  EXPECT_EQ(*comment_issue_ref(json{{"issue", nullptr}}), std::nullopt);
  EXPECT_EQ(*comment_issue_ref(json{{"issue", {{"id", "i"}}}}), "i");
}

// One answer carries relations in both connections, and each call reads one connection in one
// direction. An edge names the depending item first: "a blocks b" becomes b, a, because b waits
// for a.
TEST(LinearNodes, ReadsRelationPages) {
  // a blocks b and is related to p; c blocks a and d is related to a; the
  // project p made a dependency on q, and r one on p.
  const json no_more{{"hasNextPage", false}};
  const json data{{"issue",
                   {{"relations",
                     {{"nodes",
                       {{{"type", "blocks"}, {"relatedIssue", {{"id", "b"}}}},
                        {{"type", "related"}, {"relatedProject", {{"id", "p"}}}}}},
                      {"pageInfo", {{"hasNextPage", true}, {"endCursor", "e"}}}}},
                    {"inverseRelations",
                     {{"nodes",
                       {{{"type", "blocks"}, {"issue", {{"id", "c"}}}},
                        {{"type", "related"}, {"issue", {{"id", "d"}}}}}},
                      {"pageInfo", no_more}}}}},
                  {"project",
                   {{"relations",
                     {{"nodes", {{{"type", "dependency"}, {"relatedProject", {{"id", "q"}}}}}},
                      {"pageInfo", no_more}}},
                    {"inverseRelations",
                     {{"nodes", {{{"type", "dependency"}, {"project", {{"id", "r"}}}}}},
                      {"pageInfo", no_more}}}}}};
  using api::DependencyKind;
  using api::Direction;
  const auto at = [](std::string id, api::ItemKind kind = api::ItemKind::task) {
    return api::DependencyEndpoint::local(id, kind);
  };
  const auto project = [&](std::string id) { return at(id, api::ItemKind::project); };
  struct Case {
    api::ItemKind kind;
    // Chooses the connection, `inverseRelations` or `relations`; `direction` then chooses which of
    // its edges are kept.
    bool inverse;
    Direction direction;
    std::vector<api::DependencyEdge> edges;
  };
  // The two directions split a page between them. Of the forward issue nodes, the related one is
  // kept for `depends_on` and the blocking one for `depended_on_by`, so a caller must read both
  // connections to collect either direction in full.
  const Case cases[] = {
      {api::ItemKind::task,
       false,
       Direction::depends_on,
       {{at("a"), at("p"), DependencyKind::related}}},
      {api::ItemKind::task,
       false,
       Direction::depended_on_by,
       {{at("b"), at("a"), DependencyKind::blocks}}},
      {api::ItemKind::task,
       true,
       Direction::depends_on,
       {{at("a"), at("c"), DependencyKind::blocks}}},
      {api::ItemKind::task,
       true,
       Direction::depended_on_by,
       {{at("d"), at("a"), DependencyKind::related}}},
      {api::ItemKind::project,
       false,
       Direction::depends_on,
       {{project("a"), project("q"), DependencyKind::blocks}}},
      {api::ItemKind::project, false, Direction::depended_on_by, {}},
      {api::ItemKind::project, true, Direction::depends_on, {}},
      {api::ItemKind::project,
       true,
       Direction::depended_on_by,
       {{project("r"), project("a"), DependencyKind::blocks}}},
  };
  for (const Case& c : cases) {
    // Nodes name only the far end of a relation, so the near end is this argument. The project
    // cases pass "a" too, and their edges show it.
    auto page = read_relation_page(data, c.kind, "a", c.inverse, c.direction);
    ASSERT_TRUE(page) << *page.error().message;
    EXPECT_EQ(page->items, c.edges) << c.inverse << " " << static_cast<int>(c.direction);
    // The cursor follows the connection read and not the edges kept: the forward issue page has a
    // next one in both directions.
    const bool more = c.kind == api::ItemKind::task && !c.inverse;
    EXPECT_EQ(page->next, more ? std::optional(api::Cursor{"e"}) : std::nullopt);
  }

  const auto relation = [&](json node) {
    return json{{"issue", {{"relations", {{"nodes", {node}}, {"pageInfo", no_more}}}}}};
  };
  // All of these ask for `depends_on`, yet the blocking relation without an issue is still
  // refused, though it would belong to the other direction. Nodes are checked before they are
  // filtered.
  const std::pair<json, std::string> faults[] = {
      {relation({{"type", "duplicate"}, {"relatedIssue", {{"id", "b"}}}}),
       "invalid relation type: duplicate on a issue relation"},
      {relation({{"type", "similar"}, {"relatedIssue", {{"id", "b"}}}}),
       "invalid relation type: similar on a issue relation"},
      {relation({{"type", "blocks"}}), "missing related id"},
      {relation({{"relatedIssue", {{"id", "b"}}}}), "missing relation type"},
      {json{{"issue", nullptr}}, "missing relations"},
      {json{{"issue", {{"relations", json::object()}}}}, "missing relation nodes"},
  };
  for (const auto& [faulty, message] : faults) {
    EXPECT_EQ(nodes_error_of(read_relation_page(faulty, api::ItemKind::task, "a", false,
                                                api::Direction::depends_on)),
              message);
  }
  // Issues and projects accept different types. A project relation is of type "dependency", so
  // "blocks", valid on an issue, is refused here.
  const json blocking{{"project",
                       {{"relations",
                         {{"nodes", {{{"type", "blocks"}, {"relatedProject", {{"id", "q"}}}}}},
                          {"pageInfo", no_more}}}}}};
  EXPECT_EQ(nodes_error_of(read_relation_page(blocking, api::ItemKind::project, "p", false,
                                              api::Direction::depended_on_by)),
            "invalid relation type: blocks on a project relation");
}

// Dependencies recorded in the slot, as opposed to Linear's own relations, are read from the
// description and may point to another source, as `gh:7` does.
TEST(LinearNodes, ReadsRecordedDependencies) {
  const json data{{"issue",
                   {{"description",
                     "x\n\n<!-- veltrax.metadata "
                     "`{\"veltrax.depends_on\":[{\"id\":\"gh:7\",\"kind\":\"task\"}]}` "
                     "-->"}}}};
  auto endpoints = read_slot_depends_on(data, api::ItemKind::task, "a", "lin");
  ASSERT_TRUE(endpoints) << *endpoints.error().message;
  ASSERT_EQ(endpoints->size(), 1u);
  EXPECT_EQ((*endpoints)[0].id(), "gh:7");
  // A missing item is an error, while an item with a null description simply records no
  // dependencies.
  EXPECT_EQ(
      nodes_error_of(read_slot_depends_on(json::object(), api::ItemKind::project, "a", "lin")),
      "missing project");
  EXPECT_TRUE(read_slot_depends_on(json{{"issue", {{"description", nullptr}}}}, api::ItemKind::task,
                                   "a", "lin")
                  ->empty());
}

}  // namespace
}  // namespace veltrax::linear
