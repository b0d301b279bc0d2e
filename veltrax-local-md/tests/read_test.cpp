// The source's reads over a folder: the pager, the query predicates, the
// queries, labels, dependencies, task details and comment pages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/rfc3339.hpp"
#include "veltrax-local-md/read.hpp"
#include "veltrax-local-md/tests/test_source.hpp"

namespace veltrax::local_md {
namespace {

using api::PageRequest;
using api::SourceError;
using testing::TempTree;

// An absent cursor leaves the request's cursor unset, while an empty string is still passed on as
// a cursor. The two differ in the pager: the first starts at row 0, the second is refused.
PageRequest page_at(std::optional<std::string> cursor, std::uint32_t limit) {
  PageRequest request;
  if (cursor) request.cursor = api::Cursor{*cursor};
  request.limit = limit;
  return request;
}

// Builds a whole comments section holding one comment. The creation time is fixed, so a test
// varies only the update time. The heading and its blank line take the first 13 characters; a
// caller that cuts them off with substr(13) can put a second comment under the same heading, so
// changing the heading means changing that number.
std::string comment_section(std::string_view id, std::string_view updated_at) {
  return fmt::format(
      "## Comments\n\n<!-- veltrax:comment id=\"{}\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"{}\" -->\n### comment\n\nSaid.\n\n<!-- /veltrax:comment -->\n",
      id, updated_at);
}

// Keeps the page's order, so comparing the result with a list checks the order of the rows as well
// as which rows were picked. Works for any row type with an id that converts to a string.
template <class Row>
std::vector<std::string> ids_of(const api::Page<Row>& page) {
  std::vector<std::string> ids;
  for (const auto& row : page.items) ids.push_back(row.id);
  return ids;
}

// Checks page_span on its own, with a row count in place of real rows. The first table holds
// requests that give a span, the second those that are refused.
TEST(LocalMdPager, CursorsAreOffsetsIntoTheRows) {
  const struct {
    std::size_t count;
    // A cursor is read as a decimal number, so other spellings of an offset work too: "+5" starts
    // at row 5 and "007" at row 7.
    std::optional<std::string> cursor;
    // A page holds at most 200 rows whatever the limit asks: 450 rows with limit 500 give 0 to
    // 200, and the next cursor is "200".
    std::uint32_t limit;
    std::size_t begin;
    // The end is exclusive and stops at the row count: from row 7 of 10 with limit 5 the span is 7
    // to 10, three rows. A cursor equal to the count is valid and gives an empty span, as with 3
    // rows and cursor "3".
    std::size_t end;
    // Set only when rows remain after the span. A full page that ends exactly at the last row has
    // none, as with 200 rows and limit 200, so a caller is not sent to fetch an empty page.
    std::optional<std::string> next;
  } pages[] = {
      {10, std::nullopt, 3, 0, 3, "3"},
      {10, "+5", 2, 5, 7, "7"},
      {10, "007", 5, 7, 10, std::nullopt},
      {3, "3", 5, 3, 3, std::nullopt},
      {450, std::nullopt, 500, 0, 200, "200"},
      {450, "400", 500, 400, 450, std::nullopt},
      {200, std::nullopt, 200, 0, 200, std::nullopt},
      {0, std::nullopt, 1, 0, 0, std::nullopt},
  };
  for (const auto& c : pages) {
    const auto span = page_span(c.count, page_at(c.cursor, c.limit));
    // Must be an ASSERT, since the lines below dereference the span. A failure therefore ends the
    // test and leaves the remaining rows of the table unchecked.
    ASSERT_TRUE(span.has_value()) << c.count << " " << c.cursor.value_or("-");
    EXPECT_EQ(span->begin, c.begin);
    EXPECT_EQ(span->end, c.end);
    EXPECT_EQ(span->next, c.next ? std::optional(api::Cursor{*c.next}) : std::nullopt);
  }

  // Two kinds of bad cursor are told apart: text that is not a number in range, and a number
  // beyond the rows. 18446744073709551615 is the largest 64-bit unsigned value, so it parses and
  // is then past the end; one more overflows and is refused as text. The quoted cursor in the
  // message has its quotes and line breaks escaped, which keeps the message on one line.
  const struct {
    std::optional<std::string> cursor;
    std::uint32_t limit;
    SourceError error;
  } refusals[] = {
      // The limit is checked before the cursor is looked at.
      {"x", 0, SourceError::config("page limit must be at least 1")},
      {"-5", 1, SourceError::malformed("cursor \"-5\" was not issued by local-md")},
      {"", 1, SourceError::malformed("cursor \"\" was not issued by local-md")},
      {"+", 1, SourceError::malformed("cursor \"+\" was not issued by local-md")},
      {"++1", 1, SourceError::malformed("cursor \"++1\" was not issued by local-md")},
      {" 5", 1, SourceError::malformed("cursor \" 5\" was not issued by local-md")},
      {"5x", 1, SourceError::malformed("cursor \"5x\" was not issued by local-md")},
      {"\"\n", 1, SourceError::malformed("cursor \"\\\"\\n\" was not issued by local-md")},
      {"18446744073709551616", 1,
       SourceError::malformed("cursor \"18446744073709551616\" was not issued by local-md")},
      {"4", 1, SourceError::malformed("cursor points past 3 results")},
      {"18446744073709551615", 1, SourceError::malformed("cursor points past 3 results")},
  };
  for (const auto& c : refusals) {
    // Every refusal runs against 3 rows, which is why cursor "4" is the first one past the end
    // while "3" would still be accepted.
    EXPECT_EQ(page_span(3, page_at(c.cursor, c.limit)).error(), c.error) << c.cursor.value_or("");
  }
}

TEST(LocalMdPredicates, LabelsFoldAsciiOnlyWhileTextFoldsUnicode) {
  const std::vector<api::Label> labels = {{"bug", "bug", std::nullopt},
                                          {"über", "über", std::nullopt}};
  EXPECT_TRUE(label_name_matches(labels, "BUG"));
  // Only B, E and R differ in case here and they are ASCII, so the names match. In the next check
  // the first letter differs too, and label matching does not fold it.
  EXPECT_TRUE(label_name_matches(labels, "üBER"));
  EXPECT_FALSE(label_name_matches(labels, "ÜBER"));
  // The whole name has to match; a label is not found by a longer or partial word.
  EXPECT_FALSE(label_name_matches(labels, "bugs"));
  EXPECT_TRUE(text_matches("Über alles", std::nullopt, {"über", api::TextFields::title}));

  // The three lists are separate conditions. One hit is enough for the first, so the unknown "x"
  // does no harm there; the second needs every name present; the third rejects on any hit.
  const api::LabelFilter filter{{"BUG", "x"}, {"bug"}, {"Feature"}};
  EXPECT_TRUE(label_filter_holds(filter, labels));
  EXPECT_FALSE(label_filter_holds({{}, {"bug", "x"}, {}}, labels));
  EXPECT_FALSE(label_filter_holds({{"x"}, {}, {}}, labels));
  // "ÜBER" does not hit the label "über", because labels fold ASCII only. It is "Bug" that makes
  // the filter reject.
  EXPECT_FALSE(label_filter_holds({{}, {}, {"ÜBER", "Bug"}}, labels));

  // Empty terms match every title but only a present content.
  EXPECT_TRUE(text_matches("T", std::nullopt, {"", api::TextFields::title}));
  // A missing content is not the same as an empty one: the empty term is found in "" but not in
  // nullopt.
  EXPECT_FALSE(text_matches("T", std::nullopt, {"", api::TextFields::content}));
  EXPECT_TRUE(text_matches("T", "", {"", api::TextFields::content}));
  EXPECT_TRUE(text_matches("T", "Body", {"BOD", api::TextFields::title_or_content}));
}

TEST(LocalMdQueries, TasksAreFilteredInListingOrderAndPaged) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // The number is padded to three digits so that name order equals numeric order; without it t10
  // would sort before t2 and the expected ids would be wrong.
  for (int i = 0; i < 450; ++i) {
    tree.write(fmt::format("tasks/t{:03}.md", i),
               fmt::format("---\nstatus: {}\nlabels: [{}]\n---\nBody {}\n",
                           i % 2 == 0 ? "done" : "todo", i % 3 == 0 ? "Bug" : "chore", i));
  }
  // Asks for 500 but gets the 200-row cap of the pager, and the cursor "200" continues from there.
  const auto first = source->query_tasks({}, page_at(std::nullopt, 500));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->items.size(), 200u);
  EXPECT_EQ(first->items.front().id, "t000");
  EXPECT_EQ(first->items.back().id, "t199");
  EXPECT_EQ(first->next, api::Cursor{"200"});
  const auto last = source->query_tasks({}, page_at("400", 500));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->items.size(), 50u);
  EXPECT_EQ(last->next, std::nullopt);

  api::TaskQuery query;
  query.statuses = {api::StatusCategory::done};
  query.labels.any_of = {"bug"};
  // The cursor counts filtered rows, not files. Row 2 of the matches is t012, and three rows from
  // there end at row 5, which becomes the next cursor.
  const auto filtered = source->query_tasks(query, page_at("2", 3));
  ASSERT_TRUE(filtered.has_value());
  // Every sixth task is done and labelled Bug: t000, t006, t012, t018, ...
  EXPECT_EQ(ids_of(*filtered), (std::vector<std::string>{"t012", "t018", "t024"}));
  EXPECT_EQ(filtered->next, api::Cursor{"5"});
  // Multiples of 6 from 0 to 444 make 75 matches, so 76 is past the end although the folder holds
  // 450 files.
  EXPECT_EQ(source->query_tasks(query, page_at("76", 3)).error(),
            SourceError::malformed("cursor points past 75 results"));
}

// What a listing's failure adds about the one file that ends it.
const std::string kFailsTheFolder =
    "; that one file fails the whole folder: none of its items is listed until the file is fixed "
    "or moved out of the folder, and --allow-partial leaves out every item of the folder, not "
    "this file alone";

TEST(LocalMdQueries, AFileThatDoesNotReadFailsTheQueryUnlessTheProjectFilterSkipsIt) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/a.md", "---\nproject: web\n---\n");
  tree.write("tasks/b.md", "no front matter\n");
  tree.write("tasks/c.md", "---\nproject: api\npriority: High\n---\n");
  tree.write("tasks/d.md", "---\nproject: web\n---\n");
  // Limit 0 is itself an error, so a malformed answer below proves that the files were read before
  // the page request was checked.
  const auto request = page_at(std::nullopt, 0);  // the file's fault comes first

  api::TaskQuery all;
  EXPECT_EQ(
      source->query_tasks(all, request).error(),
      SourceError::malformed((tree / "tasks/b.md").string() +
                             ": expected YAML front matter delimited by ---" + kFailsTheFolder));
  // Neither b.md nor c.md belongs to web: one has no front matter to name a project, the other
  // names api. Both are passed over before their faults can end the query.
  api::TaskQuery web;
  web.project = api::ProjectFilter::is("web");
  const auto listed = source->query_tasks(web, page_at(std::nullopt, 10));
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"a", "d"}));
  // A file whose project cannot be read might be an orphan, so b.md is not skipped here and its
  // fault ends the query.
  api::TaskQuery orphans;
  orphans.project = api::ProjectFilter::orphans();
  EXPECT_EQ(source->query_tasks(orphans, request).error().kind, api::SourceErrorKind::malformed);
  api::TaskQuery apis;
  apis.project = api::ProjectFilter::is("api");
  // b.md is skipped again, but c.md does belong to api, so its priority is read and "High" is
  // refused for its capital letter. The path at the front of the message depends on the temporary
  // folder; it is cut off by length before comparing.
  EXPECT_EQ(source->query_tasks(apis, request)
                .error()
                .message->substr((tree / "tasks/c.md").string().size()),
            ": `priority`: \"High\" is not a priority; a priority is one of none, urgent, high, "
            "medium or low; next: write one of none, urgent, high, medium or low, or remove the "
            "key for none" +
                kFailsTheFolder);
  // Every label read is over every kind, so it fails too.
  EXPECT_EQ(source->labels(page_at(std::nullopt, 10)).error().kind,
            api::SourceErrorKind::malformed);
}

TEST(LocalMdQueries, OfSeveralFaultyFilesTheFirstListedIsReported) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  for (int i = 0; i < 700; ++i) {
    // Files 90 and 91 are neighbours and 600 lies far behind, so a reader working further down the
    // list may well meet a fault before 90 is reached. Reporting whichever came first would then
    // give a different path.
    const bool faulty = i == 90 || i == 91 || i == 600;
    tree.write(fmt::format("tasks/t{:03}.md", i),
               faulty ? "no front matter\n" : "---\nstatus: todo\n---\n");
  }
  // Files are read on several threads: whichever fails first, the answer is
  // the first faulty file in listing order.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(
        source->query_tasks({}, page_at(std::nullopt, 10)).error(),
        SourceError::malformed((tree / "tasks/t090.md").string() +
                               ": expected YAML front matter delimited by ---" + kFailsTheFolder));
  }
}

TEST(LocalMdQueries, ProjectsAndDocumentsAreQueriedByTheirOwnFilters) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // No title key is given, so the title comes from the heading in the body; the title search and
  // get_project below both rely on this.
  tree.write("projects/web.md", "---\nstatus: in progress\nlabels: [Web]\n---\n# The web app\n");
  tree.write("projects/api.md", "---\nstatus: done\n---\nServes the web app.\n");
  tree.write("documents/intro.md", "---\nproject: web\n---\nWelcome\n");
  tree.write("documents/loose.md", "---\ntitle: Loose\n---\n");
  tree.write("documents/other.md", "no front matter, skipped for project web\n");

  api::ProjectQuery projects;
  // Both projects mention the web app, but api.md does so only in its body, so a search limited to
  // titles finds web alone.
  projects.text = api::TextQuery{"WEB APP", api::TextFields::title};
  EXPECT_EQ(ids_of(source->query_projects(projects, page_at(std::nullopt, 10)).value()),
            std::vector<std::string>{"web"});
  // The same query object is reused, so the search text still applies. With contents included both
  // projects match it, and the status is what leaves only api.
  projects.text->fields = api::TextFields::title_or_content;
  projects.statuses = {api::StatusCategory::done};
  EXPECT_EQ(ids_of(source->query_projects(projects, page_at(std::nullopt, 10)).value()),
            std::vector<std::string>{"api"});

  api::DocumentQuery documents;
  documents.project = api::ProjectFilter::is("web");
  EXPECT_EQ(ids_of(source->query_documents(documents, page_at(std::nullopt, 10)).value()),
            std::vector<std::string>{"intro"});
  // Without a project to narrow by, other.md can no longer be skipped and its missing front matter
  // fails the query.
  documents.project = api::ProjectFilter::any();
  EXPECT_EQ(source->query_documents(documents, page_at(std::nullopt, 10)).error().kind,
            api::SourceErrorKind::malformed);

  const auto web = source->get_project("web");
  // There are two layers: the outer one says whether the read worked, the inner one whether the
  // item exists. An unknown id is a success with nothing inside, while a file that exists but
  // cannot be read, such as other.md, is an error.
  ASSERT_TRUE(web.has_value() && web->has_value());
  EXPECT_EQ((*web)->title, "The web app");
  // The status keeps the text as written in the file next to the category it maps to.
  EXPECT_EQ((*web)->status, (api::Status{api::StatusCategory::in_progress, "in progress"}));
  EXPECT_EQ(source->get_project("nope").value(), std::nullopt);
  const auto intro = source->get_document("intro");
  ASSERT_TRUE(intro.has_value() && intro->has_value());
  EXPECT_EQ((*intro)->content, "Welcome");
  EXPECT_EQ(source->get_document("nope").value(), std::nullopt);
  EXPECT_EQ(source->get_document("other").error().kind, api::SourceErrorKind::malformed);
}

TEST(LocalMdQueries, CommentActivityNarrowsByEitherTime) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/old.md",
             "---\nstatus: todo\n---\nX\n\n" + comment_section("a", "2025-01-01T00:00:00Z"));
  tree.write("tasks/edited.md",
             "---\nstatus: todo\n---\nX\n\n" + comment_section("a", "2025-03-01T00:00:00Z"));
  tree.write("tasks/silent.md", "---\nstatus: todo\n---\nX\n");
  api::TaskQuery query;
  // Equal to the update time of the comment in edited.md, so the bound is inclusive. That comment
  // was created in January, so it is the update time that matches.
  query.commented_since = platform::parse_rfc3339("2025-03-01T00:00:00Z").value();
  EXPECT_EQ(ids_of(source->query_tasks(query, page_at(std::nullopt, 10)).value()),
            std::vector<std::string>{"edited"});
  query.commented_since = platform::parse_rfc3339("2024-12-31T00:00:00Z").value();
  // Both commented tasks match the earlier bound, in the order edited, old; cursor "1" steps over
  // edited. A task without comments, such as silent, does not match.
  EXPECT_EQ(ids_of(source->query_tasks(query, page_at("1", 10)).value()),
            std::vector<std::string>{"old"});
}

TEST(LocalMdQueries, LabelsAreKeptOncePerNameAndSortedById) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // A plain label gets its name in lower case as id, as Docs gets docs, while a mapping brings its
  // own id. Names that differ only in case are one label, and the task files win: Zeta and alpha
  // keep the spelling from the tasks, and bug keeps id B-1 and its color over the later BUG.
  tree.write("tasks/a.md", "---\nlabels: [Zeta, {id: B-1, name: bug, color: red}]\n---\n");
  tree.write("tasks/b.md", "---\nlabels: [BUG, alpha]\n---\n");
  tree.write("projects/p.md", "---\nlabels: [Alpha, {id: A-0, name: Ops}]\n---\n");
  tree.write("documents/d.md", "---\nlabels: [zeta, Docs]\n---\n");
  const auto page = source->labels(page_at(std::nullopt, 10));
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // Ids sort by character code, so capitals come before small letters: B-1 stands ahead of alpha.
  EXPECT_EQ(page->items, (std::vector<api::Label>{{"A-0", "Ops", std::nullopt},
                                                  {"B-1", "bug", "red"},
                                                  {"alpha", "alpha", std::nullopt},
                                                  {"docs", "Docs", std::nullopt},
                                                  {"zeta", "Zeta", std::nullopt}}));
  EXPECT_EQ(ids_of(source->labels(page_at("3", 1)).value()), std::vector<std::string>{"docs"});
}

TEST(LocalMdQueries, DependenciesAreReadFromEveryFileOfTheKind) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // The source is named md, so md:x points to its own x, just as a bare x does. Both edges count
  // for x, but each keeps the id as it was written. An edge without a kind is read as blocks.
  tree.write("tasks/a.md", "---\ndepends_on: [x, {id: 'md:x', kind: related}]\n---\n");
  tree.write("tasks/b.md", "---\ndepends_on: [{id: 'other:x'}, {id: x, item: project}]\n---\n");
  tree.write("projects/p.md", "---\ndepends_on: [x]\n---\n");
  const auto edges = [&](std::string_view id, api::Direction direction) {
    std::vector<std::string> out;
    const auto page =
        source->task_dependencies(std::string(id), direction, page_at(std::nullopt, 10));
    // This lambda returns a value, and ASSERT macros only work where the function returns void.
    // The check is therefore an EXPECT followed by an early return, which keeps a failed page from
    // being dereferenced.
    EXPECT_TRUE(page.has_value()) << page.error().display();
    if (!page) return out;
    for (const auto& edge : page->items) {
      out.push_back(edge.from.id() + ">" + edge.to.id() + ":" + std::string(api::word(edge.kind)));
    }
    return out;
  };
  // x has no file of its own; the edges naming it are still answered, and an
  // edge to another source's x is not one of them.
  EXPECT_EQ(edges("x", api::Direction::depended_on_by),
            (std::vector<std::string>{"a>x:blocks", "a>md:x:related", "b>x:blocks"}));
  // An id without a file gives an empty page here, not an error.
  EXPECT_EQ(edges("x", api::Direction::depends_on), std::vector<std::string>{});
  EXPECT_EQ(edges("b", api::Direction::depends_on),
            (std::vector<std::string>{"b>other:x:blocks", "b>x:blocks"}));
  const auto projects =
      source->project_dependencies("p", api::Direction::depends_on, page_at(std::nullopt, 10));
  ASSERT_TRUE(projects.has_value());
  ASSERT_EQ(projects->items.size(), 1u);
  // A bare id in a project file names a project, so the item kind follows the kind of the file
  // that holds the edge.
  EXPECT_EQ(projects->items[0].to, api::DependencyEndpoint::local("x", api::ItemKind::project));
}

TEST(LocalMdQueries, TaskDetailsAnswerEachIdWithItsComments) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/a.md",
             "---\ntitle: A\n---\nBody\n\n" + comment_section("c1", "2025-01-01T00:00:00Z"));
  tree.write("tasks/broken.md", "no front matter\n");
  // The second section loses its 13-character heading, which leaves two comments with the same id
  // under one heading.
  tree.write("tasks/twice.md", "---\nstatus: todo\n---\n" +
                                   comment_section("c", "2025-01-01T00:00:00Z") +
                                   comment_section("c", "2025-01-01T00:00:00Z").substr(13));
  // The answer has one slot per requested id, in the order asked, with the repeated "a" answered
  // twice. A missing or broken task fills its own slot and does not fail the call.
  const auto details =
      source->get_task_detail({"a", "missing", "broken", "twice", "a"}, page_at(std::nullopt, 10));
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 5u);
  const auto& a = (*details)[0];
  ASSERT_TRUE(a.task.has_value() && a.task->has_value());
  EXPECT_EQ((*a.task)->title, "A");
  EXPECT_EQ((*a.task)->content, "Body");
  // Three layers are checked before the page is dereferenced: comments were answered for this
  // slot, reading them worked, and there is a page.
  ASSERT_TRUE(a.comments.has_value() && a.comments->has_value() && a.comments->value().has_value());
  EXPECT_EQ(ids_of(***a.comments), std::vector<std::string>{"c1"});
  EXPECT_EQ((*details)[1].task.value(), std::nullopt);
  // With no task there is nothing to page, so the comments stay unset, not empty.
  EXPECT_FALSE((*details)[1].comments.has_value());
  EXPECT_EQ((*details)[2].task.error().kind, api::SourceErrorKind::malformed);
  // A comment failure stays in its slot; the task is still answered.
  const auto& twice = (*details)[3];
  ASSERT_TRUE(twice.task.has_value() && twice.task->has_value());
  ASSERT_TRUE(twice.comments.has_value());
  EXPECT_EQ(twice.comments->error().message->substr((tree / "tasks/twice.md").string().size()),
            ": two comments share the id c; next: give one of them an id of its own in its marker "
            "line, so an edit or a delete names one comment");
  EXPECT_EQ((*details)[4].task, a.task);

  // Passing no page request means comments are not asked for. A bad page request, as in the next
  // call, lands in the comments slot and leaves the call itself a success.
  const auto unasked = source->get_task_detail({"a"}, std::nullopt).value();
  EXPECT_FALSE(unasked.at(0).comments.has_value());
  const auto bad_page = source->get_task_detail({"a"}, page_at("x", 1)).value().at(0).comments;
  ASSERT_TRUE(bad_page.has_value());
  EXPECT_EQ(bad_page->error(), SourceError::malformed("cursor \"x\" was not issued by local-md"));

  // The task has one comment, so offset 1 equals the count and gives an empty page, by the pager's
  // rule.
  const auto comments = source->task_comments("a", page_at("1", 5));
  ASSERT_TRUE(comments.has_value() && comments->has_value());
  EXPECT_TRUE((*comments)->items.empty());
  EXPECT_EQ(source->task_comments("missing", page_at(std::nullopt, 5)).value(), std::nullopt);
  EXPECT_EQ(source->task_comments("twice", page_at(std::nullopt, 5)).error().kind,
            api::SourceErrorKind::malformed);
}

TEST(LocalMdQueries, StoredAnswersAreReadAfterTheItem) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md",
             "---\nstatus: todo\n---\nBody\n\n<!-- veltrax:template-answers\nn: 1\n-->\n");
  tree.write("projects/bad.md", "---\npriority: high\n---\n<!-- veltrax:template-answers\n-->\n");
  // The answers are parsed into typed values: n is the number 1, not the text "1".
  EXPECT_EQ(source->task_answers("t").value(), (nlohmann::json{{"n", 1}}));
  // A missing task is a success without answers, in line with the other reads by id.
  EXPECT_EQ(source->task_answers("missing").value(), std::nullopt);
  EXPECT_EQ(source->project_answers("bad").error().kind, api::SourceErrorKind::malformed);
}

}  // namespace
}  // namespace veltrax::local_md
