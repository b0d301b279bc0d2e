// The JSON and text forms of the single-item write reports, and the member
// order of the expected-write group they end with.
#include "veltrax/render/write_reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax/render/tests/render_fixtures.hpp"

namespace veltrax::cli::render::write_reports_test {

// Fills the result, the fallback and the spending, so a test can see which of them a given form
// writes. The `{}` used elsewhere is the opposite case, a group with nothing set.
core::ExpectedWrite full_write() {
  core::WritePart part;
  part.part = "comment";
  part.outcome = api::RequestOutcome{api::RequestOutcome::Landed{}};
  part.fields = nlohmann::json{{"body", "b"}};
  return {core::WriteResult{"v3", {part}}, core::WriteFallback{"the cache held no copy"},
          core::Spent{1, {{"graphql", "points", 2, true}}}};
}

// The body ends in a line feed, so the text forms below add none of their own after it.
api::Comment plain_comment() {
  api::Comment comment;
  comment.id = "C-1";
  comment.body = "hello\n";
  return comment;
}

TEST(WriteReportJson, CommentWrittenAlwaysWritesItsNullableMembersAndEndsWithTheGroup) {
  // With an empty group, `result`, `fallback` and `spent` are left out, and so is `origin`,
  // whereas the unset author, times and url appear as `null`.
  EXPECT_EQ(render_report_json(core::CommentWritten{plain_comment(), {}}),
            "{\n  \"id\": \"C-1\",\n  \"author\": null,\n  \"created_at\": null,\n"
            "  \"updated_at\": null,\n  \"body\": \"hello\\n\",\n  \"url\": null\n}");

  auto copied = plain_comment();
  copied.origin = api::CommentOrigin{.task = "other:T-9", .id = "c7"};
  // Parsing into `ordered_json` keeps the members in the order they were written. Plain
  // `nlohmann::json` sorts keys, which would make the order check below meaningless.
  const auto document =
      nlohmann::ordered_json::parse(render_report_json(core::CommentWritten{copied, full_write()}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "author", "created_at", "updated_at", "body",
                                            "url", "origin", "result", "fallback", "spent"}));
  EXPECT_EQ(
      document["result"].dump(),
      R"({"version":"v3","parts":[{"part":"comment","outcome":"landed","fields":{"body":"b"}}]})");
  EXPECT_EQ(document["fallback"].dump(), R"({"read":true,"reason":"the cache held no copy"})");
}

TEST(WriteReportJson, EachReportWritesItsMembersInOrder) {
  // The value is given with `b` before `a` but is expected with `a` first, because
  // `nlohmann::json` holds object keys sorted. The report's own members keep their fixed order.
  core::MetadataSet metadata{{"w", "P-1"},
                             "team.k",
                             nlohmann::json::parse(R"({"b":1,"a":[true]})"),
                             api::Location::path("projects/p1.md"),
                             {}};
  // This list says where it was served from and so gains a `cache` member; the default-built list
  // in the cases below has none.
  core::CommentList list{{plain_comment()}, core::CacheUse::from_remote("no token")};
  // The last case sets the fallback alone, which shows that each member of the group is left out
  // by itself and not with the others.
  const std::pair<std::string, std::string> cases[] = {
      {render_report_json(core::TaskPrioritySet{{"w", "T-1"}, api::Priority::high, {}}),
       "{\n  \"id\": \"w:T-1\",\n  \"priority\": \"high\"\n}"},
      {render_report_json(core::TaskContentSet{{"w", "T-1"}, {}}), "{\n  \"id\": \"w:T-1\"\n}"},
      {render_report_json(core::DeletedComment{"C-1", {}}), "{\n  \"deleted\": \"C-1\"\n}"},
      {render_report_json(metadata),
       "{\n  \"id\": \"w:P-1\",\n  \"key\": \"team.k\",\n  \"value\": {\n    \"a\": [\n"
       "      true\n    ],\n    \"b\": 1\n  },\n  \"location\": {\n    \"path\": "
       "\"projects/p1.md\"\n  }\n}"},
      {render_report_json(core::CommentList{}), "{\n  \"comments\": []\n}"},
      {platform::to_compact(list),
       R"({"comments":[{"id":"C-1","author":null,"created_at":null,"updated_at":null,"body":"hello\n","url":null}],"cache":{"served":"remote","bypassed":"no token"}})"},
      {platform::to_compact(
           core::DeletedComment{"C-1", {std::nullopt, core::WriteFallback{"r"}, std::nullopt}}),
       R"({"deleted":"C-1","fallback":{"read":true,"reason":"r"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(WriteReportText, RowsAndTheFallbackLineOfACommentWrite) {
  const auto style = TextStyle::plain();
  // The group is full here, yet the expected metadata text shows nothing of it. The same holds for
  // the priority and content texts; the comment write and the deletion add a `read first:` line
  // from the fallback.
  core::MetadataSet metadata{{"w", "T-1"},
                             "team.k",
                             nlohmann::json::parse(R"({"b":"x","a":1})"),
                             std::nullopt,
                             full_write()};
  const std::pair<std::string, std::string> cases[] = {
      {render_metadata_set_text(metadata, style),
       "id:     w:T-1\nkey:    team.k\nvalue:  {\"a\":1,\"b\":\"x\"}\n"},
      {[&] {
         // The elements of a braced list are evaluated from left to right, so the case above is
         // rendered before the location is set. Moving this case up would put a location row into
         // both. The new `location:` label also widens the first column, from two spaces after
         // `value:` to five.
         metadata.location = api::Location::url("https://x/1");
         return render_metadata_set_text(metadata, style);
       }(),
       "id:        w:T-1\nkey:       team.k\nvalue:     {\"a\":1,\"b\":\"x\"}\n"
       "location:  url https://x/1\n"},
      {render_priority_set_text({{"w", "T-1"}, api::Priority::none, full_write()}, style),
       "id:        w:T-1\npriority:  none\n"},
      {render_content_set_text({{"w", "T-1"}, full_write()}, style), "id:  w:T-1\n"},
      {render_comment_written_text({plain_comment(), {}}, style), "comment:  C-1\n\nhello\n"},
      {render_comment_written_text({plain_comment(), full_write()}, style),
       "comment:  C-1\n\nhello\nread first: the cache held no copy\n"},
      {render_comment_deletion_text({"C-1", {}}, style), "deleted comment C-1\n"},
      {render_comment_deletion_text({"C-1", full_write()}, style),
       "deleted comment C-1\nread first: the cache held no copy\n"},
  };
  // The cases hold finished strings, so a mismatch prints both texts in full.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(WriteReportPrint, PrintsOneDocumentInTheConfiguredForm) {
  Capture text;
  ASSERT_TRUE(
      print_comment_list(text.console(), OutputFormat::Text, core::CommentList{}, "the comments"));
  // `no comments` already ends in a line feed as a rendered text, and printing adds another. The
  // JSON form has none of its own, so it ends in exactly one below.
  EXPECT_EQ(text.out(), "no comments\n\n");
  Capture json;
  ASSERT_TRUE(print_priority_report(json.console(), OutputFormat::Json,
                                    {{"w", "T-1"}, api::Priority::low, {}}, "the priority"));
  EXPECT_EQ(json.out(), "{\n  \"id\": \"w:T-1\",\n  \"priority\": \"low\"\n}\n");
  EXPECT_EQ(json.err(), "");
}

}  // namespace veltrax::cli::render::write_reports_test
