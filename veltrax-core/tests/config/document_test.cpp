/*
 * Follows configuration documents from disk to a merged result. The tests first settle which
 * folder the environment selects, then find and read the user and project documents there, parse
 * the YAML, and flatten it into settings that remember their origin. The last test runs that whole
 * path and stacks variables and a flag on top. Real files in a temporary folder back the search
 * tests, while the parsing and flattening tests pass text and values directly.
 */
#include "veltrax-core/config/document.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace veltrax::core::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns a fresh folder for one test and deletes it with all its contents when the test ends, also
// when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // path's constant text.
    std::string pattern = (fs::temp_directory_path() / "veltrax-config-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  fs::path write(const fs::path& relative, std::string_view text) const {
    const auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller can read it. Binary mode keeps the bytes exactly as given, including
    // invalid UTF-8.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  fs::path root_;
};

// Builds a snapshot by hand, so results do not depend on the environment the tests run in.
EnvironmentSnapshot env(std::map<std::string, std::string, std::less<>> values) {
  EnvironmentSnapshot s;
  s.values = std::move(values);
  return s;
}

TEST(ConfigDirTest, XdgThenHome) {
  EXPECT_EQ(config_dir(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), fs::path("/x"));
  // An empty variable counts as unset, so the choice falls through to HOME. XDG_CONFIG_HOME is
  // used as it stands, while HOME gets .config appended.
  EXPECT_EQ(config_dir(env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), fs::path("/h/.config"));
  EXPECT_EQ(config_dir(env({{"HOME", ""}})), std::nullopt);
  EXPECT_EQ(config_dir(env({})), std::nullopt);
  EXPECT_EQ(user_document_path(env({{"HOME", "/h"}})), fs::path("/h/.config/veltrax/config.yaml"));
}

// A relative location would name a folder below the working directory, one
// a clone can hold: it is ignored as if unset, and each is named once.
TEST(ConfigDirTest, ARelativeLocationIsIgnoredAsIfUnset) {
  // The fourth case shows that notices do not depend on which variable decided the folder: /x
  // comes from XDG_CONFIG_HOME, yet the relative HOME and XDG_CACHE_HOME are both reported, with
  // XDG_CACHE_HOME first.
  const struct {
    std::map<std::string, std::string, std::less<>> values;
    std::optional<fs::path> folder;
    std::vector<std::string> ignored;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}}, fs::path("/h/.config"), {"XDG_CONFIG_HOME"}},
      {{{"XDG_CONFIG_HOME", "./cfg"}}, std::nullopt, {"XDG_CONFIG_HOME"}},
      {{{"HOME", "home"}}, std::nullopt, {"HOME"}},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "h"}, {"XDG_CACHE_HOME", "c"}},
       fs::path("/x"),
       {"XDG_CACHE_HOME", "HOME"}},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x"), {}},
  };
  for (const auto& c : cases) {
    const EnvironmentSnapshot snapshot = env(c.values);
    EXPECT_EQ(config_dir(snapshot), c.folder);
    const auto notices = ignored_location_notices(snapshot);
    // The sizes must agree before the loop, because it uses the index of a notice to look up the
    // expected variable name.
    ASSERT_EQ(notices.size(), c.ignored.size());
    for (std::size_t i = 0; i < notices.size(); ++i) {
      EXPECT_EQ(notices[i], c.ignored[i] + " is \"" + c.values.at(c.ignored[i]) +
                                "\", which is not an absolute path, so it is ignored as if it "
                                "were unset; set it to an absolute path, or unset it");
    }
  }
}

TEST(FindDocumentsTest, NearestProjectDocumentAndUserFirst) {
  TempDir dir;
  const auto grand = dir.write("p/veltrax.yaml", "page_size: 2\n");
  fs::create_directories(dir.root() / "p/a/b");
  // Neither p/a/b nor p/a holds a document yet, so the search climbs until it reaches the one in
  // p.
  EXPECT_EQ(find_project_document(dir.root() / "p/a/b").value(), grand);
  // An empty document still counts as found and hides the one further up.
  const auto near = dir.write("p/a/b/veltrax.yaml", "");
  EXPECT_EQ(find_project_document(dir.root() / "p/a/b").value(), near);

  const auto user = dir.write("home/.config/veltrax/config.yaml", "page_size: 1\n");
  // The search starts in p/a, one level above the empty document just written, so the project
  // document found is again the one in p.
  const auto documents =
      find_config_documents(dir.root() / "p/a", env({{"HOME", (dir.root() / "home").string()}}));
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 2u);
  // The order of the list carries meaning: the user document comes first, so that the project
  // document, stacked later, overrides it.
  EXPECT_EQ((*documents)[0].path, user);
  EXPECT_EQ((*documents)[0].text, "page_size: 1\n");
  EXPECT_FALSE((*documents)[0].project);
  EXPECT_EQ((*documents)[1].path, grand);
  EXPECT_EQ((*documents)[1].text, "page_size: 2\n");
  EXPECT_TRUE((*documents)[1].project);
  // The status is the file's that was read.
  struct stat info {};
  ASSERT_EQ(::stat(grand.c_str(), &info), 0);
  EXPECT_EQ((*documents)[1].status.inode, static_cast<std::uint64_t>(info.st_ino));
  // No configuration folder: the project search still runs.
  EXPECT_EQ(find_config_documents(dir.root() / "p/a", env({})).value().size(), 1u);
}

TEST(FindDocumentsTest, ReadFailures) {
  TempDir dir;
  // A folder bearing the document's name is an error, not a document that is absent; skipping it
  // would silently drop a layer.
  fs::create_directories(dir.root() / "w/veltrax.yaml");
  const auto folder_doc = find_config_documents(dir.root() / "w", env({}));
  ASSERT_FALSE(folder_doc);
  EXPECT_EQ(folder_doc.error().text(),
            "could not read " + (dir.root() / "w/veltrax.yaml").string() +
                ": Is a directory\nnext: make that file readable, or remove it so the layer "
                "beneath it is used.");

  // The byte 0xff cannot occur in valid UTF-8. The project document holds an unclosed brace, but
  // the expected error concerns the user document, which comes first.
  const auto user = dir.write("c/veltrax/config.yaml", "a: \xff\n");
  dir.write("p/veltrax.yaml", "{");
  const auto bad_utf8 = find_config_documents(
      dir.root() / "p", env({{"XDG_CONFIG_HOME", (dir.root() / "c").string()}}));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), ConfigError::read(user, "stream did not contain valid UTF-8"));

  // A root user reads every file, so the denial is injected.
  const FileReader denied =
      [](const fs::path&) -> std::expected<std::optional<ReadFile>, std::string> {
    return std::unexpected("Permission denied");
  };
  const auto refused = find_config_documents(dir.root() / "p", env({}), denied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_word(), "config-read");
  EXPECT_EQ(refused.error().message, "Permission denied");
  // A missing file is a success without a value, which keeps it distinct from a file that exists
  // but cannot be read.
  EXPECT_EQ(read_optional_document(dir.root() / "missing.yaml").value(), std::nullopt);
}

TEST(ParseDocumentTest, SyntaxFaultsNameThePosition) {
  // The list opened after work is never closed. Only the start and the end of the message are
  // compared, since the middle holds the parser's own description of the position.
  const auto result = parse_document({"/p/veltrax.yaml", "sources:\n  work: [\n"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind_word(), "config-syntax");
  EXPECT_TRUE(result.error().text().starts_with("/p/veltrax.yaml: not valid YAML: "))
      << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with(
      "\nnext: correct the syntax at the position named above, then re-run."));
  // A second document after the separator is refused, not ignored, so no settings get lost
  // unnoticed.
  EXPECT_EQ(parse_document({"/p/veltrax.yaml", "a: 1\n---\nb: 2\n"}).error().message,
            "deserializing from YAML containing more than one document is not supported");
  // A document holding just a comment parses to null. Flattening accepts null as a layer without
  // settings, so such a file is valid.
  EXPECT_EQ(parse_document({"/p/veltrax.yaml", "# nothing\n"}).value(), json(nullptr));
}

// Puts key, value and origin into one string per setting, so a single comparison covers content
// and order.
std::vector<std::string> listing(const Layer& layer) {
  std::vector<std::string> out;
  for (const auto& s : layer)
    out.push_back(s.key.text() + "=" + s.value.dump() + " " + s.origin.text());
  return out;
}

// Mappings are descended into until a leaf is reached. Scalars, lists, null and the empty mapping
// are leaves: routes stays one list, write_policy keeps its null, and the empty config of home
// survives as {}.
TEST(DocumentSettingsTest, FlattensLeavesInKeyOrder) {
  const auto value = parse_document({"/p/veltrax.yaml",
                                     "sources:\n  work:\n    plugin: local-md\n    config:\n      "
                                     "root: tasks\n  home:\n    config: {}\n    routes: [a, b]\n"
                                     "page_size: 20\nwrite_policy:\n\"a.b\": 1\n"})
                         .value();
  EXPECT_EQ(
      listing(document_settings("/p/veltrax.yaml", value).value()),
      (std::vector<std::string>{"a.b=1 file /p/veltrax.yaml", "page_size=20 file /p/veltrax.yaml",
                                "sources.home.config={} file /p/veltrax.yaml",
                                "sources.home.routes=[\"a\",\"b\"] file /p/veltrax.yaml",
                                "sources.work.config.root=\"tasks\" file /p/veltrax.yaml",
                                "sources.work.plugin=\"local-md\" file /p/veltrax.yaml",
                                "write_policy=null file /p/veltrax.yaml"}));
  // The quoted YAML key a.b is one segment containing a dot. Its text looks the same as a path of
  // two segments, so the size has to be checked to tell them apart.
  EXPECT_EQ(document_settings("/p/veltrax.yaml", value).value()[0].key.size(), 1u);
  EXPECT_TRUE(document_settings("/p/veltrax.yaml", nullptr).value().empty());
}

// Null is the exception among roots that are not mappings: it gives an empty layer, as the test
// above shows.
TEST(DocumentSettingsTest, RefusesARootThatIsNotAMapping) {
  struct Case {
    json value;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {json::array({1}), "a list"}, {"word", "a string"}, {7, "a number"}, {true, "a boolean"}};
  for (const auto& c : cases) {
    const auto result = document_settings("/p/veltrax.yaml", c.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "the document's root: a configuration document must be a mapping of settings, but "
              "file /p/veltrax.yaml holds " +
                  c.kind +
                  "\nnext: write the document as `key: value` pairs — see `veltrax config show "
                  "--help` for the settings it may hold.");
  }
  // An empty name cannot be a path segment, so the refusal also reaches keys nested below a valid
  // root.
  EXPECT_FALSE(document_settings("/p/veltrax.yaml", json::parse(R"({"sources": {"": 1}})")));
}

}  // namespace
}  // namespace veltrax::core::config

namespace veltrax::core::config {
namespace {

// The four layers as a load stacks them: user, project, variables, flags.
TEST(LayersTest, EveryLayerKeepsItsOrigin) {
  TempDir dir;
  const auto user =
      dir.write("c/veltrax/config.yaml",
                "page_size: 10\noutput: json\ninteractive: false\n"
                "sources:\n  work:\n    plugin: local-md\n    config:\n      root: tasks\n");
  dir.write("p/veltrax.yaml", "page_size: 20\noutput: text\n");
  EnvironmentSnapshot snapshot;
  snapshot.values = {{"XDG_CONFIG_HOME", (dir.root() / "c").string()},
                     {"VELTRAX_OUTPUT", "json"},
                     {"VELTRAX_SOURCES__WORK__CONFIG", "inline"}};
  // Later layers win, so the order of the pushes sets the precedence: documents as found, then
  // variables, then flags.
  std::vector<Layer> layers;
  const auto documents = find_config_documents(dir.root() / "p", snapshot).value();
  ASSERT_EQ(documents.size(), 2u);
  for (const auto& document : documents) {
    layers.push_back(document_settings(document.path, parse_document(document).value()).value());
  }
  layers.push_back(environment_layer(snapshot).value());
  layers.push_back({Setting{SettingPath({"page_size"}), 30, Origin::flag("--page-size")}});
  std::vector<std::string> shown;
  // page_size goes from 10 to 20 to 30 and shows the flag as its origin. The variable sets
  // sources.work.config to plain text, which removes the root that the user document had placed
  // beneath it, while the neighbouring plugin setting stays.
  for (const auto& [key, s] : merge_layers(layers)) {
    shown.push_back(key.text() + "=" + s.value.dump() + " " + s.origin.text());
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{
                "interactive=false file " + user.string(),
                "output=\"json\" environment VELTRAX_OUTPUT", "page_size=30 flag --page-size",
                "sources.work.config=\"inline\" environment VELTRAX_SOURCES__WORK__CONFIG",
                "sources.work.plugin=\"local-md\" file " + user.string()}));
}

}  // namespace
}  // namespace veltrax::core::config
