/*
 * Tests the paged list and search reads across several sources at once. A read settles which
 * sources to ask, walks each one, filters what a source cannot filter itself, and returns a page
 * whose token holds the state needed to go on. One test runs a grid of real in-memory sources to
 * show that paging loses and repeats nothing. The others use scripted sources to pin the plan, the
 * errors and the rules for tokens. A token belongs to the query that wrote it, so a test that
 * resumes must repeat the same selection and filters.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/list.hpp"
#include "veltrax-core/engine/token.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// The name doubles as the id, so labels of one source stay distinct as long as their names do.
api::Label label(std::string name) {
  return api::Label{name, name, std::nullopt};
}

api::Task task(std::string id, bool bug) {
  api::Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.status = {api::StatusCategory::todo, "Todo"};
  if (bug) t.labels = {label("bug")};
  return t;
}

api::Project project(std::string id) {
  api::Project p;
  p.id = std::move(id);
  p.title = "Project " + p.id;
  p.status = {api::StatusCategory::todo, "Todo"};
  return p;
}

// An in-memory source holding `rows` tasks (every third labelled bug, the
// rest not), `rows / 2` projects and one label per task; it pages by
// `page_size` and filters labels itself only when `native_labels`.
std::shared_ptr<api::TaskSource> memory_source(std::string prefix, int rows,
                                               std::uint32_t page_size, bool native_labels) {
  in_memory::InMemoryConfig config;
  config.capabilities.max_page_size = page_size;
  // Without native support the engine has to filter the rows itself. Both ways must give the same
  // rows, which is why the grid mixes them.
  config.capabilities.filter_by_label =
      native_labels ? api::Support::native : api::Support::unsupported;
  // The prefix keeps ids apart between sources. With 7 rows and the prefix "a", the tasks labelled
  // bug are a0, a3 and a6.
  for (int i = 0; i < rows; ++i) {
    config.tasks.push_back(task(prefix + std::to_string(i), i % 3 == 0));
    config.labels.push_back(label(prefix + "-label-" + std::to_string(i)));
    if (i % 2 == 0) config.projects.push_back(project(prefix + "P" + std::to_string(i)));
  }
  return std::make_shared<in_memory::InMemorySource>(std::move(config));
}

// An engine over these sources whose default selection is every one of them.
Engine engine_of(std::vector<ConfiguredSource> sources) {
  // The names are collected before the sources are moved into the engine; afterwards the vector
  // could no longer be relied on. Broken sources are included as well.
  std::vector<std::string> names;
  for (const ConfiguredSource& entry : sources) names.push_back(source_name(entry));
  std::sort(names.begin(), names.end());
  return Engine(std::move(sources), std::move(names), {}, {}, {});
}

template <class Item>
std::vector<std::string> ids_of(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) {
    // A search hit may wrap different kinds of item and gives its id through a method, while the
    // other rows have it as a field. The branch has to be chosen at compile time because neither
    // form compiles for the other type.
    if constexpr (std::is_same_v<Item, SearchHit>) {
      out.push_back(item.id().to_string());
    } else {
      out.push_back(item.id.to_string());
    }
  }
  return out;
}

// Every row the read gives when paged `limit` rows at a time through every
// token it writes, and the number of pages that took.
template <class Read>
std::pair<std::vector<std::string>, int> page_through(Read read, std::uint32_t limit) {
  std::vector<std::string> all;
  std::optional<std::string> token;
  int pages = 0;
  while (true) {
    auto response = read(ListPage{{}, limit, token});
    // EXPECT is used and followed by a plain return, because the ASSERT macros only work in
    // functions that return nothing.
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().text());
    if (!response) return {all, pages};
    ++pages;
    EXPECT_LE(response->items.size(), limit);
    EXPECT_TRUE(response->errors.empty());
    auto ids = ids_of(response->items);
    all.insert(all.end(), ids.begin(), ids.end());
    if (!response->next) return {all, pages};
    // A page that is empty but has a token would make a caller go on without getting anything,
    // possibly for ever.
    EXPECT_FALSE(response->items.empty()) << "a page with a next token holds rows";
    token = response->next->text;
    // Stops a token that never runs out. At one row a page the grid needs far fewer pages than
    // this, so reaching the limit means that the walk does not advance.
    if (pages > 500) {
      ADD_FAILURE() << "paging does not end";
      return {all, pages};
    }
  }
}

// The engine never refuses a token it wrote: over a grid of sources, page
// sizes and limits, the pages joined equal one big page, for every read.
TEST(EngineReadsGrid, PagingThroughEveryTokenEqualsOneBigPage) {
  struct Shape {
    std::vector<int> rows;
    std::vector<std::uint32_t> page_sizes;
  };
  // Each shape gives the rows per source and then the page size per source. They cover a source
  // without rows, pages smaller and larger than the limits used below, and sources that end at
  // different times.
  std::vector<Shape> shapes = {
      {{7}, {3}},
      {{5, 0, 9}, {2, 4, 1}},
      {{10, 3}, {100, 1}},
      {{4, 8, 6}, {3, 3, 5}},
  };
  for (const Shape& shape : shapes) {
    std::vector<ConfiguredSource> sources;
    for (std::size_t i = 0; i < shape.rows.size(); ++i) {
      // The sources are named "a", "b" and so on by position, and the same letter serves as the
      // prefix of their ids.
      std::string name(1, static_cast<char>('a' + i));
      // Sources at even positions filter labels themselves and the others leave it to the engine,
      // so the bug query goes through both paths within one walk.
      sources.push_back(config::BuiltSource{
          name, memory_source(name, shape.rows[i], shape.page_sizes[i], i % 2 == 0)});
    }
    sources.push_back(config::BrokenSource{"z", "linear", api::SourceError::auth("no token")});
    Engine engine = engine_of(std::move(sources));
    // The broken source is left out of the selection so the pages have no
    // failures; a read naming it is tested below.
    std::vector<std::string> selection;
    for (std::size_t i = 0; i < shape.rows.size(); ++i) {
      selection.emplace_back(1, static_cast<char>('a' + i));
    }
    TaskNarrowing bugs;
    bugs.filters.labels.all_of = {"bug"};
    api::TextQuery text{"", api::TextFields::title_or_content};

    // Turns a read into one that fills in the selection, since page_through passes an empty one.
    // The read is captured by value because the parameter is gone once this wrapper returns, while
    // the selection lives until the end of the loop body. The page is taken by value so that it
    // can be changed.
    auto with_selection = [&](auto read) {
      return [&, read](ListPage page) {
        page.selection = selection;
        return read(page);
      };
    };
    auto all_tasks =
        with_selection([&](const ListPage& p) { return list_tasks(engine, p, {}, false); });
    auto bug_tasks =
        with_selection([&](const ListPage& p) { return list_tasks(engine, p, bugs, false); });
    auto projects =
        with_selection([&](const ListPage& p) { return list_projects(engine, p, Filters{}); });
    auto labels = with_selection([&](const ListPage& p) { return list_labels(engine, p); });
    auto search = with_selection(
        [&](const ListPage& p) { return search_items(engine, p, text, SearchKind::both); });

    // The limit of 10000 is far above the 18 tasks of the largest shape, so the first walk must
    // take a single page. Each smaller limit must then give the same ids in the same order, which
    // catches lost, repeated and reordered rows alike.
    auto check = [&](auto read, const char* what) {
      auto [whole, one_page] = page_through(read, 10000);
      EXPECT_EQ(one_page, 1) << what;
      for (std::uint32_t limit : {1u, 2u, 3u, 5u, 7u}) {
        auto [paged, pages] = page_through(read, limit);
        EXPECT_EQ(paged, whole) << what << " limit " << limit;
      }
    };
    check(all_tasks, "tasks");
    check(bug_tasks, "bug tasks");
    check(projects, "projects");
    check(labels, "labels");
    check(search, "search");
  }
}

// Two scripted sources and a broken one. Each test adds its rows before or after building the
// engine as it likes, since the engine shares the same source objects.
struct ListTest : ::testing::Test {
  std::shared_ptr<test::ScriptedSource> work = std::make_shared<test::ScriptedSource>();
  std::shared_ptr<test::ScriptedSource> home = std::make_shared<test::ScriptedSource>("homekind");
  // Takes projects and documents away from home, so that tests can see how a read treats a source
  // that lacks the rows asked for.
  ListTest() {
    api::Capabilities bare = test::plain_capabilities();
    bare.projects = api::Support::unsupported;
    bare.documents = api::Support::unsupported;
    home->set_capabilities(bare);
  }
  std::vector<ConfiguredSource> sources() {
    return {config::BuiltSource{"home", home}, config::BuiltSource{"work", work},
            config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")}};
  }
};

TEST_F(ListTest, UnconfiguredSourceFailsBeforeAnySourceIsAsked) {
  Engine engine = engine_of(sources());
  // "work" is valid and comes first, yet it gets no call: all the names are checked before the
  // first request.
  auto response = list_tasks(engine, ListPage{{"work", "nope"}, 10, std::nullopt}, {}, false);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().get_if<ee::UnknownSource>(), nullptr);
  EXPECT_TRUE(work->calls().empty());
}

TEST_F(ListTest, BrokenSourceIsAFailureWithoutAPlanEntry) {
  work->hold_task(task("T-1", false));
  Engine engine = engine_of(sources());
  // The broken source is named first and still does not stop the read of the other one. The
  // failure goes into the errors, and the plan lists only the source that was asked.
  auto response = list_tasks(engine, ListPage{{"broken", "work"}, 10, std::nullopt}, {}, false);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(ids_of(response->items), std::vector<std::string>{"work:T-1"});
  ASSERT_EQ(response->errors.size(), 1u);
  EXPECT_EQ(response->errors[0].source, "broken");
  ASSERT_EQ(response->plan.per_source.size(), 1u);
  EXPECT_EQ(response->plan.per_source[0].source, "work");
  EXPECT_EQ(response->plan.per_source[0].pages_fetched, 1u);
}

TEST_F(ListTest, SourceNamedTwiceIsAskedOnce) {
  work->hold_task(task("T-1", false));
  work->hold_task(task("T-2", false));
  Engine engine = engine_of(sources());
  // The repeated name must become a single walk. A second one would give T-1 again in place of T-2
  // on the next page.
  auto first = list_tasks(engine, ListPage{{"work", "work"}, 1, std::nullopt}, {}, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids_of(first->items), std::vector<std::string>{"work:T-1"});
  ASSERT_TRUE(first->next.has_value());
  // The token must be accepted for the selection written just as before, with its repetition.
  auto second = list_tasks(engine, ListPage{{"work", "work"}, 1, first->next->text}, {}, false);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(ids_of(second->items), std::vector<std::string>{"work:T-2"});
}

TEST_F(ListTest, TokenOfAnotherReadIsRefused) {
  work->hold_task(task("T-1", false));
  work->hold_task(task("T-2", false));
  Engine engine = engine_of(sources());
  auto tasks = list_tasks(engine, ListPage{{"work"}, 1, std::nullopt}, {}, false);
  ASSERT_TRUE(tasks.has_value() && tasks->next.has_value());
  // The source and the limit are the same as before, so what makes the token foreign is that it
  // comes from a read of tasks.
  auto documents = list_documents(engine, ListPage{{"work"}, 1, tasks->next->text}, {});
  ASSERT_FALSE(documents.has_value());
  const auto* refused = documents.error().get_if<ee::BadPageToken>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason,
            "this page token was written by a different query — resume the walk it came from, or "
            "drop --page to start this one from the beginning");
  // The same token with another limit is fine.
  auto again = list_tasks(engine, ListPage{{"work"}, 5, tasks->next->text}, {}, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ids_of(again->items), std::vector<std::string>{"work:T-2"});
}

TEST_F(ListTest, SourcesWithoutTheRowsArePlannedUnavailable) {
  api::Capabilities caps = test::plain_capabilities();
  caps.projects = api::Support::native;
  caps.documents = api::Support::native;
  work->set_capabilities(caps);
  work->hold_project(project("P-1"));
  work->hold_task(task("T-1", false));
  Engine engine = engine_of(sources());
  auto projects = list_projects(engine, ListPage{{"work", "home"}, 10, std::nullopt}, {});
  ASSERT_TRUE(projects.has_value());
  EXPECT_EQ(ids_of(projects->items), std::vector<std::string>{"work:P-1"});
  ASSERT_EQ(projects->plan.per_source.size(), 2u);
  // The plan lists home first although the selection named work first.
  EXPECT_EQ(projects->plan.per_source[0].source, "home");
  EXPECT_EQ(projects->plan.per_source[0].unavailable, std::vector<Predicate>{Predicate::project});
  // Home is known to have no projects, so it is never asked. It still appears in the plan, to tell
  // the reader why it gave no rows, and this is not counted as an error.
  EXPECT_EQ(projects->plan.per_source[0].pages_fetched, 0u);
  EXPECT_TRUE(projects->errors.empty());
  EXPECT_TRUE(home->calls().empty());

  auto documents = list_documents(engine, ListPage{{"home"}, 10, std::nullopt}, {});
  ASSERT_TRUE(documents.has_value());
  EXPECT_EQ(documents->plan.per_source[0].unavailable, std::vector<Predicate>{Predicate::document});

  api::TextQuery text{"", api::TextFields::title_or_content};
  auto search =
      search_items(engine, ListPage{{"work", "home"}, 10, std::nullopt}, text, SearchKind::both);
  ASSERT_TRUE(search.has_value());
  // The task comes before the project, so a search gives its task half first.
  EXPECT_EQ(ids_of(search->items), (std::vector<std::string>{"work:T-1", "work:P-1"}));
  ASSERT_EQ(search->plan.per_source.size(), 2u);
  EXPECT_EQ(search->plan.per_source[0].source, "home");
  // For a search home lacks only the project half. Its tasks are still read, with the text matched
  // by the engine, which is why the entry has both lists filled.
  EXPECT_EQ(search->plan.per_source[0].unavailable, std::vector<Predicate>{Predicate::project});
  EXPECT_EQ(search->plan.per_source[0].applied_locally,
            (std::vector<Predicate>{Predicate::search_title, Predicate::search_content}));
  // One page of tasks and one of projects, added up in the one entry for work.
  EXPECT_EQ(search->plan.per_source[1].pages_fetched, 2u);
}

TEST_F(ListTest, SearchTokenOfBothKindsIsRefusedByATasksSearch) {
  api::Capabilities caps = test::plain_capabilities();
  caps.projects = api::Support::native;
  work->set_capabilities(caps);
  work->hold_project(project("P-1"));
  work->hold_project(project("P-2"));
  work->hold_task(task("T-1", false));
  Engine engine = engine_of(sources());
  api::TextQuery text{"", api::TextFields::title};
  // With a limit of 1 the page ends while projects are still to come, so the token holds the state
  // of the project half.
  auto both = search_items(engine, ListPage{{"work"}, 1, std::nullopt}, text, SearchKind::both);
  ASSERT_TRUE(both.has_value() && both->next.has_value());
  auto tasks =
      search_items(engine, ListPage{{"work"}, 1, both->next->text}, text, SearchKind::tasks);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().get_if<ee::BadPageToken>()->reason,
            "this page token resumes the project half of a search, which this command does not "
            "read — it was written by a different query");
}

TEST_F(ListTest, QualifiedProjectNarrowsTheSelection) {
  work->hold_task(task("T-1", false));
  Engine engine = engine_of(sources());
  TaskNarrowing narrowing;
  // A qualified project lives in home alone, so only home could hold its tasks. The selection
  // names work alone, nothing is left to ask, and the result is an empty answer without errors or
  // plan entries.
  narrowing.project.value = ProjectNarrowing::Qualified{GlobalId{"home", "H"}};
  auto response = list_tasks(engine, ListPage{{"work"}, 10, std::nullopt}, narrowing, false);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->items.empty());
  EXPECT_TRUE(response->errors.empty());
  EXPECT_TRUE(response->plan.per_source.empty());

  // A project in an unconfigured source is different: the name can only be a mistake, and the call
  // fails.
  narrowing.project.value = ProjectNarrowing::Qualified{GlobalId{"gone", "H"}};
  auto unknown = list_tasks(engine, ListPage{{}, 10, std::nullopt}, narrowing, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<ee::UnknownSource>(), nullptr);
}

TEST_F(ListTest, MembersReadEachMemberProjectInItsOwnSource) {
  // Neither source filters by project itself, so the engine's filter shows.
  work->set_capabilities(home->capabilities());
  api::Project home_project = project("H");
  // Member projects are kept in the home project's metadata as qualified ids. The three entries
  // stand for a readable source, an unknown one and a broken one.
  home_project.metadata["veltrax.members"] =
      nlohmann::json::array({"work:W", "nowhere:X", "broken:B"});
  home->hold_project(home_project);
  api::Task at_home = task("T-home", false);
  at_home.project = "H";
  home->hold_task(at_home);
  api::Task member_task = task("T-w", false);
  member_task.project = "W";
  work->hold_task(member_task);
  work->hold_task(task("T-other", false));
  work->hold_project(project("W"));
  Engine engine = engine_of(sources());
  TaskNarrowing narrowing;
  narrowing.project.value = ProjectNarrowing::Qualified{GlobalId{"home", "H"}};
  // The last argument turns on reading the member projects; the other reads in these tests leave
  // it off.
  auto response = list_tasks(engine, ListPage{{}, 10, std::nullopt}, narrowing, true);
  ASSERT_TRUE(response.has_value());
  // Each source is narrowed to its own project: H in home and W in work. T-other has no project
  // and is dropped, although work returned it.
  EXPECT_EQ(ids_of(response->items), (std::vector<std::string>{"home:T-home", "work:T-w"}));
  ASSERT_EQ(response->errors.size(), 2u);
  // Unlike an unknown name in the selection, an unknown source in the member list does not fail
  // the call. It comes from stored data, so it is reported beside the rows that could be read.
  EXPECT_EQ(response->errors[0].source, "nowhere");
  EXPECT_EQ(response->errors[0].error,
            api::SourceError::config("home:H names nowhere:X as a member project, but no source "
                                     "named nowhere is configured"));
  EXPECT_EQ(response->errors[1].source, "broken");

  // A home that does not exist: its own source is still read.
  narrowing.project.value = ProjectNarrowing::Qualified{GlobalId{"home", "missing"}};
  auto missing = list_tasks(engine, ListPage{{}, 10, std::nullopt}, narrowing, true);
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ(missing->errors.size(), 1u);
  EXPECT_EQ(missing->errors[0].error,
            api::SourceError::refused(
                "home:missing names no project home holds, so its member projects cannot be read"));
  // The one entry left is home: the members could not be learned, so no other source is asked.
  EXPECT_EQ(missing->plan.per_source.size(), 1u);
}

TEST_F(ListTest, FailedWalkIsReportedAndNotResumed) {
  home->hold_task(task("H-1", false));
  work->hold_task(task("W-1", false));
  work->hold_task(task("W-2", false));
  home->refuse("query_tasks", api::SourceError::unavailable("down"));
  Engine engine = engine_of(sources());
  // The limit of 1 is filled by W-1 while W-2 is still waiting, so there has to be a token even
  // though home failed.
  auto response = list_tasks(engine, ListPage{{"home", "work"}, 1, std::nullopt}, {}, false);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(ids_of(response->items), std::vector<std::string>{"work:W-1"});
  ASSERT_EQ(response->errors.size(), 1u);
  EXPECT_EQ(response->errors[0].source, "home");
  EXPECT_EQ(response->errors[0].failure_class(), FailureClass::transient);
  ASSERT_EQ(response->plan.per_source.size(), 2u);
  // The first entry is home: the request that failed counts as a fetched page.
  EXPECT_EQ(response->plan.per_source[0].pages_fetched, 1u);
  ASSERT_TRUE(response->next.has_value());
  auto token = decode_page_token(response->next->text);
  ASSERT_TRUE(token.has_value());
  // Only work is left in the token. A later page will not ask home again, so the caller learns of
  // the failure from this page's errors.
  ASSERT_EQ(token->streams.size(), 1u);
  EXPECT_EQ(token->streams[0].source.str(), "work");
}

TEST_F(ListTest, TokenResumesOnlyTheStreamsItHolds) {
  home->hold_task(task("H-1", false));
  work->hold_task(task("W-1", false));
  work->hold_task(task("W-2", false));
  Engine engine = engine_of(sources());
  std::vector<std::string> selected{"home", "work"};
  // Built from the same verb, selection and filter text that the read itself uses. Any difference
  // would have the token refused as one from another query.
  std::string fingerprint =
      query_fingerprint(kTaskListVerb, selected, canonical_text(TaskNarrowing{}, {}));
  // The state says to go on from cursor "0" with one row already given, so the walk starts after
  // W-1 and gives W-2.
  api::StreamState at_work{api::SourceName::create("work").value(), api::StreamKind::items,
                           api::Cursor{"0"}, 1};
  std::string token = encode_page_token(fingerprint, std::nullopt, {at_work});
  auto response = list_tasks(engine, ListPage{selected, 10, token}, {}, false);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(ids_of(response->items), std::vector<std::string>{"work:W-2"});
  // Home is in the selection but not in the token, which means its walk is over. It must not be
  // started again, or H-1 would be given a second time.
  EXPECT_TRUE(home->calls().empty());
  ASSERT_EQ(response->plan.per_source.size(), 1u);
  EXPECT_EQ(response->plan.per_source[0].source, "work");
}

TEST_F(ListTest, DefaultSelectionNamingASourceTwiceAsksItOnce) {
  work->hold_task(task("W-1", false));
  // The engine is built directly because engine_of lists each source once, while the repetition
  // has to sit in the default selection. The empty selection below then falls back to it.
  Engine engine(sources(), {"work", "work"}, {}, {}, {});
  auto response = list_labels(engine, ListPage{{}, 10, std::nullopt});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->plan.per_source.size(), 1u);
  // The recorded operations prove that there was one request, which the plan alone would not show
  // if repeated entries were merged afterwards.
  EXPECT_EQ(work->operations(), std::vector<std::string>{"labels"});
}

}  // namespace
}  // namespace veltrax::core
