/*
 * Pins the exact output of the text building blocks and of the task, project, document, comment
 * and route texts made with them. The first tests cover table layout and escaping, which the item
 * texts rely on. The later ones build an item in memory, render it and compare the whole string,
 * so a changed space, blank line or field order fails. Most use the plain style, which leaves
 * source text as it is.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax/render/item_text.hpp"
#include "veltrax/render/route.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {
namespace {

const TextStyle kPlainText = TextStyle::plain();

TEST(RenderTable, LaysOutColumns) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string expected;
  };
  // Padding is the column width less the cell's own characters, plus two. In the `é` case the
  // column is 2 wide because of `ab`, so `é` gets 1 + 2 = 3 spaces; counting its two bytes would
  // give 2.
  const std::vector<Case> cases = {
      {"no rows", {}, ""},
      {"row without cells", {{}}, "\n"},
      {"labels pad to the widest", {{"id:", "a"}, {"status:", "b"}}, "id:      a\nstatus:  b\n"},
      {"last cell counts toward the width",
       {{"a", "b"}, {"longer", "c", "d"}},
       "a       b\nlonger  c  d\n"},
      {"width counts characters, not bytes", {{"é", "x"}, {"ab", "y"}}, "é   x\nab  y\n"},
      {"a short row ends after its last cell",
       {{"a", "bbbb", "c"}, {"a", "b"}},
       "a  bbbb  c\na  b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_table(c.rows), c.expected) << c.name;
}

TEST(TerminalEscape, EscapesControlsButKeepsLineFeedAndTab) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain é text", "plain é text"},
      {"a\x1b[31mred", "a\\u{1b}[31mred"},
      {"line\nand\ttab", "line\nand\ttab"},
      {"cr\rnul" + std::string(1, '\0'), "cr\\rnul\\0"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x9b", "c1\\u{9b}"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_terminal_controls(c.in), c.expected) << c.in;
    // The terminal style must agree with the free function, and the plain style must hand back the
    // input unchanged, controls included.
    EXPECT_EQ(TextStyle::terminal().show(c.in), c.expected);
    EXPECT_EQ(TextStyle::plain().show(c.in), c.in);
  }
}

TEST(TerminalEscape, BidiControlsEverywhereAndLineFeedsInCells) {
  struct Case {
    std::string in;
    std::string shown;  // by `show`
    std::string cell;   // by `cell`
  };
  const std::vector<Case> cases = {
      {"a\u202ab\u202ec", "a\\u{202a}b\\u{202e}c", "a\\u{202a}b\\u{202e}c"},
      {"\u2066x\u2069", "\\u{2066}x\\u{2069}", "\\u{2066}x\\u{2069}"},
      // Neighbours of the ranges are text.
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
      {"row\nw:9  done  forged", "row\nw:9  done  forged", "row\\nw:9  done  forged"},
      {"cr\rlf\n\ttab", "cr\\rlf\n\ttab", "cr\\rlf\\n\ttab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextStyle::terminal().show(c.in), c.shown) << c.in;
    EXPECT_EQ(TextStyle::terminal().cell(c.in), c.cell) << c.in;
    EXPECT_EQ(TextStyle::plain().cell(c.in), c.in);
  }
}

TEST(TerminalEscape, AppliesBeforeWidthsAreMeasured) {
  api::Task task;
  task.title = "x\x1b";
  task.status = {api::StatusCategory::todo, "Todo"};
  const std::string text =
      render_task_text("w:1", task, std::nullopt, std::nullopt, TextStyle::terminal());
  EXPECT_EQ(text,
            "id:       w:1\n"
            "title:    x\\u{1b}\n"
            "status:   todo (Todo)\n"
            "project:  none\n");
}

TEST(ContractEnumWord, IsTheJsonWord) {
  // The expected words come from the JSON form, not from the enumerator names: `in_progress` has a
  // hyphen and `webp` becomes a full media type.
  EXPECT_EQ(contract_enum_word(api::StatusCategory::in_progress), "in-progress");
  EXPECT_EQ(contract_enum_word(api::Priority::urgent), "urgent");
  EXPECT_EQ(contract_enum_word(api::AssetContentType::webp), "image/webp");
}

// The name must be a valid asset name, since the validation result is dereferenced unchecked.
// Without a path the asset is listed as `(hosted)`.
api::Asset asset(std::string name, std::optional<std::string> path) {
  return {*api::validate_asset_name(std::move(name)), std::string(64, 'a'),
          api::AssetContentType::png, std::move(path)};
}

TEST(TaskText, FullTask) {
  api::Task task;
  task.id = "ENG-1";
  task.key = "ENG-1";
  task.title = "Ship it";
  // The white space around the body must go: the output has one blank line, `Body text.` and one
  // line feed.
  task.content = "\n  Body text.\n\n";
  task.status = {api::StatusCategory::in_progress, "Doing"};
  task.priority = api::Priority::high;
  // The bare project id is shown as `work:P1`, with the source name taken from the `work:ENG-1`
  // reference passed to the renderer.
  task.project = "P1";
  // References are printed as they were written, so `ENG-2` gains no source prefix and `other:9`
  // keeps its own.
  task.delivers = {*api::parse_task_ref("ENG-2"), *api::parse_task_ref("other:9")};
  task.delivered_by = {*api::parse_task_ref("ENG-0")};
  task.labels = {{"l1", "bug", std::nullopt}, {"l2", "ui", std::nullopt}};
  task.url = "https://example.com/1";
  task.location = api::Location::path("/tmp/t.md");

  api::Comment comment;
  comment.id = "c1";
  comment.author = "ann";
  comment.created_at = *platform::parse_rfc3339("2026-01-02T03:04:05Z");
  comment.body = "hello";
  // A comment with nothing but an id still gets the blank line after its fields and an empty body
  // line, which is why the expected text ends in two bare line feeds.
  api::Comment bare;
  bare.id = "c2";

  const std::string text = render_task_text(
      "work:ENG-1", task, std::vector{comment, bare},
      std::vector{asset("a.png", "/p/a.png"), asset("hosted.png", std::nullopt)}, kPlainText);
  // `delivered by:` is the longest label at 13 characters, so field values start after 15. Asset
  // rows are a table of their own, indented by two spaces: `a.png` is padded to the 10 characters
  // of `hosted.png` plus two.
  EXPECT_EQ(text,
            "id:            work:ENG-1\n"
            "key:           ENG-1\n"
            "title:         Ship it\n"
            "status:        in-progress (Doing)\n"
            "priority:      high\n"
            "project:       work:P1\n"
            "delivers:      ENG-2, other:9\n"
            "delivered by:  ENG-0\n"
            "labels:        bug, ui\n"
            "url:           https://example.com/1\n"
            "location:      path /tmp/t.md\n"
            "\n"
            "Body text.\n"
            "\n"
            "assets: 2\n"
            "  a.png       image/png  " +
                std::string(64, 'a') +
                "  /p/a.png\n"
                "  hosted.png  image/png  " +
                std::string(64, 'a') +
                "  (hosted)\n"
                "\n"
                "comments: 2\n"
                "\n"
                "comment:  c1\n"
                "author:   ann\n"
                "created:  2026-01-02T03:04:05Z\n"
                "\n"
                "hello\n"
                "\n"
                "comment:  c2\n"
                "\n"
                "\n");
}

TEST(TaskText, SparseTaskAndCommentListStates) {
  api::Task task;
  task.title = "t";
  // Content of nothing but white space counts as no content, so not even the blank line before a
  // body is written.
  task.content = "  \n\t ";
  task.status = {api::StatusCategory::todo, "Todo"};
  const std::string base =
      "id:       w:1\n"
      "title:    t\n"
      "status:   todo (Todo)\n"
      "project:  none\n";
  // An empty asset list leaves no trace. Comments differ: a missing list is silent, while an empty
  // one below gives `comments: none`, so a reader can tell "not asked for" from "there are none".
  EXPECT_EQ(render_task_text("w:1", task, std::nullopt, std::vector<api::Asset>{}, kPlainText),
            base);
  EXPECT_EQ(render_task_text("w:1", task, std::vector<api::Comment>{}, std::nullopt, kPlainText),
            base + "\ncomments: none\n");
}

TEST(ProjectText, MembersAndMemberOf) {
  struct Case {
    const char* name;
    nlohmann::json members;
    std::string members_line;
  };
  // Metadata may hold any JSON, so entries that are not strings are skipped, and the line is
  // dropped when none remain. A bare string is not taken as a list of one.
  const std::vector<Case> cases = {
      {"strings among others", nlohmann::json::array({3, "b:P2", nullptr}), "members:    b:P2\n"},
      {"no strings", nlohmann::json::array({1, 2}), ""},
      {"not an array", "b:P2", ""},
  };
  for (const auto& c : cases) {
    api::Project project;
    project.title = "Home";
    project.status = {api::StatusCategory::backlog, "Later"};
    project.metadata["veltrax.members"] = c.members;
    project.metadata["veltrax.member_of"] = "c:P0";
    project.content = "About.";
    // `member of:` is the longest label in each case, so the other rows keep their padding whether
    // or not the members line is there.
    EXPECT_EQ(render_project_text("a:P1", project, std::nullopt, kPlainText),
              "id:         a:P1\n"
              "title:      Home\n"
              "status:     backlog (Later)\n" +
                  c.members_line +
                  "member of:  c:P0\n"
                  "\n"
                  "About.\n")
        << c.name;
  }
}

TEST(DocumentText, ProjectLocationAndAssets) {
  api::Document document;
  document.title = "Notes";
  document.project = "P1";
  document.location = api::Location::url("https://x/d");
  EXPECT_EQ(
      render_document_text("d:D1", document, std::vector{asset("i.png", std::nullopt)}, kPlainText),
      "id:        d:D1\n"
      "title:     Notes\n"
      "project:   d:P1\n"
      "location:  url https://x/d\n"
      "\n"
      "assets: 1\n"
      "  i.png  image/png  " +
          std::string(64, 'a') + "  (hosted)\n");
  // Without a location its row disappears, but a missing project is still written as `none`.
  // `project:` is now the longest label, so values start one column further left.
  document.project.reset();
  document.location.reset();
  EXPECT_EQ(render_document_text("d:D1", document, std::nullopt, kPlainText),
            "id:       d:D1\n"
            "title:    Notes\n"
            "project:  none\n");
}

TEST(CommentText, BodyEndingsAndList) {
  api::Comment comment;
  comment.id = "c1";
  comment.updated_at = *platform::parse_rfc3339("2026-01-02T03:04:05Z");
  comment.url = "https://x/c1";
  // The body already ends in a line feed and must not get a second one.
  comment.body = "ends\n";
  const std::string block =
      "comment:  c1\n"
      "updated:  2026-01-02T03:04:05Z\n"
      "url:      https://x/c1\n"
      "\n"
      "ends\n";
  EXPECT_EQ(render_comment_text(comment, kPlainText), block);
  EXPECT_EQ(render_comment_list_text({}, kPlainText), "no comments\n");
  // Blocks in a list are separated by one blank line, with none after the last.
  EXPECT_EQ(render_comment_list_text({comment, comment}, kPlainText), block + "\n" + block);
}

TEST(RouteText, RowsAndJson) {
  const core::config::SourceRoute routed{"work", {"public-mirror", 2}};
  // A placement without a route number reads `none` in the text form and `null` in JSON, where the
  // member is kept rather than left out.
  const core::config::SourceRoute stays{"work", {"work", std::nullopt}};
  EXPECT_EQ(render_route_text(routed, kPlainText),
            "source:       work\n"
            "destination:  public-mirror\n"
            "route:        2\n");
  EXPECT_EQ(render_route_text(stays, kPlainText),
            "source:       work\n"
            "destination:  work\n"
            "route:        none\n");
  EXPECT_EQ(platform::to_indented(stays),
            "{\n  \"source\": \"work\",\n  \"destination\": \"work\",\n  \"route\": null\n}");
  // Written by itself, the placement holds two members; the source belongs to the enclosing route,
  // which sets them beside its own in one flat object.
  EXPECT_EQ(platform::to_compact(routed.placement), R"({"destination":"public-mirror","route":2})");
}

}  // namespace
}  // namespace veltrax::cli::render
