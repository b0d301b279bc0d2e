// What a built source answers from its settings and its folder alone:
// kind, capabilities, change tokens, health, privacy, assets, and the
// operations not built yet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using testing::TempTree;

std::unique_ptr<LocalMdSource> source_over(const TempTree& tree) {
  auto source = build_local_md_source("md", nlohmann::json{{"root", tree.root().string()}});
  EXPECT_TRUE(source.has_value());
  return std::move(*source);
}

TEST(LocalMdSource, AnswersFromItsSettings) {
  TempTree tree;
  auto source = source_over(tree);
  EXPECT_EQ(source->kind(), "local-md");
  const api::Capabilities capabilities = source->capabilities();
  EXPECT_EQ(capabilities.projects, api::Support::native);
  EXPECT_EQ(capabilities.filter_by_origin, api::Support::native);
  EXPECT_EQ(capabilities.search_content, api::Support::native);
  EXPECT_EQ(capabilities.task_dependencies, api::DependencySupport::both_directions);
  EXPECT_EQ(capabilities.project_dependencies, api::DependencySupport::both_directions);
  EXPECT_EQ(capabilities.max_page_size, 200u);
  EXPECT_EQ(source->writes(), api::WriteSupport::supported);
  EXPECT_TRUE(source->regeneration_property());
  EXPECT_EQ(source->store_visibility("any").value(), api::StoreVisibility::private_);
  const std::string caveat =
      "the local-md plugin does not declare that its change token covers a task";
  EXPECT_EQ(source->change_token_caveat(), (api::ChangeTokenCaveat{caveat, caveat}));
  EXPECT_EQ(source->metering().value(), std::nullopt);
  EXPECT_TRUE(source->end_command().has_value());
}

TEST(LocalMdSource, OnlyTwoWellFormedEqualTokensAreEqual) {
  TempTree tree;
  auto source = source_over(tree);
  const std::string token = change_token("");
  EXPECT_EQ(token, "md1|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string other = change_token("x");
  std::string upper = token;
  for (std::size_t i = 4; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string bare = token.substr(4);
  const struct {
    std::string a;
    std::string b;
    api::VersionOrder order;
  } cases[] = {
      {token, token, api::VersionOrder::equal},
      {token, other, api::VersionOrder::unordered},
      {upper, upper, api::VersionOrder::unordered},
      {bare, bare, api::VersionOrder::unordered},
      {token + "0", token + "0", api::VersionOrder::unordered},
      {"md1|", "md1|", api::VersionOrder::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source->order_versions(c.a, c.b), c.order) << c.a << " / " << c.b;
  }
}

TEST(LocalMdSource, HealthListsEveryKindWithoutReadingFiles) {
  TempTree tree;
  auto source = source_over(tree);
  // No kind folder at all.
  auto health = source->health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(*health, (api::Health{true, "reading Markdown under " + tree.root().string()}));

  // Unreadable files are not read, so they do not matter.
  tree.write("tasks/t.md", "not front matter \xff");
  EXPECT_TRUE(source->health().has_value());

  // A cycle in a later kind fails the whole answer.
  tree.link("documents/loop", ".");
  health = source->health();
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error(),
            SourceError::config("directory cycle reaches " + (tree / "documents").string()));
}

TEST(LocalMdSource, AssetsOfItemsItHolds) {
  TempTree tree;
  tree.write("tasks/a/t.md", "");
  tree.write("tasks/a/t.assets/pic.png", "png");
  tree.write("documents/d.md", "");
  auto source = source_over(tree);

  auto assets = source->task_assets("a/t");
  ASSERT_TRUE(assets.has_value());
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ((*assets)[0].name.text(), "pic.png");
  EXPECT_EQ((*assets)[0].path, (tree / "tasks/a/t.assets/pic.png").string());
  const auto pic = *api::validate_asset_name("pic.png");
  EXPECT_EQ(source->task_asset("a/t", pic).value(), api::new_asset_payload(pic, "png"));

  // An item without assets, and one the source does not hold.
  EXPECT_EQ(source->document_assets("d").value(), std::vector<api::Asset>{});
  EXPECT_EQ(source->task_assets("nope").value(), std::vector<api::Asset>{});
  EXPECT_EQ(source->document_asset("nope", pic).value(), std::nullopt);
  // A task's assets are not a document's.
  EXPECT_EQ(source->document_assets("a/t").value(), std::vector<api::Asset>{});
  // The lookup's refusal is the answer: an id leading out of the kind
  // folder is a bad id.
  EXPECT_EQ(source->task_assets("../documents/d").error().kind, api::SourceErrorKind::refused);
}

}  // namespace
}  // namespace veltrax::local_md
