// The forms the program writes that runs over in-memory and Markdown sources
// never reach, held against the roots that publish them: what a caller
// validates the program's own output with must accept it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/schema/roots.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::cli::render::schema_test {
namespace {

using nlohmann::json;
namespace js = platform::json_schema;

json root_named(const std::string& name) {
  for (const auto& root : core::schema::schema_roots()) {
    if (root.name == name) return js::root_schema(root.type());
  }
  throw std::runtime_error("no root " + name);
}

core::Failure a_failure() {
  return {core::FailureClass::transient, "rate-limited", "work", "slow down", 30};
}

core::ExpectedWrite parts(std::vector<api::RequestOutcome> outcomes) {
  core::WriteResult result{std::nullopt, {}};
  for (auto& outcome : outcomes) {
    result.parts.push_back({"fields", std::move(outcome), json{{"title", "t"}, {"body", nullptr}}});
  }
  return {result, std::nullopt, std::nullopt};
}

TEST(WrittenFormsAgainstRoots, EveryFormValidates) {
  const auto stale = api::RequestOutcome{
      api::RequestOutcome::Rejected{api::SourceError::refused("node gone"), true}};
  const auto unknown =
      api::RequestOutcome{api::RequestOutcome::Unknown{api::SourceError::unavailable("timeout")}};
  const core::Spent spent{3, {{"graphql", "points", 7, true}, {"rest", "requests", 1, false}}};

  core::Delivered failed_delivery{
      core::GlobalId{"work", "T-2"},
      core::GlobalId{"work", "T-1"},
      core::DeliveryOutcome{core::DeliveryOutcome::Failed{std::nullopt, a_failure()}},
      {}};
  core::CopyOutcome failed_copy{core::GlobalId{"work", "T-1"},
                                core::CopyAction{core::CopyAction::Failed{a_failure()}}};
  core::FailureDocument failure_document{a_failure(), parts({stale})};
  failure_document.sent_write.fallback = core::WriteFallback{"no entry at that version"};
  failure_document.sent_write.spent = spent;
  core::TaskUpdated updated;
  updated.id = core::GlobalId{"work", "T-1"};
  updated.task.id = "T-1";
  updated.task.title = "A task";
  updated.written = {api::UpdatedField::title};
  updated.spent = spent;

  struct Case {
    std::string root;
    json written;
    std::string must_hold;  // a pointer the form must carry, so the case shows what it says
  };
  const std::vector<Case> cases{
      {"ExpectedWrite", json::parse(platform::to_compact(parts({stale, unknown}))),
       "/result/parts/0/stale"},
      {"Delivered", json::parse(platform::to_compact(failed_delivery)), "/failure"},
      {"CopyOutcome", json::parse(platform::to_compact(failed_copy)), "/error/retry_after_seconds"},
      {"CacheUse", json::parse(platform::to_compact(core::CacheUse::from_cache())), "/bypassed"},
      {"FailureDocument", json::parse(platform::to_compact(failure_document)), "/spent/budgets"},
      {"TaskUpdated", json::parse(platform::to_compact(updated)), "/spent/requests"},
  };
  for (const auto& c : cases) {
    const auto validator = js::Validator::compile(root_named(c.root));
    ASSERT_TRUE(validator) << c.root;
    EXPECT_TRUE(c.written.contains(json::json_pointer(c.must_hold))) << c.written.dump();
    for (const auto& error : validator->validate(c.written)) {
      ADD_FAILURE() << c.root << " refuses " << c.written.dump() << ": " << error.text();
    }
  }
  // The forms that carry none of what is checked above: no `from` on the
  // failed delivery, `bypassed` null on a read served from the cache.
  EXPECT_FALSE(json::parse(platform::to_compact(failed_delivery)).contains("from"));
  EXPECT_TRUE(
      json::parse(platform::to_compact(core::CacheUse::from_cache()))["bypassed"].is_null());
}

}  // namespace
}  // namespace veltrax::cli::render::schema_test
