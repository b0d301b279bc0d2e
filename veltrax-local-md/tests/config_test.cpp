// Building a source from its `config` block: the forms it is read in, its
// refusals, the published schema, and the status words of a mapping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"
#include "veltrax-local-md/config.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md {
namespace {

using api::StatusCategory;
using nlohmann::json;
using testing::TempTree;

// The root is given as a symbolic link, so equality with the target folder shows that the source
// holds the resolved path and not the configured one.
TEST(LocalMdBuild, ObjectAndArrayFormsBuildTheSameSource) {
  TempTree tree;
  tree.mkdir("notes");
  tree.link("via", "notes");
  const std::string root = (tree / "via").string();
  // The array form is positional, root first and mapping second. Neither config here carries a
  // mapping, so both must end up with default_status_mapping().
  for (const json& config : {json{{"root", root}}, json::array({root})}) {
    SCOPED_TRACE(config.dump());
    auto source = build_local_md_source("md", config);
    ASSERT_TRUE(source.has_value()) << source.error().display();
    EXPECT_EQ((*source)->root(), tree / "notes");  // canonical: the link resolved
    EXPECT_EQ((*source)->name(), "md");
    EXPECT_EQ((*source)->status_mapping(), default_status_mapping());
  }
}

TEST(LocalMdBuild, ConfiguredMappingReplacesTheDefaultLowerCased) {
  TempTree tree;
  const struct {
    json mapping;
    StatusMapping held;
  } cases[] = {
      {{{"Doing", "todo"}}, {{"doing", StatusCategory::todo}}},
      // Of two words that lower-case alike, the later in byte order wins.
      {{{"Done", "cancelled"}, {"done", "done"}}, {{"done", StatusCategory::done}}},
      {{{"ÉTÉ", "queued"}}, {{"été", StatusCategory::queued}}},
  };
  // The order in which a case lists its words makes no difference, as nlohmann::json keeps object
  // keys sorted. `Done` comes before `done` because upper-case ASCII letters have smaller byte
  // values, so done is the category that stays. The `ÉTÉ` case needs lower-casing that reaches
  // beyond ASCII.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping.dump());
    auto source = build_local_md_source("md", json::array({tree.root().string(), c.mapping}));
    ASSERT_TRUE(source.has_value()) << source.error().display();
    EXPECT_EQ((*source)->status_mapping(), c.held);
  }
}

TEST(LocalMdBuild, RefusalsNameTheSourceAndTheReason) {
  TempTree tree;
  const std::string root = tree.root().string();
  // A root that exists but is a file gets past canonicalization and is refused as no directory,
  // while a root that doesn't exist already fails at canonicalization.
  const std::string file = tree.write("file.md", "x").string();
  const std::string missing = (tree / "missing").string();
  const struct {
    json config;
    std::string reason;
  } cases[] = {
      {"notes", "invalid type: string \"notes\", expected struct LocalMdConfig"},
      {json::object({{"status_mapping", json::object()}}), "missing field `root`"},
      {json::array(), "invalid length 0, expected struct LocalMdConfig with 2 elements"},
      {json::array({root, json::object(), 3}),
       "invalid length 3, expected fewer elements in array"},
      {{{"root", root}, {"extra", 1}},
       "unknown field `extra`, expected `root` or `status_mapping`"},
      {{{"root", nullptr}}, "invalid type: null, expected path string"},
      {{{"root", 5}}, "invalid type: integer `5`, expected path string"},
      // null cannot switch the mapping off.
      {{{"root", root}, {"status_mapping", nullptr}}, "invalid type: null, expected a map"},
      {{{"root", root}, {"status_mapping", json::array()}},
       "invalid type: sequence, expected a map"},
      {{{"root", root}, {"status_mapping", {{"x", "later"}}}},
       "unknown variant `later`, expected one of `draft`, `backlog`, `todo`, `queued`, "
       "`in-progress`, `done`, `cancelled`, `unknown`"},
      {{{"root", file}}, "root " + file + " is not a directory"},
      {{{"root", missing}}, "cannot canonicalize root " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // Built through the plugin interface and not by calling build_local_md_source. The `source md:
    // ` prefix is added in the comparison below, so the cases hold only the text that follows it.
    auto source = local_md_plugin()->build("md", c.config, {});
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), api::SourceError::config("source md: " + c.reason));
  }
}

TEST(LocalMdBuild, FactoryDeclaresItsKindPathsAndNoCache) {
  const auto plugin = local_md_plugin();
  EXPECT_EQ(plugin->kind(), "local-md");
  EXPECT_EQ(plugin->path_settings(), std::vector<std::string>{"root"});
  EXPECT_EQ(plugin->cache_remote(json{{"root", "/x"}}), std::nullopt);
}

TEST(LocalMdSchema, PublishesTheBlockAsItIsRead) {
  const json schema = local_md_config_schema();
  EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema.at("title"), "LocalMdConfig");
  EXPECT_EQ(schema.at("description"), "Configuration for a Markdown folder source.");
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(schema.at("required"), json::array({"root"}));
  EXPECT_EQ(schema.at("properties").at("root"),
            (json{{"type", "string"},
                  {"description", "Folder containing `tasks/`, `projects/` and `documents/`."}}));
  const json& mapping = schema.at("properties").at("status_mapping");
  EXPECT_EQ(mapping.at("type"), "object");
  EXPECT_EQ(mapping.at("description"),
            "Case-insensitive source status to normalized-category mapping.");
  EXPECT_EQ(mapping.at("additionalProperties"), (json{{"$ref", "#/$defs/StatusCategory"}}));
  // Compared as dumped text, which pins every default word at once. The keys come out sorted, so a
  // new default word belongs at its sorted place in this string.
  EXPECT_EQ(mapping.at("default").dump(),
            R"({"backlog":"backlog","canceled":"cancelled","cancelled":"cancelled",)"
            R"("doing":"in-progress","done":"done","draft":"draft","in progress":"in-progress",)"
            R"("in-progress":"in-progress","queued":"queued","todo":"todo"})");
  EXPECT_TRUE(schema.at("$defs").contains("StatusCategory"));

  // Checks on single fields would not show that the schema works as one. Compiling it and running
  // blocks through it also exercises the `$ref` into `$defs`, which the unknown category `y` has
  // to fail.
  auto validator = platform::json_schema::Validator::compile(schema);
  ASSERT_TRUE(validator.has_value());
  // validate returns the faults it found, so empty means accepted. The relative `notes` passes,
  // since the schema asks only for a string there and doesn't look at the disk.
  EXPECT_TRUE(
      validator->validate(json{{"root", "notes"}, {"status_mapping", {{"wip", "todo"}}}}).empty());
  EXPECT_FALSE(validator->validate(json{{"root", "notes"}, {"extra", 1}}).empty());
  EXPECT_FALSE(
      validator->validate(json{{"root", "notes"}, {"status_mapping", {{"x", "y"}}}}).empty());
}

TEST(LocalMdStatusWords, WordWrittenForEachCategory) {
  const StatusMapping defaults = default_status_mapping();
  // Holds two words for done and none for queued, so one mapping covers both the choice between
  // words and the fallback to the category's word.
  const StatusMapping custom{{"wip", StatusCategory::in_progress},
                             {"finished", StatusCategory::done},
                             {"done", StatusCategory::done}};
  const struct {
    const StatusMapping* mapping;
    StatusCategory category;
    // With the defaults, in_progress can be read from `doing`, `in progress` and `in-progress`;
    // the word written is `in progress`, so it is not simply the first in key order. No default
    // word maps to unknown, which leaves the category's word.
    std::string word;
  } cases[] = {
      {&defaults, StatusCategory::in_progress, "in progress"},
      {&defaults, StatusCategory::cancelled, "cancelled"},
      {&defaults, StatusCategory::draft, "draft"},
      {&defaults, StatusCategory::unknown, "unknown"},
      {&custom, StatusCategory::in_progress, "wip"},
      // The category's own word beats an earlier one.
      {&custom, StatusCategory::done, "done"},
      // No word maps there: the category's word.
      {&custom, StatusCategory::queued, "queued"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_word_for(*c.mapping, c.category), c.word) << api::word(c.category);
  }
}

// The word is read back through the mapping without regard to case, and the check passes only if
// the same category comes out: `WIP` reads as in_progress under the custom mapping.
TEST(LocalMdStatusWords, CheckRefusesAWordThatReadsBackOtherwise) {
  const StatusMapping custom{{"wip", StatusCategory::in_progress}};
  EXPECT_TRUE(
      check_status_word(default_status_mapping(), "In Progress", StatusCategory::in_progress)
          .has_value());
  EXPECT_TRUE(check_status_word(custom, "WIP", StatusCategory::in_progress).has_value());
  // A mapping without a word for `queued` writes "queued", which it reads as unknown.
  const std::string word = status_word_for(custom, StatusCategory::queued);
  const auto refused = check_status_word(custom, word, StatusCategory::queued);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            api::SourceError::refused(
                "cannot represent the field `status`: this source reads \"queued\" as unknown, "
                "not queued; next: map \"queued\" to queued under this source's status_mapping"));
}

// A status carried in from another source takes this folder's word for its
// category unless its name is exactly one of the folder's own words for it.
TEST(LocalMdStatusWords, AStatusCarriedInTakesTheFoldersOwnWord) {
  TempTree tree;
  auto source = build_local_md_source("md", json{{"root", tree.root().string()}});
  ASSERT_TRUE(source.has_value());
  const struct {
    StatusCategory category;
    // The incoming name, matched with its case. `doing` stays although status_word_for would pick
    // `in progress`, while `In Progress` is no exact match and becomes `in progress`. Under
    // unknown, `Waiting` can stay, but `Done` would read back as done here, so `unknown` is
    // written.
    std::string name;
    std::string written;
  } cases[] = {
      {StatusCategory::done, "Done", "done"},
      {StatusCategory::done, "done", "done"},
      {StatusCategory::in_progress, "doing", "doing"},
      {StatusCategory::in_progress, "In Progress", "in progress"},
      // A word of the folder, but for another category.
      {StatusCategory::cancelled, "done", "cancelled"},
      // A name of no category here reads back as unknown already.
      {StatusCategory::unknown, "Waiting", "Waiting"},
      {StatusCategory::unknown, "Done", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*source)->own_status_name(c.category, c.name), c.written) << c.name;
  }
}

}  // namespace
}  // namespace veltrax::local_md
