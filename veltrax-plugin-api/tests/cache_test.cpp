/*
 * Checks the two questions asked of a list of request records, whether a mutation was rejected as
 * stale and whether a read was made, and the JSON of the outcomes.
 */
#include <gtest/gtest.h>

#include "veltrax-plugin-api/cache.hpp"

namespace veltrax::api {
namespace {

// Being local to this test, it shows that the helpers accept any record type with these members.
struct Record {
  RequestOutcome outcome;
  bool mutation;
};

TEST(RequestOutcome, StaleRejectionsCountOnlyForMutations) {
  const SourceError error = SourceError::refused("gone");
  const RequestOutcome landed{RequestOutcome::Landed{}};
  const RequestOutcome stale{RequestOutcome::Rejected{error, true}};
  const RequestOutcome rejected{RequestOutcome::Rejected{error, false}};
  const RequestOutcome unknown{RequestOutcome::Unknown{error}};
  EXPECT_FALSE(has_stale_rejection(std::vector<Record>{{landed, true}, {unknown, true}}));
  // Neither record counts: one is a mutation rejected for another reason, the other a stale read.
  EXPECT_FALSE(has_stale_rejection(std::vector<Record>{{rejected, true}, {stale, false}}));
  EXPECT_TRUE(has_stale_rejection(std::vector<Record>{{landed, true}, {stale, true}}));
  EXPECT_FALSE(made_a_read(std::vector<Record>{{landed, true}}));
  EXPECT_TRUE(made_a_read(std::vector<Record>{{landed, true}, {landed, false}}));

  EXPECT_EQ(platform::to_compact(landed), R"({"outcome":"landed"})");
  const std::string text = platform::to_compact(stale);
  EXPECT_EQ(text.substr(0, 30), R"({"outcome":"rejected","error":)");
  // The last 14 characters are exactly the stale member and closing brace.
  EXPECT_EQ(text.substr(text.size() - 14), R"(,"stale":true})");
  EXPECT_EQ(platform::to_compact(unknown).substr(0, 29), R"({"outcome":"unknown","error":)");
}

}  // namespace
}  // namespace veltrax::api
