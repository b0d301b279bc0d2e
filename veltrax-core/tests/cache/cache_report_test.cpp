/*
 * Checks the exact compact JSON written for cache uses, write parts and expected writes. Each test
 * pairs values with their full text and compares them whole, so member order and the choice
 * between null and leaving a member out are both fixed. The pieces nest: parts sit inside a
 * result, and the result, fallback and spending sit inside an expected write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/cache/report.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;
using Outcome = api::RequestOutcome;

// The second case sets a reason by hand on a cache read, and the writer still puts null.
// `bypassed` is written in every case, so readers can count on the key.
TEST(CacheUseJsonTest, AReadServedFromTheCacheNeverCarriesAReason) {
  const std::vector<std::pair<CacheUse, std::string>> cases{
      {CacheUse::from_cache(), R"({"served":"cache","bypassed":null})"},
      {CacheUse{Served::cache, "ignored"}, R"({"served":"cache","bypassed":null})"},
      {CacheUse::from_remote(std::nullopt), R"({"served":"remote","bypassed":null})"},
      {CacheUse::from_remote("no change token"),
       R"({"served":"remote","bypassed":"no change token"})"},
  };
  for (const auto& [use, text] : cases) EXPECT_EQ(platform::to_compact(use), text);
}

// The outcome becomes a word, with `error` beside it when there is one. `stale` appears only when
// true, and fields that are JSON null are written as `{}`.
TEST(WritePartJsonTest, FlattensTheOutcomeAndWritesErrorsAsTheirText) {
  const auto refused = api::SourceError::refused("no such option");
  // The keys are given as title, body but come out as body, title, because `nlohmann::json` keeps
  // object keys sorted.
  const json fields = json::parse(R"({"title":"T","body":"B"})");
  const std::vector<std::pair<WritePart, std::string>> cases{
      {{"fields", Outcome{Outcome::Landed{}}, fields},
       R"({"part":"fields","outcome":"landed","fields":{"body":"B","title":"T"}})"},
      {{"issue", Outcome{Outcome::Rejected{refused, false}}, json::object()},
       R"({"part":"issue","outcome":"rejected","error":"the source refused the request: no such option","fields":{}})"},
      {{"issue", Outcome{Outcome::Rejected{refused, true}}, json::object()},
       R"({"part":"issue","outcome":"rejected","error":"the source refused the request: no such option","stale":true,"fields":{}})"},
      {{"comment", Outcome{Outcome::Unknown{api::SourceError::unavailable("timed out")}}, json()},
       R"({"part":"comment","outcome":"unknown","error":"the source could not be reached: timed out","fields":{}})"},
  };
  for (const auto& [part, text] : cases) EXPECT_EQ(platform::to_compact(part), text);
}

// Absent members of an expected write are left out, down to `{}` when nothing is set. Inside a
// result, by contrast, a missing version is written as null and an empty parts list as `[]`.
TEST(ExpectedWriteJsonTest, LeavesOutWhatIsAbsentAndKeepsTheOrder) {
  const Spent spent{2, {{"graphql", "points", 5, true}, {"rest", "requests", 1, false}}};
  const std::string spent_text =
      R"({"requests":2,"budgets":[{"budget":"graphql","unit":"points","amount":5,"lower_bound":true},)"
      R"({"budget":"rest","unit":"requests","amount":1,"lower_bound":false}]})";
  const WriteResult result{std::nullopt, {{"fields", Outcome{Outcome::Landed{}}, json::object()}}};

  const std::vector<std::pair<ExpectedWrite, std::string>> cases{
      {ExpectedWrite{}, "{}"},
      // A source without a request log reports only what it spent.
      {ExpectedWrite{std::nullopt, std::nullopt, spent}, R"({"spent":)" + spent_text + "}"},
      {ExpectedWrite{result, WriteFallback{"the cache holds no copy of it"}, spent},
       R"({"result":{"version":null,"parts":[{"part":"fields","outcome":"landed","fields":{}}]},)"
       R"("fallback":{"read":true,"reason":"the cache holds no copy of it"},"spent":)" +
           spent_text + "}"},
      {ExpectedWrite{WriteResult{"v7", {}}, std::nullopt, std::nullopt},
       R"({"result":{"version":"v7","parts":[]}})"},
  };
  for (const auto& [write, text] : cases) EXPECT_EQ(platform::to_compact(write), text);

  // A write report carries the members as its own.
  platform::JsonWriter w(platform::JsonWriter::Mode::compact);
  w.begin_object();
  w.member("id", "work:T-1");
  // Writes members only, without braces, so the caller must have an object open and must close it
  // afterwards. `"read":true` comes from the writer; the fallback itself is given only its reason.
  write_expected_write_members(w, ExpectedWrite{std::nullopt, WriteFallback{"why"}, std::nullopt});
  w.end_object();
  EXPECT_EQ(w.take_text(), R"({"id":"work:T-1","fallback":{"read":true,"reason":"why"}})");
}

}  // namespace
}  // namespace veltrax::core
