/*
 * Checks how the parsed filter and paging options become the query values handed on, including
 * what absent options turn into and how a bad page token is refused.
 */
#include "veltrax/driver/query_args.hpp"

#include <gtest/gtest.h>

namespace veltrax::driver {
namespace {

TEST(FiltersArg, KeepsEachListInTheOrderGiven) {
  cli::FilterArgs args;
  args.label = {"b", "a"};
  args.not_label = {"x"};
  args.status = {cli::StatusCategory::InProgress, cli::StatusCategory::Draft};
  args.search = "cache";
  args.fields = cli::TextFieldsChoice::Title;
  const auto filters = filters_arg(args);
  // The label arguments fill the second list and the not_label ones the third; nothing set here
  // fills the first.
  EXPECT_EQ(filters.labels, (api::LabelFilter{{}, {"b", "a"}, {"x"}}));
  EXPECT_EQ(filters.statuses,
            (std::vector{api::StatusCategory::in_progress, api::StatusCategory::draft}));
  EXPECT_EQ(filters.text, (api::TextQuery{"cache", api::TextFields::title}));

  // Without search text there is no text query at all, as opposed to one for an empty string.
  EXPECT_EQ(filters_arg({}).text, std::nullopt);
}

TEST(PageRequestArg, TakesTheConfiguredSizeAndRefusesWhatIsNoToken) {
  // No limit is given, so the configured size passed as the second argument becomes the limit.
  const auto plain = page_request_arg({}, 25);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->limit, 25u);
  EXPECT_EQ(plain->token, std::nullopt);

  cli::PageArgs args;
  args.limit = 3;
  // The space and letters such as n and t are not hex digits, so this fails before the token's
  // content could matter.
  args.page = "not hex";
  const auto refused = page_request_arg(args, 25);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "page-token");
  EXPECT_EQ(refused.error().message,
            "--page \"not hex\": that is not a page token this engine writes: it is not even hex; "
            "no source was asked\nnext: pass a token exactly as a previous page reported it, or "
            "drop --page to start the walk again.");
}

}  // namespace
}  // namespace veltrax::driver
