/*
 * Checks how a resolved board record becomes a task, a project or a document, which metadata
 * records are written back for an item, and how a finished task is tested against a query. One
 * fully filled record feeds the conversion tests; each copies it and alters the few fields it is
 * about, so expected values can be read off that record. The metadata and query tests are tables
 * whose rows carry a name that is printed on a failure. Everything works on values in memory, with
 * no board or server behind it.
 */
#include "veltrax-github-projects/convert.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/records.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Dereferences the parse result without a check, so the text must be an origin that parses, such
// as github.com/acme/web.
api::Repository convert_repository(std::string_view text) {
  return *api::parse_repository_origin(text);
}

// The slot carries a veltrax.origin while the record's own origin field stays unset; the first
// conversion test relies on that difference. A test that wants another shape copies the result and
// changes the copy.
Resolved convert_record() {
  Resolved r;
  r.item_id = "PVTI_1";
  r.id = "I_1";
  r.content_kind = ContentKind::issue;
  r.title = "Ship it";
  r.body = "Body";
  r.raw_body = "Body";
  r.status = {api::StatusCategory::todo, "Todo"};
  r.option = "Todo";
  r.number = 42;
  r.url = "https://github.com/acme/web/issues/42";
  r.parent = "I_0";
  r.labels = {api::Label{"L1", "Bug", {}}};
  r.repositories = {convert_repository("github.com/acme/web")};
  // Of these nine entries only team.name, veltrax.copies and veltrax.origin are expected back in a
  // task's metadata. The kind, delivery lists, repositories, dependencies and classification are
  // filtered out on conversion.
  r.slot = {{"team.name", "core"},
            {"veltrax.item_kind", "task"},
            {"veltrax.delivers", json::array({"I_2"})},
            {"veltrax.delivered_by", json::array({"I_3"})},
            {"veltrax.repositories", json::array({"github.com/acme/web"})},
            {"veltrax.depends_on", json::array()},
            {"veltrax.classification", "private"},
            {"veltrax.origin", "kept:only-in-slot"},
            {"veltrax.copies", json::array()}};
  return r;
}

TEST(ConvertTask, CarriesTheRecordsFieldsAndRefusesAnUnmappedPriority) {
  const Resolved record = convert_record();
  const auto task = task_from_resolved(record);
  ASSERT_TRUE(task);
  // The key is the number 42 turned into text, and the project is the id of the parent issue.
  EXPECT_EQ(task->key, "42");
  EXPECT_EQ(task->project, "I_0");
  EXPECT_EQ(task->content, "Body");
  EXPECT_EQ(task->location, api::Location::url("https://github.com/acme/web/issues/42"));
  // With the origin field empty the slot's origin is the item's: a copy
  // interrupted before it wrote the field is still found by it.
  EXPECT_EQ(task->metadata, (api::Metadata{{"team.name", "core"},
                                           {"veltrax.copies", json::array()},
                                           {"veltrax.origin", "kept:only-in-slot"}}));
  // An empty origin text in the slot counts as no origin, so the entry is dropped instead of being
  // carried along empty.
  Resolved blank = record;
  blank.slot["veltrax.origin"] = "";
  const auto untold = task_from_resolved(blank);
  ASSERT_TRUE(untold);
  EXPECT_FALSE(untold->metadata.contains("veltrax.origin"));

  // A priority option that the mapping does not name fails the whole conversion; no task without a
  // priority comes out. The quote inside the option name shows that the message escapes it.
  Resolved unmapped = record;
  unmapped.priority = HeldPriority::unmapped("P\"0");
  const std::string tail =
      " sits in the board Priority option \"P\\\"0\", which this source's priority_mapping does "
      "not name, so its priority cannot be read; next: name \"P\\\"0\" under priority_mapping, or "
      "move the item to a mapped option";
  EXPECT_EQ(task_from_resolved(unmapped).error(),
            api::SourceError::malformed("task I_1 (#42)" + tail));
  // For a draft without a number the message names the item by its id alone, so "(#42)" disappears
  // and the rest stays the same.
  unmapped.number.reset();
  unmapped.content_kind = ContentKind::draft_issue;
  EXPECT_EQ(task_from_resolved(unmapped).error(), api::SourceError::malformed("task I_1" + tail));
}

TEST(ConvertTask, ADraftWithoutUrlHasNoKeyLocationOrVersion) {
  Resolved draft = convert_record();
  draft.content_kind = ContentKind::draft_issue;
  draft.number.reset();
  draft.url.reset();
  // Once the field holds an origin it takes the place of the slot's kept:only-in-slot, so the
  // metadata shows src:9.
  draft.origin = "src:9";
  const auto task = task_from_resolved(draft);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->key, std::nullopt);
  EXPECT_EQ(task->url, std::nullopt);
  EXPECT_EQ(task->location, std::nullopt);
  EXPECT_EQ(task->version, std::nullopt);
  EXPECT_EQ(task->metadata.at("veltrax.origin"), "src:9");
}

// The priority that refuses a task must not stop these two conversions, which are used here
// without any check for failure.
TEST(ConvertTask, ProjectsAndDocumentsTakeTheirOwnFields) {
  Resolved record = convert_record();
  record.priority = HeldPriority::unmapped("P0");  // plays no part
  const api::Project project = project_from_resolved(record);
  EXPECT_EQ(project.status, record.status);
  EXPECT_EQ(project.location, api::Location::url(*record.url));
  // Compared with the filter's own output, not with a literal, so this pins that projects go
  // through contract_metadata and not which entries survive it.
  EXPECT_EQ(project.metadata, contract_metadata(record));
  const api::Document document = document_from_resolved(record);
  EXPECT_EQ(document.project, "I_0");
  EXPECT_EQ(document.title, "Ship it");
}

// One row for reserved_metadata. The metadata, kind, classification and repositories go in as a
// SlotItem, while issue_repository is passed beside it. The expected map is compared whole, so an
// extra entry fails just as a missing one does.
struct SlotCase {
  const char* name;
  api::Metadata metadata;
  std::optional<api::ItemKind> kind;
  api::Classification classification;
  std::vector<api::Repository> repositories;
  std::optional<api::Repository> issue_repository;
  api::Metadata expected;
};

// The repository list is written when it differs from what the issue's own repository already
// says: {web} beside web is left out, {} beside web is written as an empty array, and {app} beside
// web is written with its one name. Without an issue repository an empty list is left out and a
// filled one is written. A public classification leaves no entry.
TEST(ReservedMetadata, WritesTheReservedRecordsOfAnItem) {
  const api::Repository web = convert_repository("github.com/acme/web");
  const api::Repository app = convert_repository("github.com/acme/app");
  // Reserved entries already in the metadata are rebuilt from the item, not merged: the stale row
  // passes in a kind, a classification and a delivers list and expects all three gone. An origin
  // is kept as the text src:1, but dropped when it is empty or the number 3.
  const SlotCase cases[] = {
      {"only the issue's repository",
       {{"a.b", 1}},
       api::ItemKind::task,
       api::Classification::public_,
       {web},
       web,
       {{"a.b", 1}, {"veltrax.item_kind", "task"}}},
      {"an empty list beside an issue repository",
       {},
       std::nullopt,
       api::Classification::public_,
       {},
       web,
       {{"veltrax.repositories", json::array()}}},
      {"no issue repository", {}, std::nullopt, api::Classification::public_, {}, std::nullopt, {}},
      {"another repository",
       {},
       api::ItemKind::project,
       api::Classification::private_,
       {app},
       web,
       {{"veltrax.classification", "private"},
        {"veltrax.item_kind", "project"},
        {"veltrax.repositories", json::array({"github.com/acme/app"})}}},
      {"a list without issue repository",
       {},
       std::nullopt,
       api::Classification::public_,
       {web, app},
       std::nullopt,
       {{"veltrax.repositories", json::array({"github.com/acme/web", "github.com/acme/app"})}}},
      {"an empty origin and stale records",
       {{"veltrax.origin", ""},
        {"veltrax.item_kind", "project"},
        {"veltrax.classification", "private"},
        {"veltrax.delivers", json::array({"x"})}},
       std::nullopt,
       api::Classification::public_,
       {},
       std::nullopt,
       {}},
      {"a number as origin",
       {{"veltrax.origin", 3}},
       std::nullopt,
       api::Classification::public_,
       {},
       std::nullopt,
       {}},
      {"an origin kept",
       {{"veltrax.origin", "src:1"}},
       std::nullopt,
       api::Classification::public_,
       {},
       std::nullopt,
       {{"veltrax.origin", "src:1"}}},
  };
  for (const SlotCase& c : cases) {
    // The two empty lists are the delivery references and the last argument is the dependencies,
    // so none of those three records can show up in this table.
    const SlotItem item{c.metadata, c.kind, c.classification, c.repositories, {}, {}};
    EXPECT_EQ(reserved_metadata(item, c.issue_repository, {}), c.expected) << c.name;
  }
}

TEST(ReservedMetadata, WritesDeliveryListsAndDependenciesInOrder) {
  // A local reference is written as its bare id and one to another source as source:id, in the
  // order given. The expected delivers list therefore reads I_2, then other:9.
  const std::vector<api::TaskRef> delivers = {*api::parse_task_ref("I_2"),
                                              *api::parse_task_ref("other:9")};
  const std::vector<api::TaskRef> delivered_by = {*api::parse_task_ref("I_3")};
  const std::vector<api::DependencyEndpoint> depends_on = {
      api::DependencyEndpoint::local("I_5", api::ItemKind::task),
      api::DependencyEndpoint::local("I_6", api::ItemKind::project)};
  const api::Metadata none;
  const SlotItem item{none, std::nullopt, api::Classification::public_, {}, delivers, delivered_by};
  EXPECT_EQ(reserved_metadata(item, std::nullopt, depends_on),
            (api::Metadata{{"veltrax.delivered_by", json::array({"I_3"})},
                           {"veltrax.delivers", json::array({"I_2", "other:9"})},
                           {"veltrax.depends_on", json::parse(R"([{"id":"I_5","kind":"task"},
                                                       {"id":"I_6","kind":"project"}])")}}));
  // Setting an empty list erases the key instead of storing an empty array, whatever the entry
  // held before, so no entry is left.
  api::Metadata emptied{{"veltrax.depends_on", json::array({1})}, {"k.v", json::array({1})}};
  set_depends_on_entry(emptied, {});
  set_string_list_entry(emptied, "k.v", {});
  EXPECT_TRUE(emptied.empty());
}

// Each searched word stands in one field only, Straße in the title and ÉCLAIR in the content, so a
// text case can tell which field was looked at. The non-ASCII letters make the case tests go
// beyond ASCII.
api::Task matching_task() {
  api::Task task;
  task.id = "I_1";
  task.title = "Fix the Straße sign";
  task.content = "Needs ÉCLAIR paint";
  task.status = {api::StatusCategory::todo, "Todo"};
  task.priority = api::Priority::high;
  task.labels = {api::Label{"L1", "Bug", {}}, api::Label{"L2", "ui", {}}};
  task.project = "I_0";
  return task;
}

TEST(MatchResolvedItem, AppliesEveryTestOfTheQuery) {
  const api::Task task = matching_task();
  // Without a project and without labels, this copy serves both the orphan rows and the row where
  // any_of has nothing to match.
  api::Task orphan = task;
  orphan.project.reset();
  orphan.labels.clear();
  const auto text = [](const char* terms, api::TextFields fields) {
    api::TaskQuery query;
    query.text = api::TextQuery{terms, fields};
    return query;
  };
  // The filter's three lists are given in the order any_of, all_of, none_of. Label names are
  // compared without regard to case, so "Ui" in none_of rules out a task labelled "ui".
  const auto labels = [](api::LabelFilter filter) {
    api::TaskQuery query;
    query.labels = std::move(filter);
    return query;
  };
  api::TaskQuery statuses;
  statuses.statuses = {api::StatusCategory::done};
  api::TaskQuery priorities;
  priorities.priorities = {api::Priority::high, api::Priority::low};
  api::TaskQuery origin;
  origin.origin = "src:1";
  // The task member is a reference, so the rows share the two tasks above and those must outlive
  // the table.
  const struct {
    const char* name;
    const api::Task& task;
    api::TaskQuery query;
    api::ProjectFilter project;
    bool matches;
  } cases[] = {
      {"nothing asked", task, {}, api::ProjectFilter::any(), true},
      {"all_of in other case", task, labels({{}, {"BUG", "UI"}, {}}), api::ProjectFilter::any(),
       true},
      {"any_of one", task, labels({{"x", "bug"}, {}, {}}), api::ProjectFilter::any(), true},
      {"any_of without labels", orphan, labels({{"bug"}, {}, {}}), api::ProjectFilter::any(),
       false},
      {"all_of missing one", task, labels({{}, {"bug", "x"}, {}}), api::ProjectFilter::any(),
       false},
      {"none_of held", task, labels({{}, {}, {"Ui"}}), api::ProjectFilter::any(), false},
      {"another status", task, statuses, api::ProjectFilter::any(), false},
      {"a listed priority", task, priorities, api::ProjectFilter::any(), true},
      {"orphans with a project", task, {}, api::ProjectFilter::orphans(), false},
      {"orphans without", orphan, {}, api::ProjectFilter::orphans(), true},
      {"this project", task, {}, api::ProjectFilter::is("I_0"), true},
      {"another project", task, {}, api::ProjectFilter::is("I_9"), false},
      {"no project for a named one", orphan, {}, api::ProjectFilter::is("I_0"), false},
      {"content alone, other case", task, text("éclair", api::TextFields::title_or_content),
       api::ProjectFilter::any(), true},
      {"content only, in the title", task, text("straße", api::TextFields::content),
       api::ProjectFilter::any(), false},
      {"title, upper case", task, text("STRASSE", api::TextFields::title),
       api::ProjectFilter::any(), false},
      {"title, unicode lower case", task, text("STRAẞE", api::TextFields::title),
       api::ProjectFilter::any(), true},
      {"empty text", task, text("", api::TextFields::title), api::ProjectFilter::any(), true},
      {"an origin filter", task, origin, api::ProjectFilter::any(), false},
  };
  // Text is compared in lower case, letter by letter. STRAẞE lowers to straße and matches the
  // title, while STRASSE lowers to strasse and does not, because ß is not spelled out as ss.
  for (const auto& c : cases) {
    EXPECT_EQ(matches_resolved_item(c.task, c.query, c.project), c.matches) << c.name;
  }
}

// An empty term is found in any text that exists, so only the choice of field decides: with
// content alone there is nothing to look in, while title_or_content still has the title.
TEST(MatchResolvedItem, TextInContentNeedsContent) {
  EXPECT_FALSE(text_matches("title", std::nullopt, {"", api::TextFields::content}));
  EXPECT_TRUE(text_matches("title", std::nullopt, {"", api::TextFields::title_or_content}));
}

}  // namespace
}  // namespace veltrax::github
