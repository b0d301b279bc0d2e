#include "veltrax-plugin-api/source.hpp"

#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_source.hpp"

namespace veltrax::api {
namespace {

using test::ScriptedSource;
using testing::ElementsAre;

Task task_with(std::string id, std::string title) {
  Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.status = Status{.category = StatusCategory::todo, .name = "Todo"};
  return task;
}

SourceError refused_with(std::string message) {
  return SourceError::refused(std::move(message));
}

class DefaultOperations : public testing::Test {
 protected:
  DefaultOperations() {
    source.hold_task(task_with("a", "Alpha"));
    source.hold_task(task_with("b", "Beta"));
  }

  ScriptedSource source{"in-memory"};
};

TEST_F(DefaultOperations, StatusAndReadAnswersTheTaskReadWithTheNewStatus) {
  auto read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->title, "Alpha");
  EXPECT_EQ((*read)->status.category, StatusCategory::done);
  EXPECT_THAT(source.operations(), ElementsAre("get_task", "set_task_status"));
}

TEST_F(DefaultOperations, StatusAndReadOfAnUnknownIdNeverWrites) {
  auto read = source.set_task_status_and_read("missing", StatusCategory::done);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_THAT(source.operations(), ElementsAre("get_task"));
}

TEST_F(DefaultOperations, StatusAndReadPassesEitherFailureOn) {
  source.refuse("get_task", refused_with("cannot read"), std::nullopt, 1);
  auto read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused_with("cannot read"));

  source.refuse("set_task_status", refused_with("cannot write"));
  read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused_with("cannot write"));
}

TEST_F(DefaultOperations, OrderVersionsComparesBytesOnly) {
  struct Case {
    const char* first;
    const char* second;
    VersionOrder order;
  };
  const Case cases[] = {
      {"v1", "v1", VersionOrder::equal},     {"v1", "v2", VersionOrder::unordered},
      {"v2", "v1", VersionOrder::unordered}, {"", "", VersionOrder::equal},
      {"v1", "V1", VersionOrder::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source.order_versions(c.first, c.second), c.order) << c.first << " " << c.second;
  }
}

TEST_F(DefaultOperations, ChangeTokenCaveatNamesTheKind) {
  const std::string text =
      "the in-memory plugin does not declare that its change token covers a task";
  EXPECT_EQ(source.change_token_caveat(), (ChangeTokenCaveat{.tasks = text, .comments = text}));
}

TEST_F(DefaultOperations, NeutralAnswersCallNothing) {
  EXPECT_EQ(source.store_visibility("a"), StoreVisibility::unknown);
  auto metering = source.metering();
  ASSERT_TRUE(metering.has_value());
  EXPECT_FALSE(metering->has_value());
  EXPECT_TRUE(source.end_command().has_value());
  EXPECT_TRUE(source.check_status_placement(ItemKind::task, StatusCategory::done, "a").has_value());
  EXPECT_FALSE(source.regeneration_property());
  for (auto answers :
       {source.task_answers("a"), source.document_answers("a"), source.project_answers("a")}) {
    ASSERT_TRUE(answers.has_value());
    EXPECT_FALSE(answers->has_value());
  }
  for (auto assets : {source.task_assets("a"), source.document_assets("a")}) {
    ASSERT_TRUE(assets.has_value());
    EXPECT_TRUE(assets->empty());
  }
  auto name = validate_asset_name("diagram.png");
  ASSERT_TRUE(name.has_value());
  for (auto asset : {source.task_asset("a", *name), source.document_asset("a", *name)}) {
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->has_value());
  }
  EXPECT_EQ(source.cache_task_context("a"), std::nullopt);
  EXPECT_EQ(source.cache_source_context(), std::nullopt);
  EXPECT_FALSE(source.prime_cached_context("a", nlohmann::json::object(), std::nullopt));
  source.forget_item("a");
  source.begin_write_record();
  EXPECT_TRUE(source.calls().empty());
}

TEST_F(DefaultOperations, TemplatedWritesArePlainWritesThatKeepNoAnswers) {
  const auto answers = nlohmann::json{{"owner", "kim"}};
  Task task = task_with("", "From a template");
  auto id =
      source.write_templated_task(TaskWrite{.item = task, .target = {}, .depends_on = {}}, answers);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(source.held_task(*id)->title, "From a template");

  Document document;
  document.title = "Doc";
  ASSERT_TRUE(source.write_templated_document(DocumentWrite{document, std::nullopt, {}}, answers));
  Project project;
  project.title = "Plan";
  ASSERT_TRUE(source.write_templated_project(ProjectWrite{project, std::nullopt, {}}, answers));
  EXPECT_THAT(source.operations(), ElementsAre("write_task", "write_document", "write_project"));

  source.refuse("write_task", refused_with("full"));
  auto refused = source.write_templated_task(TaskWrite{task, std::nullopt, {}}, answers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refused_with("full"));
}

TEST_F(DefaultOperations, ASourceWithoutAWriteSideRefusesEveryWrite) {
  source.set_writes(WriteSupport::unsupported);
  auto written = source.write_task(TaskWrite{task_with("", "New"), std::nullopt, {}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), SourceError::refused("the in-memory plugin cannot be written"));
  auto status = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), refuse_unwritable_plugin("in-memory"));
  EXPECT_EQ(source.held_task("a")->status.category, StatusCategory::todo);
}

TEST(RefusalConstructors, NameTheKindInTheirFixedTexts) {
  struct Case {
    SourceError error;
    const char* message;
  };
  const Case cases[] = {
      {refuse_unwritable_plugin("in-memory"), "the in-memory plugin cannot be written"},
      {refuse_no_documents("in-memory"), "the in-memory plugin has no documents"},
      {refuse_task_field_write("subprocess", "priority"),
       "the subprocess plugin cannot write a task's priority on its own"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, SourceError::refused(c.message));
  }
}

TEST(ScriptedSourceThreads, ServesSeveralThreadsAtOnce) {
  ScriptedSource source;
  for (int i = 0; i < 20; ++i) source.hold_task(task_with(std::to_string(i), "t"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < 20; ++i) {
        auto read = source.get_task(std::to_string(i));
        EXPECT_TRUE(read.has_value() && read->has_value());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(source.calls().size(), 80u);
}

class CountingPlugin : public Plugin {
 public:
  std::string kind() const override { return "counting"; }
  nlohmann::json config_schema() const override { return nlohmann::json::object(); }
  SourceResult<std::unique_ptr<TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const CredentialLookup& credentials) const override {
    if (!config.is_object()) return std::unexpected(config_block_error(source_name, "not a map"));
    auto token = credentials("TOKEN");
    return std::make_unique<ScriptedSource>(token.value_or("no-token"));
  }
};

TEST(PluginDefaults, BuildWithClockBuildsAndReleasesTheClock) {
  CountingPlugin plugin;
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "TOKEN") return "secret-kind";
    return std::nullopt;
  };
  auto built = plugin.build_with_clock("work", nlohmann::json::object(), lookup, nullptr);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->kind(), "secret-kind");

  auto refused = plugin.build_with_clock("work", nlohmann::json::array(), lookup, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SourceError::config("source work: not a map"));

  EXPECT_TRUE(plugin.path_settings().empty());
  EXPECT_EQ(plugin.cache_remote(nlohmann::json::object()), std::nullopt);
}

TEST(PluginRegistry, FindsFactoriesByExactKindAndRefusesASecond) {
  PluginRegistry registry;
  EXPECT_TRUE(registry.add(std::make_shared<CountingPlugin>()));
  EXPECT_FALSE(registry.add(std::make_shared<CountingPlugin>()));
  EXPECT_THAT(registry.kinds(), ElementsAre("counting"));
  ASSERT_NE(registry.find("counting"), nullptr);
  EXPECT_EQ(registry.find("counting")->kind(), "counting");
  EXPECT_EQ(registry.find("Counting"), nullptr);
  EXPECT_EQ(registry.find("count"), nullptr);
}

}  // namespace
}  // namespace veltrax::api
