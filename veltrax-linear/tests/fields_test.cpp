/*
 * Pins the small readers that take fields out of Linear's JSON and the exact error texts they
 * give. The readers return a `SourceResult`, so a success is dereferenced, while a failure goes
 * through `fields_error_of` for its message. A recurring rule is that a null field and a missing
 * one are different things: null can be a valid "nothing", but a missing field is an error. The
 * later tests cover mutation answers, the description filter, local text matching and reference
 * lists.
 */
#include "veltrax-linear/fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using nlohmann::json;

template <class T>
std::string fields_error_of(const SourceResult<T>& result) {
  // A success yields a marker instead of an empty string, so it cannot be confused with an error
  // that has no message.
  return result ? std::string("(no error)") : result.error().message.value_or("");
}

TEST(LinearFields, ReadsStringsAndIds) {
  const json node{{"id", ""}, {"url", nullptr}, {"five", 5}, {"text", "x"}};
  // An empty string is a valid string but not a valid backend id, so the same field passes one
  // reader and fails the other.
  EXPECT_EQ(*required_string(node, "id"), "");
  EXPECT_EQ(fields_error_of(required_backend_id(node, "id")), "field id is an empty backend id");
  // A value of the wrong type is reported by `required_string` as missing, whereas
  // `optional_string` below names the type as the fault.
  EXPECT_EQ(fields_error_of(required_string(node, "five")), "missing string field five");
  // Null means no value, while a node without the key at all is an error.
  EXPECT_EQ(*optional_string(node, "url"), std::nullopt);
  EXPECT_EQ(*optional_string(node, "text"), "x");
  EXPECT_EQ(fields_error_of(optional_string(json::object(), "url")), "missing field url");
  EXPECT_EQ(fields_error_of(optional_string(node, "five")), "field five is not a string");
}

TEST(LinearFields, ReadsTimestampsAndProjects) {
  const json node{{"createdAt", "2026-01-02T03:04:05+01:00"},
                  {"updatedAt", "2026-01-02T03:04:05"},
                  {"project", nullptr}};
  // Two dereferences: the first opens the result, the second the optional time. The +01:00 offset
  // is taken off, so 03:04:05 becomes 02:04:05Z.
  EXPECT_EQ(platform::format_rfc3339(**timestamp_field(node, "createdAt")), "2026-01-02T02:04:05Z");
  EXPECT_TRUE(
      fields_error_of(timestamp_field(node, "updatedAt")).starts_with("invalid updatedAt: "));
  // A null project means the item has none. A missing key is an error, and a project that is not
  // an object fails on its id.
  EXPECT_EQ(*project_ref(node), std::nullopt);
  EXPECT_EQ(*project_ref(json{{"project", {{"id", "p"}}}}), "p");
  EXPECT_EQ(fields_error_of(project_ref(json::object())), "missing project field");
  EXPECT_EQ(fields_error_of(project_ref(json{{"project", 3}})), "missing string field id");
}

TEST(LinearFields, ReadsPriorities) {
  const std::string long_text =
      ", which is none of Linear's priorities 0 (none), 1 (urgent), 2 (high), 3 (normal) and 4 "
      "(low)";
  EXPECT_EQ(*read_priority(json{{"priority", 0}}), api::Priority::none);
  // A whole number written as 3.0 is accepted, but 2.5 below is not. What Linear calls normal is
  // `medium` here.
  EXPECT_EQ(*read_priority(json{{"priority", 3.0}}), api::Priority::medium);
  EXPECT_EQ(*read_priority(json{{"priority", 4}}), api::Priority::low);
  EXPECT_EQ(fields_error_of(read_priority(json::object())), "missing number field priority");
  // Null gets the long message, not the one for a missing field. The value is shown as JSON, so
  // the text "1" keeps its quotes.
  EXPECT_EQ(fields_error_of(read_priority(json{{"priority", nullptr}})),
            "field priority is null" + long_text);
  EXPECT_EQ(fields_error_of(read_priority(json{{"priority", 2.5}})),
            "field priority is 2.5" + long_text);
  EXPECT_EQ(fields_error_of(read_priority(json{{"priority", "1"}})),
            "field priority is \"1\"" + long_text);
  EXPECT_EQ(fields_error_of(read_priority(json{{"priority", 5}})),
            "field priority is 5" + long_text);
}

TEST(LinearFields, ReadsPageInfo) {
  // On the last page `endCursor` is not needed; once `hasNextPage` is true, its absence is an
  // error, because the next page could not be asked for.
  EXPECT_EQ(*read_next_cursor(json{{"pageInfo", {{"hasNextPage", false}}}}), std::nullopt);
  EXPECT_EQ(*read_next_cursor(json{{"pageInfo", {{"hasNextPage", true}, {"endCursor", "c"}}}}),
            "c");
  EXPECT_EQ(fields_error_of(read_next_cursor(json::object())), "missing pageInfo");
  EXPECT_EQ(fields_error_of(read_next_cursor(json{{"pageInfo", json::object()}})),
            "missing boolean pageInfo.hasNextPage");
  EXPECT_EQ(fields_error_of(read_next_cursor(json{{"pageInfo", {{"hasNextPage", true}}}})),
            "missing string field endCursor");
}

TEST(LinearFields, ChecksMutationAnswers) {
  const json ok{{"issueCreate", {{"success", true}, {"issue", {{"id", "i"}}}}}};
  ASSERT_TRUE(check_mutation_success(ok, MutationName::issue_create).has_value());
  // The answer is looked up under the name of the mutation asked about, so an `issueCreate` answer
  // does not pass for an update.
  EXPECT_EQ(fields_error_of(check_mutation_success(ok, MutationName::issue_update)),
            "missing issueUpdate");
  // The text "true" does not count as success; only a JSON boolean does.
  EXPECT_EQ(fields_error_of(check_mutation_success(json{{"issueCreate", {{"success", "true"}}}},
                                                   MutationName::issue_create)),
            "missing boolean issueCreate.success");
  const auto refused = check_mutation_success(json{{"commentDelete", {{"success", false}}}},
                                              MutationName::comment_delete);
  ASSERT_FALSE(refused.has_value());
  // An answer that says `success: false` is well formed, so it becomes a refusal by the service
  // and not a complaint about a missing field.
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(refused.error().message, "Linear reported commentDelete was unsuccessful");
  // The id in the answer must equal the one written to, or the result of one item could be taken
  // for another's.
  EXPECT_EQ(
      fields_error_of(check_mutation_item(json{{"id", "b"}}, "a", MutationName::project_update)),
      "projectUpdate for a answered with the item b");
  EXPECT_EQ(fields_error_of(check_issue_answer(json{{"id", "b"}}, "a")),
            "issueUpdate for a answered with the issue b");
  // When no relations were asked for, the result is a null pointer and the node is not faulted for
  // lacking them.
  EXPECT_EQ(*asked_relations(false, json::object()), nullptr);
  EXPECT_EQ(fields_error_of(asked_relations(true, json{{"relations", nullptr}})),
            "a rewrite answered without the relations it was asked for");
  const json one_side{{"relations", json::object()}};
  // The pointer is to the node passed in, not a copy, so that node must outlive it.
  EXPECT_EQ(*asked_relations(true, one_side), &one_side);
  // With the third argument true, `relations` alone is no longer enough.
  EXPECT_EQ(fields_error_of(asked_relations(true, one_side, true)),
            "a rewrite answered without the relations it was asked for");
}

TEST(LinearFields, BuildsTheDescriptionFilterOnlyForPlainText) {
  // The value is searched for with its JSON quotes around it, so "src:id-1" does not match inside
  // a longer value.
  EXPECT_EQ(description_contains_filter(""), (json{{"description", {{"contains", "\"\""}}}}));
  EXPECT_EQ(description_contains_filter("src:id-1"),
            (json{{"description", {{"contains", "\"src:id-1\""}}}}));
  // A slash, a non-ASCII letter, a quote, a tab or a backtick gives no filter at all.
  for (const std::string text : {"a/b", "caf\xc3\xa9", "a\"b", "a\tb", "a`b"}) {
    EXPECT_EQ(description_contains_filter(text), std::nullopt) << text;
  }
}

TEST(LinearFields, MatchesTextQueries) {
  const api::TextQuery in_content{"", api::TextFields::content};
  // An empty query matches empty content but not absent content.
  EXPECT_FALSE(matches_text_query("Title", std::nullopt, in_content));
  EXPECT_TRUE(matches_text_query("Title", "", in_content));
  // Case is ignored beyond ASCII as well: "été" finds "ÉTÉ".
  EXPECT_TRUE(matches_text_query("ÉTÉ plan", std::nullopt, {"été", api::TextFields::title}));
  EXPECT_TRUE(matches_text_query("x", "Body WORD", {"word", api::TextFields::title_or_content}));
}

TEST(LinearFields, PutsReferenceLists) {
  api::Metadata metadata{{"veltrax.delivers", json::array({"old"})}};
  // The new list replaces the old one; nothing is appended to "old".
  put_ref_list(metadata, "veltrax.delivers", {"a", "b"});
  EXPECT_EQ(metadata["veltrax.delivers"], json::array({"a", "b"}));
  // An empty list removes the key instead of storing an empty array.
  put_ref_list(metadata, "veltrax.delivers", {});
  EXPECT_FALSE(metadata.contains("veltrax.delivers"));
  EXPECT_EQ(status_category_word(api::StatusCategory::in_progress), "in-progress");
}

}  // namespace
}  // namespace veltrax::linear
