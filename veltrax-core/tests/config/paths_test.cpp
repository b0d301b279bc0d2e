/*
 * Checks how relative paths in the configuration are tied to the folder of the document that set
 * them. Small tables of settings, each with its own origin, are merged and then either rewritten
 * in place by `resolve_relative_paths` or searched by `settings_document_dir` for the one folder a
 * block belongs to. The origin decides the result throughout: files supply a folder, variables and
 * flags do not. The remaining tests pin the exact plugin kind words and the rule that a document
 * folder must be absolute.
 */
#include "veltrax-core/config/paths.hpp"

#include <gtest/gtest.h>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// `value()` throws if the key does not parse, so a mistyped key in a table fails the test instead
// of quietly testing another setting.
Setting path_setting(std::string_view key, json value, Origin origin) {
  return Setting{parse_setting_path(key).value(), std::move(value), std::move(origin)};
}

// A single layer is enough because every setting carries its own origin, so one table row can mix
// files, variables and flags without several layers overriding each other.
Merged merged_of(Layer layer) {
  const std::vector<Layer> layers = {std::move(layer)};
  return merge_layers(layers);
}

TEST(PluginKindTest, WordsMatchExactly) {
  // The comparison fixes both the spelling of the words and the order in which the kinds are
  // listed.
  std::vector<std::string_view> words;
  for (const auto kind : builtin_plugin_kinds()) words.push_back(plugin_kind_word(kind));
  EXPECT_EQ(words, (std::vector<std::string_view>{"github-projects", "in-memory", "linear",
                                                  "local-md", "subprocess"}));
  EXPECT_EQ(parse_plugin_kind("local-md"), PluginKind::LocalMd);
  EXPECT_EQ(parse_plugin_kind("Local-md"), std::nullopt);
  EXPECT_EQ(parse_plugin_kind(" linear"), std::nullopt);
}

// A value is rewritten only if its key holds a path for that kind of source, it is a relative,
// non-empty string, and a file set it.
TEST(ResolvePathsTest, RewritesOnlyRelativeDocumentPaths) {
  const auto project = Origin::file("/p/veltrax.yaml");
  const auto user = Origin::file("/home/u/.config/veltrax/config.yaml");
  // Only the fact that this is a variable matters to these rows.
  const auto env = Origin::environment("VELTRAX_X");
  struct Case {
    std::string name;
    Layer layer;
    std::string key;
    json expected;
  };
  // `tasks` set in `/p/veltrax.yaml` becomes `/p/tasks`, even when the plugin kind came from a
  // variable. `config.root` is a path only for `local-md` and `config.command` only for
  // `subprocess`, where a name without a slash is left alone; `cache.dir` needs no kind. The
  // result is as absolute as the document's own path: `sub/veltrax.yaml` gives `sub/cache`.
  const std::vector<Case> cases = {
      {"relative root",
       {path_setting("sources.w.plugin", "local-md", env),
        path_setting("sources.w.config.root", "tasks", project)},
       "sources.w.config.root",
       "/p/tasks"},
      {"no tidying",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root", "./a/../b", project)},
       "sources.w.config.root",
       "/p/./a/../b"},
      {"absolute",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root", "/abs", project)},
       "sources.w.config.root",
       "/abs"},
      {"empty",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root", "", project)},
       "sources.w.config.root",
       ""},
      {"number",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root", 5, project)},
       "sources.w.config.root",
       5},
      {"from a variable",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root", "tasks", env)},
       "sources.w.config.root",
       "tasks"},
      {"kind without paths",
       {path_setting("sources.w.plugin", "linear", project),
        path_setting("sources.w.config.root", "tasks", project)},
       "sources.w.config.root",
       "tasks"},
      {"misspelt kind",
       {path_setting("sources.w.plugin", "local_md", project),
        path_setting("sources.w.config.root", "tasks", project)},
       "sources.w.config.root",
       "tasks"},
      {"program path",
       {path_setting("sources.w.plugin", "subprocess", project),
        path_setting("sources.w.config.command", "bin/plug", project)},
       "sources.w.config.command",
       "/p/bin/plug"},
      {"program name searched on PATH",
       {path_setting("sources.w.plugin", "subprocess", project),
        path_setting("sources.w.config.command", "plug", project)},
       "sources.w.config.command",
       "plug"},
      {"program path from a variable",
       {path_setting("sources.w.plugin", "subprocess", project),
        path_setting("sources.w.config.command", "./plug", env)},
       "sources.w.config.command",
       "./plug"},
      {"command of another kind",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.command", "bin/plug", project)},
       "sources.w.config.command",
       "bin/plug"},
      {"no kind",
       {path_setting("sources.w.config.root", "tasks", project)},
       "sources.w.config.root",
       "tasks"},
      {"cache dir of any kind",
       {path_setting("sources.w.cache.dir", "cache", user)},
       "sources.w.cache.dir",
       "/home/u/.config/veltrax/cache"},
      {"relative document",
       {path_setting("sources.w.cache.dir", "cache", Origin::file("sub/veltrax.yaml"))},
       "sources.w.cache.dir",
       "sub/cache"},
      {"deeper config member",
       {path_setting("sources.w.plugin", "local-md", project),
        path_setting("sources.w.config.root.x", "tasks", project)},
       "sources.w.config.root.x",
       "tasks"},
  };
  for (const auto& c : cases) {
    // Resolving edits its argument, so each row gets a fresh merge.
    auto merged = merged_of(c.layer);
    ASSERT_TRUE(resolve_relative_paths(merged)) << c.name;
    const auto& s = merged.at(parse_setting_path(c.key).value());
    EXPECT_EQ(s.value, c.expected) << c.name;
    // Rewriting a value must not change who set it. The check reads the last setting of the row,
    // so a new row has to list the setting under test last.
    EXPECT_EQ(s.origin, c.layer.back().origin) << c.name;
  }
}

// The path for `sources.a` could be resolved and the one for `sources.b` cannot. The whole call
// must then leave `merged` untouched, so a caller never sees some paths rewritten and others not.
TEST(ResolvePathsTest, FolderThatIsNotUtf8FailsAndChangesNothing) {
  const auto bad = Origin::file("/p/\xff/veltrax.yaml");
  auto merged =
      merged_of({path_setting("sources.a.cache.dir", "c", Origin::file("/ok/veltrax.yaml")),
                 path_setting("sources.b.cache.dir", "c", bad)});
  // The copy has to be taken before the call, which works on `merged` in place.
  const auto before = merged;
  const auto result = resolve_relative_paths(merged);
  ASSERT_FALSE(result);
  // The three escaped bytes are the UTF-8 form of U+FFFD, which stands in for the invalid byte so
  // that the message itself can be printed.
  EXPECT_EQ(result.error().text(),
            "sources.b.cache.dir: this path is measured from /p/\xEF\xBF\xBD, the directory "
            "holding the configuration document that set it, and that directory's name is not "
            "valid UTF-8, so the path it resolves to cannot be written down\nnext: give this "
            "setting an absolute path, or move the configuration document under a directory "
            "whose name is valid UTF-8.");
  EXPECT_EQ(merged, before);
}

TEST(SettingsDocumentDirTest, TheOneDocumentThatSetTheBlocksMembers) {
  const auto project = Origin::file("/p/veltrax.yaml");
  const auto user = Origin::file("/u/config.yaml");
  const auto env = Origin::environment("VELTRAX_X");
  struct Case {
    std::string name;
    Layer layer;
    std::optional<DocumentDir> expected;
  };
  // Members set by files must agree on one document, otherwise there is no folder to report.
  // `settingsx` does not count as part of the block, so keys are matched by whole parts and not by
  // leading text. For a relative document the given base is put in front: `./x//y/../veltrax.yaml`
  // under `/w` gives `/w/x/y/..`, dropping the `.` and the doubled slash but keeping `..`.
  const std::vector<Case> cases = {
      {"one document",
       {path_setting("sources.s.config.settings.a", 1, project),
        path_setting("sources.s.config.settings.b", 2, project),
        path_setting("sources.s.config.command", "x", env)},
       DocumentDir{"/p"}},
      {"block as a leaf",
       {path_setting("sources.s.config.settings", json::object(), project)},
       DocumentDir{"/p"}},
      // What a variable or a flag sets is measured from the same folder.
      {"a variable overrides a member",
       {path_setting("sources.s.config.settings.a", 1, project),
        path_setting("sources.s.config.settings.b", 2, env)},
       DocumentDir{"/p"}},
      {"a flag adds a member",
       {path_setting("sources.s.config.settings.a", 1, project),
        path_setting("sources.s.config.settings.c", 3, Origin::flag("--set c"))},
       DocumentDir{"/p"}},
      {"no document at all", {path_setting("sources.s.config.settings.a", 1, env)}, std::nullopt},
      {"two documents",
       {path_setting("sources.s.config.settings.a", 1, user),
        path_setting("sources.s.config.settings.b", 2, project)},
       std::nullopt},
      {"no block",
       {path_setting("sources.s.config.command", "x", project),
        path_setting("sources.s.config.settingsx", 1, project)},
       std::nullopt},
      {"relative document",
       {path_setting("sources.s.config.settings.a", 1, Origin::file("./x//y/../veltrax.yaml"))},
       DocumentDir{"/w/x/y/.."}},
      {"bare document name",
       {path_setting("sources.s.config.settings.a", 1, Origin::file("veltrax.yaml"))},
       DocumentDir{"/w"}},
  };
  for (const auto& c : cases) {
    const auto result = settings_document_dir(merged_of(c.layer), "s", std::filesystem::path("/w"));
    // Success and an empty answer are different things: having no single folder is a valid result,
    // so the call must succeed before its optional content is compared.
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
  // The document's path is absolute, so no base folder is passed. The error names the whole
  // `settings` block, not the member `a` that was set.
  const auto bad = settings_document_dir(
      merged_of({path_setting("sources.s.config.settings.a", 1, Origin::file("/p/\xff/v.yaml"))}),
      "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "sources.s.config.settings: the paths in this block are measured from the directory "
            "holding the configuration document that set it, and the document directory "
            "/p/\xEF\xBF\xBD is not valid UTF-8, so it cannot be written into the handshake\nnext: "
            "give this block's paths absolute values, or move the configuration document under a "
            "directory whose name is valid UTF-8.");
}

TEST(DocumentDirTest, MustBeAbsoluteUtf8) {
  EXPECT_EQ(document_dir_from_string("/p").value(), DocumentDir{"/p"});
  // The tab is shown as `\t` inside the quotes, so control characters in a refused path stay
  // visible in the message.
  EXPECT_EQ(document_dir_from_string("p\t").error(),
            "the document directory \"p\\t\" is not an absolute path, so there is no one directory "
            "to measure this source's relative paths from");
  // Empty text is refused as not absolute, with the same wording, and is not taken to mean the
  // current folder.
  EXPECT_EQ(document_dir_from_string("").error(),
            "the document directory \"\" is not an absolute path, so there is no one directory to "
            "measure this source's relative paths from");
}

}  // namespace
}  // namespace veltrax::core::config
