// What one command keeps of the folder changes no answer: a walk page after
// page gives what a source that has read nothing gives for each page, reads
// every file for its first page and none after, and sees every file changed
// between pages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "veltrax-local-md/tests/test_source.hpp"
#include "veltrax-local-md/walk_memo.hpp"

namespace veltrax::local_md {
namespace {

namespace fs = std::filesystem;
using api::PageRequest;
using testing::TempTree;

PageRequest memo_page_at(const std::optional<api::Cursor>& cursor, std::uint32_t limit) {
  PageRequest request;
  request.cursor = cursor;
  request.limit = limit;
  return request;
}

// Every page of a walk, following the cursors issued.
template <class Ask>
auto walk_pages(Ask ask) {
  std::vector<typename decltype(ask(std::nullopt))::value_type> pages;
  std::optional<api::Cursor> cursor;
  do {
    auto page = ask(cursor);
    EXPECT_TRUE(page.has_value()) << page.error().display();
    if (!page) break;
    cursor = page->next;
    pages.push_back(std::move(*page));
  } while (cursor);
  return pages;
}

std::string memo_task_text(int i) {
  return fmt::format(
      "---\ntitle: Task {:02}{}\nstatus: {}\nlabels: [{}]\n{}depends_on: [t{:02}]\n---\n"
      "Body of {}.\n",
      i, i % 5 == 0 ? " needle" : "", i % 2 == 0 ? "done" : "todo", i % 3 == 0 ? "bug" : "chore",
      i % 4 == 0 ? "project: web\n" : "", (i + 1) % 40, i);
}

class LocalMdWalkMemo : public ::testing::Test {
 protected:
  LocalMdWalkMemo() : margin_(detail::memo_settle_margin()), pause_(detail::memo_look_pause()) {
    // Everything written before a reading counts as settled; `next_tick`
    // keeps a change apart from what was read before it. A query by origin
    // looks at every file however soon after the last look.
    detail::memo_settle_margin() = std::chrono::nanoseconds(0);
    detail::memo_look_pause() = 0;
  }
  ~LocalMdWalkMemo() override {
    detail::memo_settle_margin() = margin_;
    detail::memo_look_pause() = pause_;
  }

  // Past the coarsest tick of the file system's clock, so that a change made
  // now leaves stamps unlike those read before.
  static void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

  void write_tasks(const TempTree& tree, int count) {
    for (int i = 0; i < count; ++i) {
      tree.write(fmt::format("tasks/{}t{:02}.md", i % 7 == 0 ? "sub/" : "", i), memo_task_text(i));
    }
  }

  std::unique_ptr<LocalMdSource> fresh(const TempTree& tree) {
    return testing::source_named(tree, "md");
  }

 private:
  std::chrono::nanoseconds margin_;
  unsigned pause_;
};

// Every key an item file can hold, so that a row kept between pages is seen
// to keep all of it.
constexpr const char* kMemoEveryKey = R"(---
title: Everything
status: In Progress
priority: high
labels:
  - Feature
  - {id: L-2, name: Backend, color: "1d76db"}
project: web
depends_on:
  - t01
  - other:42
  - {id: 'api:7', kind: related, item: project}
url: https://example.com/1
metadata:
  team: {name: core, size: 3, tags: [a, 2], lead: ~, active: true}
  estimate: 2.5
  count: -4
repositories: [github.com/acme/web]
classification: private
delivers: [t02]
delivered_by: ["other:9"]
---
Body with ünïcode.
)";

TEST_F(LocalMdWalkMemo, AWalkGivesThePagesOfAFreshReadingAndReadsEachFileOnce) {
  TempTree tree;
  write_tasks(tree, 40);
  tree.write("tasks/zz.md", kMemoEveryKey);
  tree.write("projects/p1.md", "---\ntitle: One\nlabels: [Bug]\ndepends_on: [p2]\n---\n");
  tree.write("projects/p2.md", "---\ntitle: Two\n---\n");
  tree.write("projects/p3.md",
             "---\ntitle: Three\nstatus: In Progress\nlabels: [Feature, {id: L-2, name: B, color: "
             "red}]\ndepends_on: [p1, 'other:42']\nurl: https://e.org/p\nmetadata: {team: {size: "
             "3}, n: 2.5}\nrepositories: [h.org/o/r]\nclassification: private\n---\nBody\n");
  tree.write("documents/d1.md", "---\ntitle: Doc\nproject: web\nlabels: [design]\n---\nText\n");
  tree.write("documents/d2.md",
             "---\ntitle: Doc 2\nlabels: [{id: x, name: X, color: red}]\nurl: https://e.org/d\n"
             "metadata: {a: [1, {b: c}]}\nrepositories: [h.org/o/r]\nclassification: private\n"
             "---\nText\n");
  next_tick();
  auto source = fresh(tree);

  api::TaskQuery bugs;
  bugs.labels.any_of = {"BUG"};
  api::TaskQuery web;
  web.project = api::ProjectFilter::is("web");
  api::TaskQuery orphans;
  orphans.project = api::ProjectFilter::orphans();
  api::TaskQuery needles;
  needles.text = api::TextQuery{"NEEDLE", api::TextFields::title};
  needles.statuses = {api::StatusCategory::done};
  const std::vector<api::TaskQuery> queries = {{}, bugs, web, orphans, needles};

  std::vector<std::vector<api::Page<api::Task>>> walked;
  for (const auto& query : queries) {
    // The first page reads every file; the later ones read none.
    std::vector<std::size_t> reads;
    walked.push_back(walk_pages([&](const std::optional<api::Cursor>& cursor) {
      const auto before = detail::memo_files_read();
      auto page = source->query_tasks(query, memo_page_at(cursor, 7));
      reads.push_back(detail::memo_files_read() - before);
      return page;
    }));
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], 41u);
    for (std::size_t p = 1; p < reads.size(); ++p) EXPECT_EQ(reads[p], 0u);
  }
  for (std::size_t q = 0; q < queries.size(); ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(walked[q], walk_pages([&](const std::optional<api::Cursor>& cursor) {
                return fresh(tree)->query_tasks(queries[q], memo_page_at(cursor, 7));
              }));
  }
  ASSERT_EQ(walked[0].size(), 6u);
  EXPECT_EQ(walked[0][0].items[0].id, "sub/t00");
  EXPECT_EQ(walked[0][5].items.back().id, "zz");

  // A page asked again, its rows handed out already, reads its own files.
  ASSERT_TRUE(source->query_tasks({}, memo_page_at(std::nullopt, 7)).has_value());
  EXPECT_EQ(source->query_tasks({}, memo_page_at(walked[0][0].next, 7)).value(), walked[0][1]);
  const auto before = detail::memo_files_read();
  EXPECT_EQ(source->query_tasks({}, memo_page_at(walked[0][0].next, 7)).value(), walked[0][1]);
  EXPECT_EQ(detail::memo_files_read() - before, 7u);

  const auto projects = [](LocalMdSource& from) {
    return walk_pages([&](const std::optional<api::Cursor>& cursor) {
      return from.query_projects({}, memo_page_at(cursor, 1));
    });
  };
  EXPECT_EQ(projects(*source), projects(*fresh(tree)));
  const auto documents = [](LocalMdSource& from) {
    return walk_pages([&](const std::optional<api::Cursor>& cursor) {
      return from.query_documents({}, memo_page_at(cursor, 1));
    });
  };
  EXPECT_EQ(documents(*source), documents(*fresh(tree)));
  const auto first = [](auto page) { return page.value(); };
  EXPECT_EQ(first(source->labels(memo_page_at(std::nullopt, 5))),
            first(fresh(tree)->labels(memo_page_at(std::nullopt, 5))));
  for (const auto direction : {api::Direction::depends_on, api::Direction::depended_on_by}) {
    EXPECT_EQ(
        first(source->task_dependencies("t05", direction, memo_page_at(std::nullopt, 5))),
        first(fresh(tree)->task_dependencies("t05", direction, memo_page_at(std::nullopt, 5))));
  }
  EXPECT_EQ(first(source->project_dependencies("p1", api::Direction::depends_on,
                                               memo_page_at(std::nullopt, 5)))
                .items.size(),
            1u);
}

TEST_F(LocalMdWalkMemo, FilesChangedBetweenPagesAreSeenAsAFreshReadingSeesThem) {
  const struct {
    const char* name;
    void (*change)(const TempTree&);
  } changes[] = {
      {"edited in place, same size",
       [](const TempTree& tree) {
         std::string text = memo_task_text(13);
         text.replace(text.find("chore"), 5, "other");
         tree.write("tasks/t13.md", text);
       }},
      {"replaced by a rename",
       [](const TempTree& tree) {
         tree.write("tasks/.t12.new", "---\ntitle: Renamed in\n---\n");
         std::rename((tree / "tasks/.t12.new").c_str(), (tree / "tasks/t12.md").c_str());
       }},
      {"removed", [](const TempTree& tree) { fs::remove(tree / "tasks/t12.md"); }},
      {"added",
       [](const TempTree& tree) { tree.write("tasks/t12a.md", "---\ntitle: New\n---\n"); }},
      {"moved to a subfolder",
       [](const TempTree& tree) { fs::rename(tree / "tasks/t12.md", tree / "tasks/sub/t12.md"); }},
  };
  api::TaskQuery chores;
  chores.labels.any_of = {"chore"};
  for (const auto& c : changes) {
    for (const auto& query : {api::TaskQuery{}, chores}) {
      SCOPED_TRACE(fmt::format("{}, {} query", c.name, query == chores ? "chore" : "every"));
      TempTree tree(c.name);
      write_tasks(tree, 30);
      next_tick();
      auto source = fresh(tree);
      const auto first = source->query_tasks(query, memo_page_at(std::nullopt, 10));
      ASSERT_TRUE(first.has_value());
      next_tick();
      c.change(tree);
      const auto second = source->query_tasks(query, memo_page_at(first->next, 10));
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, fresh(tree)->query_tasks(query, memo_page_at(first->next, 10)).value());
    }
  }
}

TEST_F(LocalMdWalkMemo, AMalformedFileFailsItsPageWhenItIsReadAndWhenItTurnsMalformed) {
  TempTree tree;
  write_tasks(tree, 30);
  tree.write("tasks/t05.md", "no front matter\n");
  next_tick();
  auto source = fresh(tree);
  const auto failure = fresh(tree)->query_tasks({}, memo_page_at(std::nullopt, 10)).error();
  EXPECT_EQ(source->query_tasks({}, memo_page_at(std::nullopt, 10)).error(), failure);
  EXPECT_EQ(source->query_tasks({}, memo_page_at(api::Cursor{"10"}, 10)).error(), failure);

  // Mended, it reads; turned malformed again on a later page, it fails that page.
  next_tick();
  tree.write("tasks/t05.md", memo_task_text(5));
  const auto first = source->query_tasks({}, memo_page_at(std::nullopt, 10));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  next_tick();
  tree.write("tasks/t15.md", "---\npriority: [\n---\n");
  const auto second = source->query_tasks({}, memo_page_at(first->next, 10));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), fresh(tree)->query_tasks({}, memo_page_at(first->next, 10)).error());
}

TEST_F(LocalMdWalkMemo, AFolderReadOnSeveralThreadsFailsOnItsFirstMalformedFileInListingOrder) {
  TempTree tree;
  for (int i = 0; i < 300; ++i) tree.write(fmt::format("tasks/t{:03}.md", i), memo_task_text(i));
  tree.write("tasks/t120.md", "---\npriority: [\n---\n");
  tree.write("tasks/t250.md", "no front matter\n");
  next_tick();
  const auto failed = fresh(tree)->query_tasks({}, memo_page_at(std::nullopt, 10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("t120.md"), std::string::npos)
      << failed.error().display();

  tree.write("tasks/t120.md", memo_task_text(120));
  const auto still = fresh(tree)->query_tasks({}, memo_page_at(std::nullopt, 10));
  ASSERT_FALSE(still.has_value());
  EXPECT_NE(still.error().display().find("t250.md"), std::string::npos) << still.error().display();
}

TEST_F(LocalMdWalkMemo, EndCommandDropsWhatWasReadAndRecentFilesAreNeverTrusted) {
  TempTree tree;
  write_tasks(tree, 20);
  next_tick();
  auto source = fresh(tree);
  const auto read_for = [&](const std::optional<api::Cursor>& cursor) {
    const auto before = detail::memo_files_read();
    EXPECT_TRUE(source->query_tasks({}, memo_page_at(cursor, 10)).has_value());
    return detail::memo_files_read() - before;
  };
  EXPECT_EQ(read_for(std::nullopt), 20u);
  EXPECT_EQ(read_for(api::Cursor{"10"}), 0u);
  ASSERT_TRUE(source->end_command());
  EXPECT_EQ(read_for(api::Cursor{"10"}), 20u);

  // Two writes within one tick of the file system's clock can leave the
  // same stamp, so a file that changed just before it was read is read again.
  detail::memo_settle_margin() = std::chrono::hours(1);
  ASSERT_TRUE(source->end_command());
  EXPECT_EQ(read_for(std::nullopt), 20u);
  EXPECT_EQ(read_for(api::Cursor{"10"}), 20u);
}

// A copy asks for each item's counterpart by its origin, one query per
// item. A query not asked before reads the folder afresh: a file another
// program rewrote in place (its folder unchanged) to record an origin is
// found by the first query that asks for it.
TEST_F(LocalMdWalkMemo, AQueryNotAskedBeforeSeesAFileRewrittenInPlace) {
  TempTree tree;
  write_tasks(tree, 30);
  const auto copied = [](const char* origin) {
    return fmt::format("---\ntitle: Copied\nmetadata:\n  veltrax.origin: {}\n---\n", origin);
  };
  tree.write("tasks/c1.md", copied("mem:T-1"));
  next_tick();
  const auto by_origin = [](const char* origin) {
    api::TaskQuery query;
    query.origin = origin;
    return query;
  };
  auto source = fresh(tree);
  ASSERT_EQ(source->query_tasks(by_origin("mem:T-1"), memo_page_at(std::nullopt, 10))->items.size(),
            1u);
  next_tick();
  const auto inode_of = [&](const char* relative) {
    struct stat st {};
    EXPECT_EQ(::stat((tree / relative).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode_of("tasks/t05.md");
  tree.write("tasks/t05.md", copied("mem:T-2"));
  ASSERT_EQ(inode_of("tasks/t05.md"), before);
  for (const char* origin : {"mem:T-2", "mem:T-1"}) {
    SCOPED_TRACE(origin);
    const auto page = source->query_tasks(by_origin(origin), memo_page_at(std::nullopt, 10));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page, fresh(tree)->query_tasks(by_origin(origin), memo_page_at(std::nullopt, 10)));
    EXPECT_EQ(page->items.size(), 1u);
  }
}

// Queries by origin, one per item of a copy, read the folder once: each
// later one reads again only the files whose stamp moved, and answers as a
// fresh reading does, a file rewritten in place or given a second copy's
// origin included.
TEST_F(LocalMdWalkMemo, QueriesByOriginReadOnlyTheFilesThatChanged) {
  TempTree tree;
  const auto copied = [](int origin, const char* title) {
    return fmt::format("---\ntitle: {}\nstatus: todo\nmetadata:\n  veltrax.origin: mem:T-{}\n---\n",
                       title, origin);
  };
  for (int i = 0; i < 30; ++i) {
    tree.write(fmt::format("tasks/{}c{:02}.md", i % 7 == 0 ? "sub/" : "", i), copied(i, "Copy"));
  }
  tree.write("tasks/plain.md", "---\ntitle: Plain\n---\n");
  next_tick();
  const auto by_origin = [](int origin) {
    api::TaskQuery query;
    query.origin = fmt::format("mem:T-{}", origin);
    return query;
  };
  auto source = fresh(tree);
  const auto answer = [&](int origin) {
    auto page = source->query_tasks(by_origin(origin), memo_page_at(std::nullopt, 10));
    EXPECT_TRUE(page.has_value());
    EXPECT_EQ(page, fresh(tree)->query_tasks(by_origin(origin), memo_page_at(std::nullopt, 10)));
    return page ? page->items.size() : 0;
  };
  // The files the source read for one query, a fresh reading's left out.
  const auto read_for = [&](int origin) {
    const std::size_t before = detail::memo_files_read();
    EXPECT_TRUE(source->query_tasks(by_origin(origin), memo_page_at(std::nullopt, 10)));
    return detail::memo_files_read() - before;
  };
  EXPECT_EQ(read_for(3), 31u);
  EXPECT_EQ(read_for(4), 0u);
  EXPECT_EQ(read_for(99), 0u);
  // Rewritten in place, the folder's own stamp as it was.
  tree.write("tasks/c05.md", copied(3, "Second copy"));
  next_tick();
  EXPECT_EQ(read_for(3), 1u);
  EXPECT_EQ(answer(3), 2u);
  EXPECT_EQ(answer(5), 0u);
  // A file that no longer reads fails the query as a fresh reading does.
  tree.write("tasks/sub/c07.md", "no front matter");
  next_tick();
  const auto failed = source->query_tasks(by_origin(3), memo_page_at(std::nullopt, 10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            fresh(tree)->query_tasks(by_origin(3), memo_page_at(std::nullopt, 10)).error());
}

// The items depending on each of many items (a delete's held-by check)
// read the folder once: each later question reads again only the files
// whose stamp moved, and answers as a fresh reading does, edges of every
// spelling and kind in listing order, a file rewritten in place included.
TEST_F(LocalMdWalkMemo, DependentsOfManyItemsReadTheFolderOnce) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) {
    tree.write(fmt::format("tasks/{}d{:02}.md", i % 7 == 0 ? "sub/" : "", i),
               fmt::format("---\ntitle: D\nstatus: todo\ndepends_on:\n  - t{:02}\n  - "
                           "'md:t{:02}'\n  - {{id: t{:02}, kind: related}}\n  - 'other:t00'\n---\n",
                           i % 5, (i + 1) % 5, (i + 2) % 5));
  }
  next_tick();
  auto source = fresh(tree);
  const auto dependents = [](LocalMdSource& from, const std::string& id) {
    return from.task_dependencies(id, api::Direction::depended_on_by,
                                  memo_page_at(std::nullopt, 100));
  };
  // The files the source read for one question, a fresh reading's left out.
  const auto read_for = [&](const std::string& id) {
    const std::size_t before = detail::memo_files_read();
    auto page = dependents(*source, id);
    const std::size_t read = detail::memo_files_read() - before;
    EXPECT_TRUE(page.has_value());
    EXPECT_EQ(page, dependents(*fresh(tree), id)) << id;
    return std::pair{read, page ? page->items.size() : 0};
  };
  const auto first = read_for("t00");
  EXPECT_EQ(first.first, 20u);
  EXPECT_GE(first.second, 8u);
  for (const char* id : {"t01", "t04", "t99", "sub/d00"}) {
    EXPECT_EQ(read_for(id).first, 0u) << id;
  }
  tree.write("tasks/d03.md", "---\ntitle: D\nstatus: todo\ndepends_on: [t00]\n---\n");
  next_tick();
  EXPECT_EQ(read_for("t00").first, 1u);
  EXPECT_EQ(read_for("t03").first, 0u);
}

TEST_F(LocalMdWalkMemo, ACommentWalkParsesTheFileOnceAndSeesItChange) {
  TempTree tree;
  std::string text = "---\ntitle: Busy\n---\nBody\n\n## Comments\n";
  for (int i = 0; i < 450; ++i) {
    text += fmt::format(
        "\n<!-- veltrax:comment id=\"c{:03}\" created_at=\"2025-01-01T00:00:00Z\" "
        "updated_at=\"2025-01-01T00:00:00Z\" -->\n### comment — 2025-01-01T00:00:00Z\n\nSaid "
        "{}.\n\n<!-- /veltrax:comment -->\n",
        i, i);
  }
  tree.write("tasks/busy.md", text);
  next_tick();
  auto source = fresh(tree);
  const auto walk = [](api::TaskSource& from) {
    return walk_pages([&](const std::optional<api::Cursor>& cursor) {
      auto page = from.task_comments("busy", memo_page_at(cursor, 200));
      return page ? api::SourceResult<api::Page<api::Comment>>(std::move(page->value()))
                  : std::unexpected(std::move(page.error()));
    });
  };
  const auto walked = walk(*source);
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked, walk(*fresh(tree)));
  EXPECT_EQ(walked[2].items.back().body, "Said 449.");

  // A detail read keeps the comments for the pages after its first.
  const auto details = source->get_task_detail({"busy"}, memo_page_at(std::nullopt, 200)).value();
  ASSERT_EQ(details.size(), 1u);
  const auto& first = details[0].comments.value().value();
  EXPECT_EQ(first, walked[0]);

  next_tick();
  std::string edited = text;
  edited.replace(edited.rfind("Said 449."), 9, "Said 999.");
  tree.write("tasks/busy.md", edited);
  const auto last = source->task_comments("busy", memo_page_at(api::Cursor{"400"}, 200));
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->items.back().body, "Said 999.");
}

}  // namespace
}  // namespace veltrax::local_md
