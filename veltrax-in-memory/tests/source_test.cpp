/*
 * Exercises the in-memory source through the plug-in interface: each test writes a JSON config
 * block, builds a source from it, and compares the answers with literal values or with a small
 * model kept beside it. The helpers at the top make task JSON, sources and page requests, and most
 * tests go through them. Answers come in two layers, an error or a success, and within a success
 * an empty optional for an item that is not held. Tests that drive the comment clock reach past
 * the interface to the concrete class.
 */
#include "veltrax-in-memory/source.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::in_memory {
namespace {

using nlohmann::json;

// A task of the config block; `more` adds members.
std::string task(std::string id, std::string more = "") {
  return R"({"id": ")" + id +
         R"(", "title": "t", "status": {"category": "todo", "name": "Open"}, "labels": [])" + more +
         "}";
}

std::unique_ptr<api::TaskSource> build(const std::string& config) {
  auto source = build_in_memory_source("mem", json::parse(config));
  // The ASSERT macros return void and cannot be used in a function with a result. A refused config
  // is therefore recorded as a failure here and handed back as null, which the callers do not
  // check for.
  EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().display());
  return source ? std::move(*source) : nullptr;
}

// The limit goes through as given, zero included, since some tests ask for exactly that.
api::PageRequest page(std::uint32_t limit, std::optional<std::string> cursor = std::nullopt) {
  api::PageRequest request;
  request.limit = limit;
  if (cursor) request.cursor = api::Cursor{*cursor};
  return request;
}

// Takes the rows in the order given, so comparing the result checks order as well as content.
std::vector<std::string> ids_of(const auto& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

api::Timestamp at(std::string_view text) {
  // The parse result is dereferenced unchecked: pass only literals that are valid RFC 3339
  // timestamps.
  return *platform::parse_rfc3339(text);
}

// ---- Construction --------------------------------------------------------------------

TEST(InMemoryFactory, BuildsRefusesAndRegisters) {
  auto plugin = in_memory_plugin();
  api::PluginRegistry registry;
  EXPECT_TRUE(registry.add(plugin));
  // The registry hands back the very plug-in that was added, compared by address.
  ASSERT_EQ(registry.find("in-memory"), plugin.get());
  EXPECT_EQ(plugin->config_schema(), in_memory_config_schema());
  EXPECT_TRUE(plugin->path_settings().empty());
  EXPECT_FALSE(plugin->cache_remote(json::object()).has_value());

  // An empty block is a valid config: it gives a source with no items and the default
  // capabilities.
  auto built = plugin->build("mem", json::object(), {});
  ASSERT_TRUE(built.has_value());
  auto health = (*built)->health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(*health, (api::Health{true, "0 task(s), 0 project(s) held in memory"}));
  EXPECT_EQ((*built)->kind(), "in-memory");
  EXPECT_EQ((*built)->capabilities(), CapabilityConfig{}.capabilities());
  auto clocked = plugin->build_with_clock("mem", json::object(), {}, api::make_system_clock());
  EXPECT_TRUE(clocked.has_value());

  // The block is well formed, but its task points at a project that is not in it. That is refused
  // when the source is built, with the source name put in front of the message.
  auto unheld = plugin->build(
      "mem", json::parse(R"({"tasks": [)" + task("T-1", R"(, "project": "P-9")") + "]}"), {});
  ASSERT_FALSE(unheld.has_value());
  EXPECT_EQ(unheld.error(),
            api::SourceError::config("source mem: task T-1 is filed under project P-9, which this "
                                     "source does not hold"));
  // Here the shape itself is wrong, an object where a list belongs, and the JSON type error is
  // passed on with the same prefix.
  auto unread = plugin->build("mem", json::parse(R"({"tasks": {}})"), {});
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(),
            api::SourceError::config("source mem: invalid type: map, expected a sequence"));
}

TEST(InMemoryFactory, AValueRefusedInsideAnItemNamesTheItemAndTheField) {
  // An item is named by its id once that can be read, otherwise by its place in the list, as in
  // `labels[0]`. February 2024 has 29 days, so the 30th is out of range. The second timestamp is a
  // real local time, but with its offset of -01:00 it is 00:59:59 on the first day of year 10000
  // in UTC. In the last case the path goes on inside the task, down to the member that has the
  // wrong type.
  const struct {
    std::string config;
    std::string message;
  } cases[] = {
      {R"({"tasks": [)" + task("T-1") + "," +
           task("T-2", R"(, "created_at": "2024-02-30T00:00:00Z")") + "]}",
       "task T-2, field created_at: input is out of range"},
      {R"({"tasks": [)" + task("T-1") + R"(], "comments": [{"task": "T-1", "comment":
           {"id": "C-1", "body": "b", "updated_at": "9999-12-31T23:59:59-01:00"}}]})",
       "comment C-1, field updated_at: input is out of range"},
      {R"({"labels": [{"name": "no id"}]})", "labels[0]: missing field `id`"},
      {R"({"tasks": [)" + task("T-1", R"(, "labels": [{"id": "L", "name": 7}])") + "]}",
       "task T-1, field labels[0].name: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto built = build_in_memory_source("mem", json::parse(c.config));
    ASSERT_FALSE(built.has_value()) << c.config;
    EXPECT_EQ(built.error(), api::SourceError::config("source mem: " + c.message));
  }
}

// ---- Paging ------------------------------------------------------------------------------

TEST(InMemoryPaging, PagesCursorsAndRefusals) {
  // Five tasks with a largest page of 2, so that a walk takes three pages and the last one is
  // short.
  auto source =
      build(R"({"capabilities": {"max_page_size": 2}, "tasks": [)" + task("T-1") + "," +
            task("T-2") + "," + task("T-3") + "," + task("T-4") + "," + task("T-5") + "]}");
  struct Case {
    std::uint32_t limit;
    std::optional<std::string> cursor;
    std::vector<std::string> ids;
    std::optional<std::string> next;
  };
  // A cursor is the number of rows to skip, written in decimal. A limit of 10 is cut to 2, so the
  // first page ends with cursor "2", the next with "4", and the third holds one row and no cursor.
  // In the last case the limit of 1 is below the maximum and is kept: skipping 2 gives T-3 and
  // then "3". A leading plus sign is accepted.
  const Case pages[] = {
      {10, std::nullopt, {"T-1", "T-2"}, "2"},
      {10, "2", {"T-3", "T-4"}, "4"},
      {10, "4", {"T-5"}, std::nullopt},
      {1, "+2", {"T-3"}, "3"},
  };
  for (const auto& c : pages) {
    auto got = source->query_tasks({}, page(c.limit, c.cursor));
    ASSERT_TRUE(got.has_value()) << c.cursor.value_or("none");
    EXPECT_EQ(ids_of(got->items), c.ids);
    EXPECT_EQ(got->next, c.next ? std::optional(api::Cursor{*c.next}) : std::nullopt);
  }

  struct Refusal {
    std::uint32_t limit;
    std::optional<std::string> cursor;
    api::SourceError error;
  };
  // The cursor is quoted back with escapes, which is why the callers pass the quoted form, as with
  // the embedded quote in `a\"b`.
  const auto not_issued = [](std::string quoted) {
    return api::SourceError::malformed("cursor " + quoted +
                                       " was not issued by the in-memory source");
  };
  // An empty text, a sign without digits, a minus, a space and letters are not offsets, and
  // 18446744073709551616 is one more than 64 bits can hold. "5" is a number, but with five rows
  // the last usable offset is 4, so it gets the longer message. The final case has both a zero
  // limit and a bad cursor: the cursor is reported, so it is read before the limit is judged.
  const Refusal refusals[] = {
      {1, "", not_issued(R"("")")},
      {1, "-1", not_issued(R"("-1")")},
      {1, "two", not_issued(R"("two")")},
      {1, "+", not_issued(R"("+")")},
      {1, " 1", not_issued(R"(" 1")")},
      {1, "18446744073709551616", not_issued(R"("18446744073709551616")")},
      {1, "a\"b", not_issued(R"("a\"b")")},
      {1, "5",
       api::SourceError::malformed("cursor \"5\" was not issued by the in-memory source; "
                                   "it points past the 5 result(s) available")},
      {0, std::nullopt,
       api::SourceError::config("a page limit of 0 is not a page; ask for at least 1 row")},
      {0, "x", not_issued(R"("x")")},
  };
  for (const auto& c : refusals) {
    auto got = source->query_tasks({}, page(c.limit, c.cursor));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }

  auto empty = build("{}");
  // With no rows even offset 0 is past the end. Leaving the cursor out is different: the first
  // page of an empty list is a valid empty page.
  auto past = empty->labels(page(1, "0"));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(*past.error().message,
            "cursor \"0\" was not issued by the in-memory source; it points past the 0 result(s) "
            "available");
}

// Every page of a walk, cursor after cursor, with the cursors issued.
template <class Ask>
std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> walk(Ask ask) {
  std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> pages;
  std::optional<std::string> cursor;
  // The loop ends when a page comes without a cursor, so it relies on the source moving forward
  // with each one. A refused page records a failure and stops the walk, as there is no cursor to
  // go on with.
  do {
    auto got = ask(cursor);
    EXPECT_TRUE(got.has_value());
    if (!got) break;
    cursor = got->next ? std::optional(got->next->text) : std::nullopt;
    pages.emplace_back(ids_of(got->items), cursor);
  } while (cursor);
  return pages;
}

TEST(InMemoryPaging, AWalkResumesWithTheSamePagesAtEveryPageSize) {
  std::string tasks;
  std::string comments;
  // 23 tasks, of which every third has the label: T-3, T-6 and so on to T-21, seven in all. The
  // comments alternate between two tasks, the odd numbers going to T-2, so T-2 holds twelve and
  // C-1 is its first.
  for (int i = 1; i <= 23; ++i) {
    if (i > 1) tasks += ",";
    tasks += task("T-" + std::to_string(i),
                  i % 3 == 0 ? R"(, "labels": [{"id": "bug", "name": "bug"}])" : "");
    if (i > 1) comments += ",";
    comments += R"(["T-)" + std::to_string(i % 2 + 1) + R"(", {"id": "C-)" + std::to_string(i) +
                R"(", "body": "b"}])";
  }
  // Tasks and comments stay the same from one config to the next and only the largest page varies,
  // so any difference between two walks comes from paging.
  const auto config = [&](int largest) {
    return R"({"capabilities": {"comments": "native", "max_page_size": )" +
           std::to_string(largest) + R"(}, "tasks": [)" + tasks + R"(], "comments": [)" + comments +
           "]}";
  };
  api::TaskQuery bugs;
  bugs.labels.any_of = {"bug"};
  // 1 puts every row on its own page. 7 splits the 23 tasks into 7, 7, 7 and 2, and fits the seven
  // labelled ones exactly. 200 takes everything in one page.
  for (const int largest : {1, 7, 200}) {
    SCOPED_TRACE(largest);
    auto source = build(config(largest));
    for (const auto& query : {api::TaskQuery{}, bugs}) {
      // Each page as a source that has kept nothing answers it.
      const auto walked = walk([&](const std::optional<std::string>& cursor) {
        return source->query_tasks(query, page(largest, cursor));
      });
      const auto stateless = walk([&](const std::optional<std::string>& cursor) {
        // A new source is built for every page, so nothing remembered from an earlier page can
        // help. Equal walks mean that the cursor alone carries the position.
        return build(config(largest))->query_tasks(query, page(largest, cursor));
      });
      EXPECT_EQ(walked, stateless);
      std::size_t rows = 0;
      for (const auto& [ids, next] : walked) rows += ids.size();
      // Guards against two walks that agree because both lost the same rows.
      EXPECT_EQ(rows, query == bugs ? 7u : 23u);
    }
    // The first value() unwraps the result and the second the optional for a task that is held.
    // The callers wrap the page in a result again, because walk() expects one.
    const auto comments_of = [&](api::TaskSource& from, const std::optional<std::string>& cursor) {
      return from.task_comments("T-2", page(largest, cursor)).value().value();
    };
    const auto comment_walk = walk([&](const std::optional<std::string>& cursor) {
      return api::SourceResult<api::Page<api::Comment>>(comments_of(*source, cursor));
    });
    EXPECT_EQ(comment_walk, walk([&](const std::optional<std::string>& cursor) {
                return api::SourceResult<api::Page<api::Comment>>(
                    comments_of(*build(config(largest)), cursor));
              }));
    ASSERT_FALSE(comment_walk.empty());
    EXPECT_EQ(comment_walk.front().first.front(), "C-1");
  }

  // A write between two pages is seen by the next one, and a cursor it left
  // pointing past the rows is refused as from a source that kept nothing.
  auto source = build(config(7));
  // Seven matches on a page of seven: a page that is exactly full and also the last must not offer
  // a cursor.
  ASSERT_EQ(source->query_tasks(bugs, page(7))->next, std::nullopt);
  // Skipping 14 gives T-15 to T-21, and the two rows left make the next cursor "21".
  ASSERT_EQ(source->query_tasks({}, page(7, "14"))->next, api::Cursor{"21"});
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(source->delete_task("T-" + std::to_string(i)));
  // Deleting the first five leaves T-6 to T-23, 18 rows. Offset 14 now lands on T-20 where it was
  // T-15 before: a cursor is a position, not a bookmark on a row, so rows can be skipped when
  // earlier ones go away.
  EXPECT_EQ(ids_of(source->query_tasks({}, page(7, "14"))->items),
            (std::vector<std::string>{"T-20", "T-21", "T-22", "T-23"}));
  // This cursor was issued before the deletes. With 18 rows left it points past the end and is
  // refused instead of being answered with an empty page.
  EXPECT_EQ(source->query_tasks({}, page(7, "21")).error(),
            api::SourceError::malformed("cursor \"21\" was not issued by the in-memory source; it "
                                        "points past the 18 result(s) available"));
  EXPECT_EQ(source->query_tasks(bugs, page(7, "x")).error(),
            api::SourceError::malformed("cursor \"x\" was not issued by the in-memory source"));
  ASSERT_TRUE(source->end_command());
  // The rows are still held after end_command(), and the filtered list has lost T-3, the one
  // labelled task among those deleted.
  EXPECT_EQ(ids_of(source->query_tasks(bugs, page(7))->items),
            (std::vector<std::string>{"T-6", "T-9", "T-12", "T-15", "T-18", "T-21"}));
}

// ---- Reads -------------------------------------------------------------------------------

TEST(InMemoryReads, CapabilityRefusalsAndComments) {
  auto plain = build(R"({"tasks": [)" + task("T-1") + "]}");
  EXPECT_EQ(plain->get_document("D-1").error(),
            api::SourceError::refused("the in-memory plugin has no documents"));
  EXPECT_EQ(plain->query_documents({}, page(5)).error(),
            api::SourceError::refused("the in-memory plugin has no documents"));
  // T-9 is not held either, yet the answer is about comments: the capability is looked at before
  // the task.
  EXPECT_EQ(plain->task_comments("T-9", page(5)).error(),
            api::SourceError::refused("the in-memory plugin has no comments"));

  auto commented = build(
      R"({"capabilities": {"comments": "native"}, "tasks": [)" + task("T-1") + "," + task("T-2") +
      R"(], "comments": [["T-2", {"id": "C-1", "body": "a"}], ["T-2", {"id": "C-2", "body": "b"}]]})");
  // A limit of 0 passes here because the task has no comments; the zero limit refused in the
  // paging test was asked of a source that has rows.
  auto none = commented->task_comments("T-1", page(0));
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_TRUE((*none)->items.empty());
  EXPECT_FALSE((*none)->next.has_value());
  // An unknown task is a success holding nothing, which keeps it apart both from an error and from
  // a held task without comments.
  auto unknown = commented->task_comments("T-9", page(5));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  // One of two comments is returned with cursor "1", so comments page by offset like tasks do.
  auto two = commented->task_comments("T-2", page(1));
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ(ids_of((*two)->items), std::vector<std::string>{"C-1"});
  EXPECT_EQ((*two)->next, api::Cursor{"1"});

  // Declaring projects unsupported does not close these reads: configured projects are still
  // listed and found by id. What the setting changes is the project filter on tasks, which the
  // predicate test covers.
  auto projects = build(R"({"capabilities": {"projects": "unsupported"}, "projects": [
      {"id": "P-1", "title": "p", "status": {"category": "todo", "name": "O"}, "labels": []}]})");
  EXPECT_EQ(projects->query_projects({}, page(5))->items.size(), 1u);
  EXPECT_EQ(projects->get_project("P-1")->value().id, "P-1");
  EXPECT_FALSE(projects->get_project("P-2")->has_value());
}

TEST(InMemoryReads, ChangeTokens) {
  auto source = build("{}");
  // Tokens can only be told apart, not ranked: equal text is equal, and anything else is unordered
  // in both directions, even where the text looks like a sequence.
  EXPECT_EQ(source->order_versions("v1", "v1"), api::VersionOrder::equal);
  EXPECT_EQ(source->order_versions("v1", "v2"), api::VersionOrder::unordered);
  EXPECT_EQ(source->order_versions("v2", "v1"), api::VersionOrder::unordered);
  EXPECT_EQ(source->change_token_caveat().tasks,
            "the in-memory plugin does not declare that its change token covers a task");
  EXPECT_FALSE(source->regeneration_property());
  EXPECT_EQ(source->store_visibility("T-1"), api::StoreVisibility::private_);
}

TEST(InMemoryReads, TaskPredicates) {
  // Each task differs from the others where one filter looks. The two labels share a name except
  // for case and have different ids, so a match on "backend" has to come from the name. T-2 has
  // the searched phrase in its content, while its title has the same words with another one
  // between them.
  const std::string tasks =
      R"("tasks": [)" +
      task("T-1",
           R"(, "title": "Please fix login now", "labels": [{"id": "L-1", "name": "Backend"}],
                     "project": "P-1", "priority": "high")") +
      "," + task("T-2", R"(, "title": "Fix the login", "content": "fix login here")") + "," +
      task(
          "T-3",
          R"(, "labels": [{"id": "L-2", "name": "BACKEND"}], "status": {"category": "done", "name": "Done"})") +
      "]";
  const std::string projects =
      R"("projects": [{"id": "P-1", "title": "p", "status": {"category": "todo", "name": "O"}, "labels": []}])";
  // The capability members are pasted into the config, so an empty text leaves all of them at
  // their defaults.
  const auto source_with = [&](std::string capabilities) {
    return build("{" + tasks + "," + projects + R"(, "capabilities": {)" + capabilities + "}}");
  };
  api::TaskQuery backend;
  backend.labels.any_of = {"backend"};
  api::TaskQuery fix_title;
  // The phrase is matched without regard to case and as one piece: "Please fix login now" contains
  // it, "Fix the login" does not.
  fix_title.text = api::TextQuery{"Fix Login", api::TextFields::title};
  api::TaskQuery fix_either;
  fix_either.text = api::TextQuery{"Fix Login", api::TextFields::title_or_content};
  api::TaskQuery in_p1;
  in_p1.project = api::ProjectFilter::is("P-1");
  api::TaskQuery orphans;
  orphans.project = api::ProjectFilter::orphans();
  api::TaskQuery done;
  done.statuses = {api::StatusCategory::done};
  api::TaskQuery high;
  high.priorities = {api::Priority::high};

  struct Case {
    std::string capabilities;
    const api::TaskQuery* query;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {"T-1", "T-2", "T-3"};
  // A filter the source does not support is ignored, not refused, so the answer widens to all
  // tasks. Without content search, a query over title or content is dropped as a whole and not
  // narrowed to titles, which is why T-3 appears there too, while a title-only query still
  // filters. The orphan filter hangs on `orphan_tasks` and the filter on one project hangs on
  // `projects`.
  const Case cases[] = {
      {"", &backend, {"T-1", "T-3"}},
      {R"("filter_by_label": "unsupported")", &backend, all},
      {"", &fix_title, {"T-1"}},
      {"", &fix_either, {"T-1", "T-2"}},
      {R"("search_content": "unsupported")", &fix_either, all},
      {R"("search_content": "unsupported")", &fix_title, {"T-1"}},
      {"", &in_p1, {"T-1"}},
      {R"("projects": "unsupported")", &in_p1, all},
      {"", &orphans, {"T-2", "T-3"}},
      {R"("orphan_tasks": "unsupported")", &orphans, all},
      {"", &done, {"T-3"}},
      {R"("filter_by_status": "unsupported")", &done, all},
      {"", &high, {"T-1"}},
      {R"("filter_by_priority": "unsupported")", &high, all},
  };
  for (const auto& c : cases) {
    // A source is built for each case, since the capabilities are fixed by its config.
    auto source = source_with(c.capabilities);
    auto got = source->query_tasks(*c.query, page(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ids_of(got->items), c.ids) << c.capabilities;
  }
}

TEST(InMemoryReads, CommentActivity) {
  auto source = build(R"({"capabilities": {"comments": "native"}, "tasks": [)" + task("T-1") + "," +
                      task("T-2") + R"(], "comments": [["T-1", {"id": "C-1", "body": "a",
                        "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-03-01T00:00:00Z"}]]})");
  api::TaskQuery query;
  // The threshold lies between the creation in January and the edit in March, so T-1 matches only
  // because an edit counts as activity. T-2 has no comments and is left out.
  query.commented_since = at("2024-02-01T00:00:00Z");
  EXPECT_EQ(ids_of(source->query_tasks(query, page(10))->items), std::vector<std::string>{"T-1"});
}

TEST(InMemoryReads, Dependencies) {
  // The text stops short of the closing brace so that each build below can end it with or without
  // a capabilities member.
  const std::string config =
      R"({"tasks": [)" + task("T-1") + "," + task("T-2") + "," + task("T-3") +
      R"(], "task_dependencies": [["T-1", "T-2", "blocks"], ["T-3", "T-1", "related"],
                                                         ["T-1", "T-3", "related"]])";
  auto both = build(config + "}");
  auto forward = both->task_dependencies("T-1", api::Direction::depends_on, page(10));
  ASSERT_TRUE(forward.has_value());
  // Both kinds of edge are returned, in the order the config lists them.
  ASSERT_EQ(forward->items.size(), 2u);
  EXPECT_EQ(forward->items[0].to.id(), "T-2");
  EXPECT_EQ(forward->items[1].to.id(), "T-3");
  // The reverse question gives the same edges seen from the other end: T-1 is the target and
  // `from` names the dependent task.
  auto reverse = both->task_dependencies("T-1", api::Direction::depended_on_by, page(10));
  ASSERT_TRUE(reverse.has_value());
  ASSERT_EQ(reverse->items.size(), 1u);
  EXPECT_EQ(reverse->items[0].from.id(), "T-3");

  auto forward_only = build(config + R"(, "capabilities": {"task_dependencies": "forward-only"}})");
  // A reverse question is refused outright when only forward edges are declared, since an empty
  // page would read as "nothing depends on this".
  EXPECT_EQ(
      forward_only->task_dependencies("T-1", api::Direction::depended_on_by, page(10)).error(),
      api::SourceError::refused("this source declares task dependencies as forward-only, so "
                                "the engine emulates the reverse direction; it must not be "
                                "asked for it"));
  // The task setting does not touch projects: the same direction is answered for them, and with an
  // empty page even though no project P-1 is held.
  EXPECT_TRUE(forward_only->project_dependencies("P-1", api::Direction::depended_on_by, page(10))
                  ->items.empty());
}

// ---- Writes ------------------------------------------------------------------------------

api::Task new_task(std::string id, std::string title = "t") {
  api::Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = {api::StatusCategory::todo, "Open"};
  return t;
}

// A write without a target creates an item, and the task's own id is just the wish from which a
// free one is made.
api::TaskWrite create(api::Task t) {
  return {std::move(t), std::nullopt, {}};
}
// With a target the write replaces that item, and the stored item keeps the target's id. That is
// why tests can put a throwaway id such as "x" into the task.
api::TaskWrite replace(api::Task t, std::string target) {
  return {std::move(t), std::move(target), {}};
}

TEST(InMemoryWrites, FreshIdsAndStoredForm) {
  auto source = build("{}");
  auto keyed = new_task("T-1");
  keyed.key = "K-1";
  keyed.version = "v9";
  keyed.created_at = at("2024-01-01T00:00:00Z");
  // Each pair is the id asked for and the id given. The second T-1 finds its id taken and becomes
  // T-1-2, the third finds that taken as well and becomes T-1-3. Asking for T-1-2 is then a clash
  // of its own: the suffix goes after the whole id, giving T-1-2-2, and the existing number is not
  // counted up.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"T-1", "T-1"}, {"T-1", "T-1-2"}, {"T-1", "T-1-3"}, {"T-1-2", "T-1-2-2"}};
  for (const auto& [written, stored] : writes) {
    auto t = keyed;
    t.id = written;
    EXPECT_EQ(source->write_task(create(t)), stored);
  }
  auto held = source->get_task("T-1")->value();
  // Key and version are dropped on the way in, while the creation time given by the caller is
  // kept.
  EXPECT_FALSE(held.key.has_value());
  EXPECT_FALSE(held.version.has_value());
  EXPECT_EQ(held.created_at, keyed.created_at);
}

TEST(InMemoryWrites, ScriptedRefusals) {
  auto source = build(R"({"capabilities": {"uncreatable_titles": ["Quarterly plan"],
      "half_written_titles": ["Broken"], "unwritable_metadata_keys": ["acme.b", "acme.a"],
      "undeletable_ids": ["T-1"]}, "tasks": [)" +
                      task("T-1") + "," + task("T-2") +
                      R"(], "task_dependencies": [["T-1", "T-2", "blocks"]]})");

  EXPECT_EQ(source->write_task(create(new_task("T-5", "Quarterly plan"))).error(),
            api::SourceError::refused("this source will not create an item titled Quarterly plan; "
                                      "next: retitle it, or copy into a source that takes it"));
  // The title is compared exactly, so a lower-case first letter is enough to get past the refusal.
  EXPECT_TRUE(source->write_task(create(new_task("T-5", "quarterly plan"))).has_value());
  // The title list applies to creating only: an existing item may be given the same title.
  EXPECT_TRUE(source->write_task(replace(new_task("x", "Quarterly plan"), "T-5")).has_value());
  // Replacing an unknown target is refused and does not fall back to creating the item.
  EXPECT_EQ(source->write_task(replace(new_task("x"), "T-9")).error(),
            api::SourceError::refused("T-9 names no task this source holds; next: copy with "
                                      "--recreate to create one instead of updating"));

  auto broken = new_task("x", "Broken");
  broken.labels = {{"L-9", "nine", std::nullopt}};
  // The write changes the title, a label and the edges at once, so the checks after it can show
  // which of them were stored before it stopped.
  api::TaskWrite half{
      broken,
      "T-1",
      {{api::DependencyEndpoint::local("T-1", api::ItemKind::task),
        api::DependencyEndpoint::local("T-5", api::ItemKind::task), api::DependencyKind::blocks}}};
  EXPECT_EQ(source->write_task(half).error(),
            api::SourceError::refused("this source stopped part way through updating an item "
                                      "titled Broken;                  next: the item is half "
                                      "written, so put it back before copying again"));
  // Only the item itself was replaced. Its label did not reach the source's label list, and its
  // edge still leads to T-2 and not to T-5, so the error is returned with the state really
  // changed.
  EXPECT_EQ(source->get_task("T-1")->value().title, "Broken");
  EXPECT_TRUE(source->labels(page(10))->items.empty());
  auto edges = source->task_dependencies("T-1", api::Direction::depends_on, page(10));
  ASSERT_EQ(edges->items.size(), 1u);
  EXPECT_EQ(edges->items[0].to.id(), "T-2");
  // A half-written title matters only when an item is replaced; creating one with it succeeds.
  EXPECT_EQ(source->write_task(create(new_task("T-6", "Broken"))), "T-6");

  auto keyed = new_task("T-7");
  keyed.metadata = {{"acme.a", 1}, {"acme.b", 2}};
  // The two keys are reported as a, b although the config lists b first, so the order of the
  // declared list does not decide the message.
  EXPECT_EQ(source->write_task(create(keyed)).error(),
            api::SourceError::refused("cannot carry the metadata key(s) acme.a, acme.b; next: "
                                      "remove them from the item being copied, or copy into a "
                                      "source that holds them"));
  api::TaskUpdate removal;
  // The refusal is about carrying a key. Removing one that cannot be written is allowed, here on a
  // task that does not even have it.
  removal.metadata_remove = {*api::MetadataKey::create("acme.a")};
  EXPECT_TRUE(source->update_task("T-2", removal).has_value());

  EXPECT_EQ(source->delete_task("T-1").error(),
            api::SourceError::refused("this source will not remove T-1; next: remove it here by "
                                      "hand, or copy into a source that takes it back"));
  // A refused delete must leave the item in place.
  EXPECT_TRUE(source->get_task("T-1")->has_value());

  auto self = new_task("T-8");
  // A task may not list itself in `delivers`, and here that is caught on a create, where T-8 is
  // not yet held.
  self.delivers = {*api::parse_task_ref("T-8")};
  EXPECT_EQ(*source->write_task(create(self)).error().message,
            "cannot represent the field `delivers`: delivers on task T-8 names T-8, which is that "
            "task itself; a task cannot be listed in its own delivers");
}

TEST(InMemoryWrites, WrittenEdgesKeepTheirTargetAndKind) {
  auto source = build(R"({"tasks": [)" + task("T-1") + "," + task("T-2") +
                      R"(], "task_dependencies": [["T-2", "T-1", "blocks"]]})");
  // The written `from` names some other item; the stored edge starts at the
  // written task all the same.
  const auto stray = api::DependencyEndpoint::local("elsewhere", api::ItemKind::project);
  // The target is qualified with another source's name. It has to come back unchanged, not
  // resolved against the items held here.
  const auto other = *api::parse_dependency_endpoint("work:P-1", api::ItemKind::project);
  api::TaskWrite write{new_task("T-3"),
                       std::nullopt,
                       {{stray, api::DependencyEndpoint::local("T-1", api::ItemKind::task),
                         api::DependencyKind::related},
                        {stray, other, api::DependencyKind::blocks}}};
  ASSERT_EQ(source->write_task(write), "T-3");
  const auto from = api::DependencyEndpoint::local("T-3", api::ItemKind::task);
  EXPECT_EQ(source->task_dependencies("T-3", api::Direction::depends_on, page(10))->items,
            (std::vector<api::DependencyEdge>{
                {from, api::DependencyEndpoint::local("T-1", api::ItemKind::task),
                 api::DependencyKind::related},
                {from, other, api::DependencyKind::blocks}}));

  // A replacement moves the task's forward edges to the end; none removes them.
  ASSERT_EQ(source->write_task(replace(new_task("x"), "T-2")), "T-2");
  EXPECT_TRUE(
      source->task_dependencies("T-2", api::Direction::depends_on, page(10))->items.empty());
}

// Items and edges are found by id through positions the source keeps; a
// model of the held lists, written from the rules alone, checks that every
// answer keeps held order through creates, replacements, edge updates and
// deletes (enough of them that removed edges are packed away several times).
TEST(InMemoryWrites, ItemsAndEdgesKeepHeldOrderThroughWritesAndDeletes) {
  struct Edge {
    std::string from, to;
    api::DependencyKind kind;
    bool operator==(const Edge&) const = default;
  };
  std::vector<std::string> tasks = {"A", "B"};
  std::vector<Edge> edges = {{"A", "B", api::DependencyKind::blocks}};
  auto source = build(R"({"tasks": [)" + task("A") + "," + task("B") +
                      R"(], "task_dependencies": [["A", "B", "blocks"]]})");
  // The short list of names makes clashes frequent. "A-2" is also the id made up for a second A,
  // so generated and requested ids collide, and "x:y" has a colon although it is a plain local id.
  const std::vector<std::string> names = {"A", "B", "C", "D", "E", "A-2", "x:y"};
  const auto held = [&](const std::string& id) { return std::ranges::count(tasks, id) != 0; };
  // The rule for a taken id: the written id plus the least free number from 2 upwards.
  const auto fresh_id = [&](const std::string& written) {
    if (!held(written)) return written;
    for (int n = 2;; ++n) {
      if (auto id = written + "-" + std::to_string(n); !held(id)) return id;
    }
  };
  // The rule for replacing edges: the old ones starting at the item go, and the new ones join the
  // end of the list in the order written. Edges of other items keep their places.
  const auto replace_edges = [&](const std::string& id, const std::vector<Edge>& fresh) {
    std::erase_if(edges, [&](const Edge& e) { return e.from == id; });
    edges.insert(edges.end(), fresh.begin(), fresh.end());
  };
  // Reads two edges at a time, so that an item with three or more is read across a cursor and not
  // in one page.
  const auto every_page = [&](const std::string& id, api::Direction direction) {
    std::vector<Edge> got;
    std::optional<std::string> cursor;
    do {
      auto answered = source->task_dependencies(id, direction, page(2, cursor));
      EXPECT_TRUE(answered.has_value());
      if (!answered) break;
      for (const auto& e : answered->items) got.push_back({e.from.id(), e.to.id(), e.kind});
      cursor = answered->next ? std::optional(answered->next->text) : std::nullopt;
    } while (cursor);
    return got;
  };

  // The seed is constant and numbers are cut down with the remainder operator. The engine's
  // sequence is set by the C++ standard while the library distributions are not, so a failing step
  // can be reproduced on another platform.
  std::mt19937 random(11);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    // Targets come from both the names and the held tasks, so an edge may lead to an item that is
    // not held, to its own start, or twice to the same place. The list is taken before the write,
    // so a task deleted in this step is still asked about below.
    std::vector<std::string> targets = names;
    targets.insert(targets.end(), tasks.begin(), tasks.end());
    std::vector<Edge> wanted;
    std::vector<api::DependencyEdge> written;
    for (unsigned n = random() % 4; n > 0; --n) {
      const auto kind = random() % 2 ? api::DependencyKind::blocks : api::DependencyKind::related;
      const std::string to = pick(targets);
      wanted.push_back({"", to, kind});
      written.push_back({api::DependencyEndpoint::local("ignored", api::ItemKind::task),
                         api::DependencyEndpoint::local(to, api::ItemKind::task), kind});
    }
    // The start of an edge is filled in late because a create learns its final id only from
    // fresh_id().
    const auto starting_at = [&](const std::string& id) {
      auto fresh = wanted;
      for (auto& e : fresh) e.from = id;
      return fresh;
    };
    const unsigned roll = random() % 10;
    // With no task left a create is forced, since pick() on an empty list would divide by zero.
    // Otherwise three rolls in ten create, three replace, two update the edges and two delete.
    if (roll < 3 || tasks.empty()) {
      const std::string id = pick(names);
      const std::string stored = fresh_id(id);
      ASSERT_EQ(source->write_task({new_task(id), std::nullopt, written}), stored);
      tasks.push_back(stored);
      replace_edges(stored, starting_at(stored));
    } else if (roll < 6) {
      const std::string id = pick(tasks);
      ASSERT_EQ(source->write_task({new_task(id, "again"), id, written}), id);
      replace_edges(id, starting_at(id));
    } else if (roll < 8) {
      const std::string id = pick(tasks);
      api::TaskUpdate update;
      update.depends_on = written;
      ASSERT_TRUE(source->update_task(id, update).value().has_value());
      // An update counts as a change only if the edges differ as a collection, so both sides are
      // sorted before comparing. If just the order differs, the held edges stay where they were.
      // If there is a real change the edges are built again from `wanted`, because `fresh` has
      // lost its written order by then.
      std::vector<Edge> now;
      for (const auto& e : edges) {
        if (e.from == id) now.push_back(e);
      }
      auto fresh = starting_at(id);
      const auto order = [](const Edge& a, const Edge& b) {
        return std::tie(a.to, a.kind) < std::tie(b.to, b.kind);
      };
      std::ranges::sort(now, order);
      std::ranges::sort(fresh, order);
      if (now != fresh) replace_edges(id, starting_at(id));
    } else {
      // One time in four the id comes from the names and may not be held. Deleting it still
      // succeeds, and the model then drops edges that lead to that name as well.
      const std::string id = random() % 4 ? pick(tasks) : pick(names);
      ASSERT_TRUE(source->delete_task(id).has_value());
      std::erase(tasks, id);
      std::erase_if(edges, [&](const Edge& e) { return e.from == id || e.to == id; });
    }

    std::vector<std::string> listed;
    // Pages of three rows, so the task list too is joined together across cursors.
    for (std::optional<std::string> cursor;;) {
      auto answered = source->query_tasks({}, page(3, cursor));
      ASSERT_TRUE(answered.has_value());
      for (const auto& t : answered->items) listed.push_back(t.id);
      if (!answered->next) break;
      cursor = answered->next->text;
    }
    ASSERT_EQ(listed, tasks);
    for (const std::string& id : targets) {
      // Ids that are not held are asked as well: they must give no task, while the edges leading
      // to them must still be found from the reverse side.
      EXPECT_EQ(source->get_task(id).value().has_value(), held(id)) << id;
      std::vector<Edge> from, to;
      for (const auto& e : edges) {
        if (e.from == id) from.push_back(e);
        if (e.to == id) to.push_back(e);
      }
      ASSERT_EQ(every_page(id, api::Direction::depends_on), from) << id;
      ASSERT_EQ(every_page(id, api::Direction::depended_on_by), to) << id;
    }
  }
}

TEST(InMemoryWrites, CapabilityRefusals) {
  const api::SourceError unwritable =
      api::SourceError::refused("the in-memory plugin cannot be written");
  const api::SourceError no_documents =
      api::SourceError::refused("the in-memory plugin has no documents");
  const api::SourceError no_priority =
      api::SourceError::refused("the in-memory plugin cannot write a task's priority on its own");
  auto closed =
      build(R"({"capabilities": {"writes": "unsupported"}, "tasks": [)" + task("T-1") + "]}");
  api::Document document;
  document.id = "D-1";
  // Neither documents nor writes are supported here, and the missing documents are what gets
  // reported.
  EXPECT_EQ(closed->write_document({document, std::nullopt, {}}).error(), no_documents);
  EXPECT_EQ(closed->write_task(create(new_task("T-2"))).error(), unwritable);
  EXPECT_EQ(closed->set_task_status("T-1", api::StatusCategory::done).error(), unwritable);
  EXPECT_EQ(closed->set_task_content("T-1", "x").error(), unwritable);
  // P-1 is not held, but the source refuses the write before it looks for the project.
  EXPECT_EQ(closed->delete_project("P-1").error(), unwritable);
  EXPECT_EQ(closed->set_task_metadata("T-1", *api::MetadataKey::create("a.b"), 1).error(),
            unwritable);
  EXPECT_EQ(
      closed->regenerate_project_in_place("P-1", {"c", json::object(), json::object()}).error(),
      unwritable);

  auto no_prio =
      build(R"({"capabilities": {"priority": "unsupported"}, "tasks": [)" + task("T-1") + "]}");
  // Without priority support a task that sets none can still be written; only one that carries a
  // priority is refused.
  EXPECT_TRUE(no_prio->write_task(create(new_task("T-2"))).has_value());
  auto high = new_task("T-3");
  high.priority = api::Priority::high;
  EXPECT_EQ(no_prio->write_task(create(high)).error(), no_priority);
  // Clearing the priority through an update passes because nothing has to be stored. The call made
  // just for priorities is refused even for `none`.
  api::TaskUpdate none;
  none.priority = api::Priority::none;
  EXPECT_TRUE(no_prio->update_task("T-1", none).has_value());
  EXPECT_EQ(no_prio->set_task_priority("T-1", api::Priority::none).error(), no_priority);
}

TEST(InMemoryWrites, UpdateTask) {
  auto source =
      build(R"({"tasks": [)" + task("T-1", R"(, "delivers": ["T-2"])") + "," + task("T-2") + "," +
            task("T-3") +
            R"(], "task_dependencies": [["T-1", "T-2", "blocks"], ["T-1", "T-3", "blocks"]]})");
  // An unknown task gives a success holding nothing, as it does for reads.
  EXPECT_FALSE(source->update_task("T-9", {})->has_value());

  api::TaskUpdate title;
  title.title = "new";
  auto outcome = source->update_task("T-1", title);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  // The outcome names only the fields that changed. The list of delivered tasks as it was before
  // the update is reported too, although this update did not touch it.
  EXPECT_EQ((*outcome)->written, std::set{api::UpdatedField::title});
  EXPECT_EQ((*outcome)->delivers_before, std::vector{*api::parse_task_ref("T-2")});

  const auto edge = [](std::string to) {
    return api::DependencyEdge{api::DependencyEndpoint::local("x", api::ItemKind::task),
                               api::DependencyEndpoint::local(std::move(to), api::ItemKind::task),
                               api::DependencyKind::blocks};
  };
  api::TaskUpdate reordered;
  // The same two edges in reverse order are no change: nothing is reported as written, and T-2 is
  // still first afterwards.
  reordered.depends_on = std::vector{edge("T-3"), edge("T-2")};
  outcome = source->update_task("T-1", reordered);
  EXPECT_TRUE((*outcome)->written.empty());
  auto held = source->task_dependencies("T-1", api::Direction::depends_on, page(10))->items;
  EXPECT_EQ(held[0].to.id(), "T-2");

  api::TaskUpdate more;
  more.title = "newer";
  // The title differs again and T-4 is a new target, so both fields are reported. T-4 is not held,
  // which does not stop the edge.
  more.depends_on = std::vector{edge("T-3"), edge("T-2"), edge("T-4")};
  outcome = source->update_task("T-1", more);
  EXPECT_EQ((*outcome)->written,
            (std::set{api::UpdatedField::title, api::UpdatedField::depends_on}));
  // The given edges take the place of the held ones. Had they been added, there would be five.
  EXPECT_EQ(source->task_dependencies("T-1", api::Direction::depends_on, page(10))->items.size(),
            3u);

  // Same length, every new edge held, but the counts differ: still a change.
  api::TaskUpdate doubled;
  doubled.depends_on = std::vector{edge("T-3"), edge("T-3"), edge("T-2")};
  outcome = source->update_task("T-1", doubled);
  EXPECT_EQ((*outcome)->written, std::set{api::UpdatedField::depends_on});
}

TEST(InMemoryWrites, StatusDeletesAndLabels) {
  auto source = build(
      R"({"capabilities": {"documents": "native"}, "tasks": [)" +
      task("T-1", R"(, "project": "P-1")") + "," + task("T-2") +
      R"(], "projects": [{"id": "P-1", "title": "p", "status": {"category": "todo", "name": "O"}, "labels": []}],
                      "documents": [{"id": "D-1", "title": "d", "labels": [], "project": "P-1"}],
                      "labels": [{"id": "L-1", "name": "one"}],
                      "task_dependencies": [["T-2", "T-1", "blocks"]]})");
  // Moving to another category gives the status that category's default name.
  EXPECT_EQ(source->set_task_status("T-1", api::StatusCategory::in_progress)->value(),
            (api::Status{api::StatusCategory::in_progress, "in-progress"}));
  // The task is already in this category, so its own name "Open" survives and is not replaced by a
  // default.
  EXPECT_EQ(source->set_task_status("T-2", api::StatusCategory::todo)->value(),
            (api::Status{api::StatusCategory::todo, "Open"}));
  EXPECT_FALSE(source->set_task_status("T-9", api::StatusCategory::todo)->has_value());

  auto labelled = new_task("T-3");
  // A write adds labels the source does not know yet and leaves known ones alone. L-1 therefore
  // keeps the name "one", and of the two entries for L-2 the first decides, giving "two".
  labelled.labels = {{"L-1", "renamed", std::nullopt},
                     {"L-2", "two", std::nullopt},
                     {"L-2", "deux", std::nullopt}};
  ASSERT_TRUE(source->write_task(create(labelled)).has_value());
  auto labels = source->labels(page(10))->items;
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].name, "one");
  EXPECT_EQ(labels[1].name, "two");

  // Deleting a project does not take its task and document along; both stay and just lose their
  // project.
  ASSERT_TRUE(source->delete_project("P-1").has_value());
  EXPECT_FALSE(source->get_task("T-1")->value().project.has_value());
  EXPECT_FALSE(source->get_document("D-1")->value().project.has_value());

  ASSERT_TRUE(source->delete_task("T-1").has_value());
  EXPECT_FALSE(source->get_task("T-1")->has_value());
  // The edge started at T-2, which still exists. It goes because its target was deleted.
  EXPECT_TRUE(
      source->task_dependencies("T-2", api::Direction::depends_on, page(10))->items.empty());
  // Deleting something that is not held succeeds, so a delete can be repeated without harm.
  EXPECT_TRUE(source->delete_task("T-9").has_value());
  EXPECT_EQ(source->labels(page(10))->items.size(), 2u);
}

// ---- Comments ----------------------------------------------------------------------------

TEST(InMemoryComments, IdsTimesAndOrigins) {
  auto built = build_in_memory_source(
      "mem",
      json::parse(R"({"capabilities": {"comments": "native"}, "tasks": [)" + task("T-1") + "," +
                  task("T-2") + R"(], "comments": [["T-1", {"id": "C-3", "body": "x"}]]})"));
  ASSERT_TRUE(built.has_value());
  // The clock can be set only on the concrete class. Casting to a reference throws if the factory
  // returned another type, and the reference is good only as long as `built` lives.
  auto& source = dynamic_cast<InMemorySource&>(**built);
  auto now = at("2024-05-01T00:00:00Z");
  // The clock reads `now` by reference, so assigning to the variable later moves the source's
  // time.
  source.set_comment_clock([&] { return now; });
  const auto body = [](std::string text) { return *api::CommentBody::create(std::move(text)); };

  auto first = source.add_comment("T-2", {body("hello"), "ann"});
  ASSERT_TRUE(first.has_value() && first->has_value());
  // C-3 is held on T-1, so the count starts with the free C-1. The next one is C-2 although it
  // goes to the other task: numbers are shared across the whole source.
  EXPECT_EQ((*first)->id, "C-1");
  EXPECT_EQ((*first)->author, "ann");
  EXPECT_EQ((*first)->created_at, now);
  EXPECT_EQ((*first)->updated_at, now);
  EXPECT_EQ(source.add_comment("T-1", {body("again")})->value().id, "C-2");
  EXPECT_FALSE(source.add_comment("T-9", {body("x")})->has_value());
  // C-1 belongs to T-2. Asking for it under T-1 finds nothing, and the comment stays for the next
  // line to delete.
  EXPECT_FALSE(source.delete_comment("T-1", "C-1")->has_value());
  EXPECT_EQ(source.delete_comment("T-2", "C-1")->value(), "C-1");
  // A deleted comment's number is free again and is given out first.
  EXPECT_EQ(source.add_comment("T-1", {body("reused")})->value().id, "C-1");

  api::CommentOrigin origin{"other:T-7", "C-9"};
  // The copy names the comment it was taken from, and that origin is returned separately from the
  // text.
  auto copy = source.write_comment_copy("T-2", std::nullopt, {body("copied"), origin});
  ASSERT_TRUE(copy.has_value() && copy->has_value());
  EXPECT_EQ((*copy)->body, "copied");
  EXPECT_EQ((*copy)->origin, origin);

  // Moving the clock between the copy and the edit makes the two times distinguishable: an edit
  // renews the update time and keeps the creation time and the origin.
  now = at("2024-06-01T00:00:00Z");
  auto edited = source.edit_comment("T-2", (*copy)->id, body("plain"));
  ASSERT_TRUE(edited.has_value() && edited->has_value());
  EXPECT_EQ((*edited)->body, "plain");
  EXPECT_EQ((*edited)->origin, origin);
  EXPECT_EQ((*edited)->created_at, at("2024-05-01T00:00:00Z"));
  EXPECT_EQ((*edited)->updated_at, now);
  auto held = source.task_comments("T-2", page(10))->value().items;
  ASSERT_EQ(held.size(), 1u);
  // The store keeps the marker in the body; a read gives the two apart.
  EXPECT_EQ(held[0].body, "plain");
  EXPECT_EQ(held[0].origin, origin);

  auto closed = build(R"({"tasks": [)" + task("T-1") + "]}");
  // Neither the capability nor the task is there, and the capability is reported.
  EXPECT_EQ(closed->add_comment("T-9", {body("x")}).error(),
            api::SourceError::refused("the in-memory plugin has no comments"));
}

// A new comment's id is the least "C-{n}" no held comment has, whatever the
// held ids look like and however comments and tasks came and went: checked
// against that rule, read off every held id, over a long run of adds and
// deletes.
TEST(InMemoryComments, EachNewIdIsTheLeastFreeNumberThroughAddsAndDeletes) {
  auto built = build_in_memory_source(
      "mem",
      json::parse(R"({"capabilities": {"comments": "native"}, "tasks": [)" + task("T-1") + "," +
                  task("T-2") + "," + task("T-3") + R"(], "comments": [)" +
                  R"(["T-1", {"id": "C-3", "body": "x"}], ["T-2", {"id": "C-01", "body": "x"}],)" +
                  R"(["T-2", {"id": "C-0", "body": "x"}], ["T-3", {"id": "C-2x", "body": "x"}],)" +
                  R"(["T-3", {"id": "C-5", "body": "x"}], ["T-1", {"id": "c-1", "body": "x"}]]})"));
  ASSERT_TRUE(built.has_value());
  auto& source = dynamic_cast<InMemorySource&>(**built);
  const auto body = *api::CommentBody::create("b");
  const std::vector<std::string> tasks = {"T-1", "T-2", "T-3"};
  // This must list exactly the comments of the config, since the expected ids are worked out from
  // it.
  std::map<std::string, std::set<std::string>> held = {
      {"T-1", {"C-3", "c-1"}}, {"T-2", {"C-01", "C-0"}}, {"T-3", {"C-2x", "C-5"}}};
  const auto least_free = [&] {
    for (int n = 1;; ++n) {
      const std::string id = "C-" + std::to_string(n);
      if (std::ranges::none_of(held, [&](const auto& on) { return on.second.contains(id); })) {
        return id;
      }
    }
  };
  std::mt19937 random(7);
  for (int step = 0; step < 600; ++step) {
    const std::string& on = tasks[random() % tasks.size()];
    const unsigned roll = random() % 10;
    // Adds outnumber deletes six to three, so the gaps that deletes leave are filled while the
    // numbers keep growing. A delete picked for a task without comments does nothing in that step.
    if (roll < 6) {
      const auto added = source.add_comment(on, {body});
      ASSERT_TRUE(added.has_value() && added->has_value());
      ASSERT_EQ((*added)->id, least_free()) << "step " << step;
      held[on].insert((*added)->id);
    } else if (roll < 9 && !held[on].empty()) {
      auto pick = held[on].begin();
      std::advance(pick, random() % held[on].size());
      ASSERT_EQ(source.delete_comment(on, *pick)->value(), *pick);
      held[on].erase(pick);
    } else if (roll == 9 && step % 3 == 0) {
      // A deleted task takes its comments along; it comes back empty.
      ASSERT_TRUE(source.delete_task(on).has_value());
      held[on].clear();
      ASSERT_EQ(source.write_task(create(new_task(on))), on);
    }
  }
}

// An operation that ends abnormally while it holds the state leaves it possibly
// half-written: every later operation that needs the state is refused, while
// what the declared block answers still comes.
TEST(InMemoryComments, AnAbnormalEndUnderTheLockPoisonsTheState) {
  auto built = build_in_memory_source(
      "mem",
      json::parse(R"({"capabilities": {"comments": "native"}, "tasks": [)" + task("T-1") + "]}"));
  ASSERT_TRUE(built.has_value());
  auto& source = dynamic_cast<InMemorySource&>(**built);
  // The clock is called in the middle of adding a comment, which makes it a way to throw while the
  // state is held.
  source.set_comment_clock([]() -> api::Timestamp { throw std::runtime_error("clock fault"); });
  // The exception itself reaches the caller; only the operations after it get the error value.
  EXPECT_THROW((void)source.add_comment("T-1", {*api::CommentBody::create("x")}),
               std::runtime_error);

  const auto poisoned =
      api::SourceError::unavailable("this source's work was left half-written by an earlier panic");
  // Reads and writes are refused alike, with the same error, whether or not the unfinished comment
  // had anything to do with them.
  EXPECT_EQ(source.health().error(), poisoned);
  EXPECT_EQ(source.get_task("T-1").error(), poisoned);
  EXPECT_EQ(source.query_tasks({}, page(5)).error(), poisoned);
  EXPECT_EQ(source.labels(page(5)).error(), poisoned);
  EXPECT_EQ(source.task_comments("T-1", page(5)).error(), poisoned);
  EXPECT_EQ(source.task_dependencies("T-1", api::Direction::depends_on, page(5)).error(), poisoned);
  EXPECT_EQ(source.delete_task("T-1").error(), poisoned);
  // Refusals made before the state is reached still come as such.
  EXPECT_EQ(source.get_document("D-1").error(),
            api::SourceError::refused("the in-memory plugin has no documents"));
  // These answers come from the declared capabilities. The config gives no page size, so 100 is
  // the default.
  EXPECT_EQ(source.kind(), "in-memory");
  EXPECT_EQ(source.capabilities().max_page_size, 100u);
  EXPECT_EQ(source.writes(), api::WriteSupport::supported);
}

TEST(InMemoryMetadata, SetAndRefuse) {
  auto source = build(R"({"capabilities": {"unwritable_metadata_keys": ["acme.no"]}, "tasks": [)" +
                      task("T-1") + "]}");
  auto key = *api::MetadataKey::create("acme.k");
  // Setting one key returns the whole task, so the new value can be checked without another read.
  auto set = source->set_task_metadata("T-1", key, json{{"a", 1}});
  ASSERT_TRUE(set.has_value() && set->has_value());
  EXPECT_EQ((*set)->metadata.at("acme.k"), (json{{"a", 1}}));
  // Setting the same value again succeeds and returns an equal task.
  EXPECT_EQ(source->set_task_metadata("T-1", key, json{{"a", 1}})->value(), **set);
  EXPECT_FALSE(source->set_task_metadata("T-9", key, 1)->has_value());
  EXPECT_EQ(
      *source->set_task_metadata("T-1", *api::MetadataKey::create("acme.no"), 1).error().message,
      "cannot carry the metadata key(s) acme.no; next: remove them from the item being "
      "copied, or copy into a source that holds them");
}

// ---- Assets and regeneration ---------------------------------------------------------------

api::AssetPayload shot(std::string bytes, std::string name = "shot.png") {
  return api::new_asset_payload(*api::validate_asset_name(std::move(name)), std::move(bytes));
}

TEST(InMemoryAssets, WriteListReadAndRefuse) {
  auto plain = build("{}");
  // The assets are refused before anything is stored, so the task must not exist afterwards, even
  // though this write carried no asset at all.
  EXPECT_EQ(plain->write_task_with_assets(create(new_task("T-1")), {}, std::nullopt).error(),
            api::SourceError::refused("the in-memory plugin cannot store image assets"));
  EXPECT_FALSE(plain->get_task("T-1")->has_value());

  auto source = build(R"({"capabilities": {"assets": "native"}})");
  auto with_image = new_task("T-1");
  with_image.content = "see ![x](./shot.png)";
  const auto payload = shot("png bytes");
  auto written =
      source->write_task_with_assets(create(with_image), {{payload}, std::nullopt}, std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // The relative link in the content is rewritten to an address made of the hash and the file
  // name, and the rest of the text stays as it was.
  const std::string url = "in-memory://assets/" + payload.sha256 + "/shot.png";
  EXPECT_EQ(written->id, "T-1");
  EXPECT_EQ(written->content, "see ![x](" + url + ")");
  auto assets = source->task_assets("T-1");
  ASSERT_EQ(assets->size(), 1u);
  // The bytes are plain text, so the image type has to come from the file name.
  EXPECT_EQ((*assets)[0].content_type, api::AssetContentType::png);
  EXPECT_FALSE((*assets)[0].path.has_value());
  EXPECT_EQ(source->task_asset("T-1", payload.name)->value().bytes, "png bytes");

  EXPECT_EQ(*source
                 ->write_task_with_assets(create(new_task("T-2")),
                                          {{payload, payload}, std::nullopt}, std::nullopt)
                 .error()
                 .message,
            "the asset shot.png is given twice; next: give each asset once");

  // Without bytes, an upload is taken only when its bytes are known.
  auto bare = shot("other bytes", "pic.png");
  bare.bytes.reset();
  api::AssetUploads recorded{{bare.name, {bare.sha256, "https://x/pic.png"}}};
  // The recorded upload has a matching hash, but this source has not yet seen such bytes, so the
  // record alone is not enough.
  EXPECT_EQ(
      *source->write_task_with_assets(create(new_task("T-3")), {{bare}, recorded}, std::nullopt)
           .error()
           .message,
      "the asset pic.png carries no bytes and nothing records an upload of it with sha256 " +
          bare.sha256 + "; next: send its bytes");
  // Storing the same bytes with another task makes their hash known, and the upload refused before
  // is now accepted. The link then goes to the recorded address and not to an in-memory one.
  ASSERT_TRUE(source->write_task_with_assets(
      create(new_task("T-4")), {{shot("other bytes", "pic.png")}, std::nullopt}, std::nullopt));
  auto again = new_task("T-5");
  again.content = "![p](./pic.png)";
  auto reused = source->write_task_with_assets(create(again), {{bare}, recorded}, std::nullopt);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->content, "![p](https://x/pic.png)");

  ASSERT_TRUE(source->delete_task("T-1").has_value());
  // The assets go with the task. Asking for a missing task's assets gives an empty list, not an
  // error.
  EXPECT_TRUE(source->task_assets("T-1")->empty());
  EXPECT_FALSE(source->task_asset("T-1", payload.name)->has_value());
}

TEST(InMemoryRegeneration, SetsContentAndRecord) {
  auto source = build(
      R"({"projects": [{"id": "P-1", "title": "p", "status": {"category": "todo", "name": "O"}, "labels": []}]})");
  const json record = {{"template", "t"}};
  // The result tells whether the project was there. The record is stored as a whole under one
  // metadata key, next to the replaced content.
  EXPECT_EQ(source->regenerate_project_in_place("P-1", {"new body", record, json::object()}), true);
  auto project = source->get_project("P-1")->value();
  EXPECT_EQ(project.content, "new body");
  EXPECT_EQ(project.metadata.at("veltrax.template"), record);
  EXPECT_EQ(source->regenerate_project_in_place("P-9", {"x", record, json::object()}), false);

  auto assets = build(R"({"capabilities": {"assets": "native"}})");
  auto bad = shot("bytes");
  // The hash is checked before the task is looked up: T-9 does not exist, yet this is an error,
  // while the same call without assets is a success holding nothing.
  bad.sha256 = "nothex";
  EXPECT_FALSE(
      assets
          ->regenerate_task_with_assets("T-9", {"x", record, json::object()}, {{bad}, std::nullopt})
          .has_value());
  auto missing = assets->regenerate_task_with_assets("T-9", {"x", record, json::object()}, {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace veltrax::in_memory
