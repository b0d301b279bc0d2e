/*
 * Fixes the text forms that callers of the engine see: how a qualified id is read and written, and
 * how result records turn into JSON. Ids are parsed and, when valid, written back to the same
 * text, while bad ones must give a config error with a set message. The JSON tests compare whole
 * compact strings, so a renamed, added or reordered member fails them.
 */
#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {
namespace {

TEST(GlobalIdTest, ReadsTheSourceAndEverythingAfterTheFirstColon) {
  struct Case {
    std::string text;
    std::string source;
    std::string native;
  };
  // The split is at the first colon only, so a native id may hold colons itself: "work:a:b" gives
  // the source "work" and the native id "a:b". Writing the id back must restore the input exactly.
  for (const auto& c : std::vector<Case>{
           {"work:ENG-1", "work", "ENG-1"},
           {"work:a:b", "work", "a:b"},
           {"a-1:x", "a-1", "x"},
       }) {
    auto id = GlobalId::from_str(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->source, c.source);
    EXPECT_EQ(id->native, c.native);
    EXPECT_EQ(id->to_string(), c.text);
  }
}

TEST(GlobalIdTest, RefusesWithConfigErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases follow the order of the checks: first that there is a colon, then that something
  // follows it. The quote in the last input shows that the offending text is escaped inside the
  // message.
  for (const auto& c : std::vector<Case>{
           {"ENG-1",
            "\"ENG-1\" is not a qualified id; write it as <source>:<id>, for example work:ENG-1"},
           {"work:", "\"work:\" names a source but no id; write it as <source>:<id>"},
           // The missing id is reported before the bad source part.
           {"Work:", "\"Work:\" names a source but no id; write it as <source>:<id>"},
           {"say \"x",
            "\"say \\\"x\" is not a qualified id; write it as <source>:<id>, for "
            "example work:ENG-1"},
       }) {
    auto id = GlobalId::from_str(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().kind, api::SourceErrorKind::config);
    EXPECT_EQ(id.error().message, c.message);
  }
  // Here both parts are separated properly, so the source name itself is what fails: it is empty,
  // has a capital, or starts with a dash.
  for (const std::string text : {":x", "Work:ENG-1", "-a:1"}) {
    auto id = GlobalId::from_str(text);
    ASSERT_FALSE(id) << text;
    // The parser must pass on the very error that creating a source name from the part before the
    // colon gives, so that both places state the same rule.
    EXPECT_EQ(id.error(), api::SourceName::create(text.substr(0, text.find(':'))).error());
    EXPECT_NE(id.error().message->find("^[a-z0-9][a-z0-9-]*$"), std::string::npos);
  }
}

TEST(ResultJsonTest, SourceFailureDerivesItsClass) {
  struct Case {
    api::SourceError error;
    std::string json;
  };
  // The class is not passed in but follows from the kind of error: unavailable and rate-limited
  // are transient, malformed is refused. The rate limit has no message, and that member is left
  // out rather than written as null.
  for (const auto& c : std::vector<Case>{
           {api::SourceError::unavailable("down"),
            R"({"source":"work","error":{"kind":"unavailable","message":"down"},)"
            R"("class":"transient"})"},
           {api::SourceError::rate_limited(30),
            R"({"source":"work","error":{"kind":"rate-limited","retry_after_seconds":30},)"
            R"("class":"transient"})"},
           {api::SourceError::malformed("odd"),
            R"({"source":"work","error":{"kind":"malformed","message":"odd"},)"
            R"("class":"refused"})"},
       }) {
    EXPECT_EQ(platform::to_compact(SourceFailure{"work", c.error}), c.json);
  }
}

TEST(ResultJsonTest, RecordsKeepTheirMemberOrder) {
  api::Task task;
  task.id = "a:b";
  task.title = "T";
  const Qualified<api::Task> qualified{GlobalId{"work", "a:b"}, task};
  // The task is rendered on its own and spliced into the expected text. This ties the test to the
  // wrapper around the item and not to the members of a task.
  const std::string item = platform::to_compact(task);
  EXPECT_EQ(platform::to_compact(qualified), R"({"id":"work:a:b","item":)" + item + "}");
  // A search hit can be of more than one kind, so it adds a kind before the members that the
  // qualified item already has.
  EXPECT_EQ(platform::to_compact(SearchHit{qualified}),
            R"({"kind":"task","id":"work:a:b","item":)" + item + "}");

  // The kind of each end says what the id names, while the outer kind is that of the dependency
  // between them.
  const QualifiedEdge edge{{GlobalId{"work", "1"}, api::ItemKind::task},
                           {GlobalId{"other", "P"}, api::ItemKind::project},
                           api::DependencyKind::related};
  EXPECT_EQ(platform::to_compact(edge),
            R"({"from":{"id":"work:1","kind":"task"},"to":{"id":"other:P","kind":"project"},)"
            R"("kind":"related"})");

  // A source that could not be set up is still listed, with its state and the error in place of
  // working details.
  const SourceListing broken{"b", "linear",
                             SourceListing::Unavailable{api::SourceError::auth("no")}};
  EXPECT_EQ(platform::to_compact(broken), R"({"source":"b","kind":"linear","state":"unavailable",)"
                                          R"("error":{"kind":"auth","message":"no"}})");

  QueryResponse<Qualified<api::Task>> response;
  // The positional values are source, kind, pushed down, applied locally, emulated, unavailable
  // and pages fetched, as the expected text shows. Swapping two of the predicate lists would still
  // compile.
  response.plan.per_source.push_back(
      {"work", "in-memory", {Predicate::label}, {Predicate::commented_since}, {}, {}, 2});
  EXPECT_EQ(platform::to_compact(response),
            R"({"items":[],"next":null,"plan":{"per_source":[{"source":"work","kind":"in-memory",)"
            R"("pushed_down":["label"],"applied_locally":["commented-since"],"emulated":[],)"
            R"("unavailable":[],"pages_fetched":2}]},"errors":[]})");
  // A token is written as a plain string, not as an object around its text. Without one, next
  // appears as null, as in the full text above.
  response.next = PageToken{"7b7d"};
  EXPECT_NE(platform::to_compact(response).find(R"("next":"7b7d")"), std::string::npos);
}

}  // namespace
}  // namespace veltrax::core
