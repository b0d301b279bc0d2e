// A source built over a test's temporary tree, for the tests that read items.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md::testing {

inline std::unique_ptr<LocalMdSource> source_named(const TempTree& tree, std::string_view name) {
  auto source = build_local_md_source(name, nlohmann::json{{"root", tree.root().string()}});
  EXPECT_TRUE(source.has_value());
  return std::move(*source);
}

// Whether a listing of every task goes through: what a write must never
// break, whatever it did to one file.
inline ::testing::AssertionResult lists_every_task(LocalMdSource& source) {
  api::PageRequest page;
  page.limit = 200;
  auto listed = source.query_tasks({}, page);
  if (listed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << listed.error().display();
}

}  // namespace veltrax::local_md::testing
