/*
 * Tests the fake Linear server itself, by sending it requests through a real `LinearSource`. A
 * test scripts answers per document, sends requests, then reads what the fake recorded in memory
 * and in its log. Requests the fake cannot answer are kept and reported as test failures when it
 * stops.
 */
#include "tests/support/fake_linear.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::LinearDoc;

// Without a team, so that the fake sees the requests sent here alone, with
// no team lookup before them.
std::unique_ptr<LinearSource> fake_check_source(const FakeLinear& fake, std::string key) {
  // The key callback ignores the name it is asked for and holds its own copy of the key, so it
  // does not depend on this call's argument staying alive.
  auto source = build_linear_source(
      "lin", json{{"endpoint", fake.endpoint()}},
      [key](std::string_view) { return std::optional<std::string>(key); },
      api::make_system_clock());
  // Throws because a fatal gtest assertion cannot be used in a function that returns a value;
  // gtest reports the exception as a failure of the calling test.
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

TEST(FakeLinear, NamesEachRequestAndLogsItWithoutTheKey) {
  // The process id keeps test runs going on at the same time from sharing a log.
  const auto log = std::filesystem::temp_directory_path() /
                   ("veltrax-fake-linear-log-" + std::to_string(getpid()) + ".jsonl");
  std::filesystem::remove(log);
  ::setenv("LINEAR_FAKE_REQUEST_LOG", log.c_str(), 1);
  {
    // The log variable is already set when the fake starts, and the block ends the fake before the
    // log is read.
    auto fake = FakeLinear::start("lin_api_right");
    fake->answer_data(LinearDoc::viewer_query, {{"viewer", {{"id", "u"}}}});
    fake->answer_data(LinearDoc::comment_by_id_query, {{"comment", nullptr}});
    const auto wrong = fake_check_source(*fake, "lin_api_wrong_key");
    // A wrong key still gets the scripted answer; the fake only marks the request as not
    // authorized.
    ASSERT_TRUE(linear_request(*wrong, viewer_query, json::object()).has_value());
    const auto right = fake_check_source(*fake, "lin_api_right");
    ASSERT_TRUE(linear_request(*right, comment_by_id_query, {{"id", "c-1"}}).has_value());

    const auto seen = fake->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authorization, "lin_api_wrong_key");
    EXPECT_FALSE(seen[0].authorized);
    EXPECT_TRUE(seen[1].authorized);
    EXPECT_EQ(seen[1].variables, (json{{"id", "c-1"}}));
    EXPECT_EQ(fake->count(LinearDoc::viewer_query), 1u);
  }
  ::unsetenv("LINEAR_FAKE_REQUEST_LOG");
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  // Comparing the whole text shows that neither key reached the log, though the requests held in
  // memory do carry them.
  EXPECT_EQ(text,
            "{\"name\":\"viewer_query\",\"variables\":{},\"authorized\":false}\n"
            "{\"name\":\"comment_by_id_query\",\"variables\":{\"id\":\"c-1\"},\"authorized\":true}"
            "\n");
}

TEST(FakeLinear, AnUnknownTextOrAnUnscriptedDocumentFailsTheTest) {
  auto fake = FakeLinear::start("k");
  const auto source = fake_check_source(*fake, "k");
  EXPECT_FALSE(linear_request(*source, "query { viewer { id name } }", json::object()));
  EXPECT_FALSE(linear_request(*source, viewer_query, json::object()));
  // Only the text that is a known document gets a name; the unknown query is absent from the list.
  EXPECT_EQ(fake->names(), std::vector<std::string>{"viewer_query"});

  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Stopping reports both failures. The reporter catches them only on this thread and only
    // inside this block; outside it they would fail this very test.
    fake->stop();
  }
  // Must be fatal, since gtest aborts the process when a result is read past the end of the array.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                .find("none of the Linear documents: query { viewer { id name } }"),
            std::string::npos);
  EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("an unscripted viewer_query"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrax::linear
