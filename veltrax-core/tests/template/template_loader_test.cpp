/*
 * Tests two steps on the way to a usable chain: finding a template's text by name, and merging the
 * declarations of the chain's files. Lookup goes through the search directories in the order added
 * and then through the registered templates, and a file has to lie inside the directory it was
 * found through. Merging picks one declaration per variable by how near its file is to the entry
 * along the references, and refuses declarations that disagree in type or items. The lookup tests
 * work on real files in a temporary folder, the merge tests on chains built in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "veltrax-core/template/loader.hpp"
#include "veltrax-core/template/merge.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using template_testing::TemplateFolder;

// The first bad directory is the one reported; those after it are not mentioned.
TEST(TemplateLoaderTest, ChecksEverySearchDirectoryInOrder) {
  TemplateFolder folder;
  TemplateLoader loader;
  add_search_directory(loader, folder.dir("good"));
  EXPECT_TRUE(check_search_path(loader));

  const std::string file = folder.write("plain.md", "x");
  // Adding a path does not report a problem here; it shows when check_search_path is called, so
  // the bad entries can be put in first.
  add_search_directory(loader, file);
  add_search_directory(loader, folder.path("missing"));
  auto checked = check_search_path(loader);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            TemplateError(template_error::SearchPath{file, "it is not a directory"}));

  // Drops the plain file, the second of the three entries, so that the missing directory is now
  // the first bad one.
  loader.search_path.erase(loader.search_path.begin() + 1);
  checked = check_search_path(loader);
  ASSERT_FALSE(checked);
  // The reason is the system's text for a path that does not exist, so it depends on the
  // platform's wording.
  EXPECT_EQ(checked.error(), TemplateError(template_error::SearchPath{
                                 folder.path("missing"), "No such file or directory"}));
}

// The same name is planted in several places with different contents, so the text that comes back
// tells which place won.
TEST(TemplateLoaderTest, FindsFilesBeforeRegisteredTemplates) {
  TemplateFolder folder;
  folder.write("first/both.md", "first");
  folder.write("second/both.md", "second");
  folder.write("second/only.md", "only second");
  folder.write("second/sub/deep.md", "deep");
  // Makes a folder called dir.md in the first directory, in the way of the real file in the
  // second.
  folder.dir("first/dir.md");
  folder.write("second/dir.md", "a file");
  folder.write("outside.md", "outside");

  TemplateLoader loader;
  add_search_directory(loader, folder.dir("first"));
  add_search_directory(loader, folder.dir("second"));
  // Would win if registered templates were looked at first; the file in the first directory is
  // expected instead.
  add_named_template(loader, "both.md", "registered");
  add_named_template(loader, "named", "first registration");
  // A second registration of one name does not replace the first.
  add_named_template(loader, "named", "second registration");
  add_named_template(loader, "../outside.md", "registered outside");
  add_named_template(loader, "/abs.md", "registered absolute");

  // An empty expectation means not found. A dot segment in the middle, as in `sub/./deep.md`, is
  // accepted, while a leading one is not. outside.md does exist one level up, so a name that
  // climbs out and finds nothing was stopped by the rule and not by a missing file.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"both.md", "first"},
      {"only.md", "only second"},
      {"sub/deep.md", "deep"},
      {"sub/./deep.md", "deep"},
      // A folder of that name is passed over.
      {"dir.md", "a file"},
      {"named", "first registration"},
      // Names that leave the search path are only ever registered ones.
      {"../outside.md", "registered outside"},
      {"sub/../../outside.md", std::nullopt},
      {"./only.md", std::nullopt},
      {folder.path("outside.md"), std::nullopt},
      {"/abs.md", "registered absolute"},
      {"", std::nullopt},
      {"nowhere.md", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto found = find_template(loader, name);
    // The outer layer says the lookup went without error, the inner one whether there was a text;
    // a name not found is no error at this level.
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*found, expected) << name;
  }
}

// What counts is where a link ends, not that it is a link: links that resolve to a place inside
// the directory work, whether relative, absolute or to a folder.
TEST(TemplateLoaderTest, LinksFindOnlyFilesInsideTheirSearchDirectory) {
  TemplateFolder folder;
  const std::string secret = folder.write("secrets.env", "TOKEN=hunter2");
  folder.write("templates/inner/real.md", "inside");
  const std::string templates = folder.dir("templates");
  namespace fs = std::filesystem;
  fs::create_symlink("../secrets.env", templates + "/relative-out.md");
  fs::create_symlink(secret, templates + "/absolute-out.md");
  fs::create_symlink("/etc/passwd", templates + "/passwd.md");
  // Points at the parent of the search directory, so `up/secrets.env` has no `..` in its name and
  // can be stopped just by resolving the path.
  fs::create_symlink("..", templates + "/up");
  fs::create_symlink("inner/real.md", templates + "/relative-in.md");
  fs::create_symlink(templates + "/inner/real.md", templates + "/absolute-in.md");
  fs::create_symlink("inner", templates + "/linked-dir");

  TemplateLoader loader;
  add_search_directory(loader, templates);
  // Gives the refused link a fallback: lookup has to go on to the registered templates instead of
  // ending at the link.
  add_named_template(loader, "passwd.md", "registered");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"relative-out.md", std::nullopt},
      {"absolute-out.md", std::nullopt},
      {"up/secrets.env", std::nullopt},
      // Passed over on the search path like a missing file.
      {"passwd.md", "registered"},
      {"relative-in.md", "inside"},
      {"absolute-in.md", "inside"},
      {"linked-dir/real.md", "inside"},
  };
  for (const auto& [name, expected] : cases) {
    auto found = find_template(loader, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*found, expected) << name;
  }
}

TEST(TemplateLoaderTest, RefusesAFoundFileThatIsNotUtf8) {
  TemplateFolder folder;
  // A lone 0xE9 opens a multi-byte sequence in UTF-8 that never follows, so the text is invalid at
  // its last byte.
  folder.write("bad.md", "caf\xE9");
  TemplateLoader loader;
  add_search_directory(loader, folder.dir());
  auto found = find_template(loader, "bad.md");
  // A file that is found but unusable is an error, not an absent template, so lookup does not pass
  // it over.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), TemplateError(template_error::Malformed{"bad.md", "it is not UTF-8 text",
                                                                   std::nullopt}));
}

// A chain file with its references and declarations (name:type, or
// name:list:items).
LoadedTemplate chain_file(std::string name, std::vector<std::string> references,
                          std::vector<TemplateVariable> variables) {
  LoadedTemplate file;
  file.name = std::move(name);
  file.references = std::move(references);
  // Stamps the file's name on its declarations, which merge_declaration leaves blank; conflicts
  // are reported by that name. It has to run before the vector is moved into the file.
  for (TemplateVariable& variable : variables) variable.declared_in = file.name;
  file.variables = std::move(variables);
  return file;
}

TemplateVariable merge_declaration(std::string name, VariableType type,
                                   std::string description = "d",
                                   std::optional<ItemType> items = std::nullopt) {
  // Required and without default, so that declarations in these tests differ just in name, type,
  // description and items.
  return TemplateVariable{std::move(name), std::move(description), type, items, true, {}, ""};
}

// Place and content are settled separately: the place comes from the first file in chain order
// that has the name, the content from the file nearest the entry.
TEST(TemplateMergeTest, TakesTheNearestDeclarationAtTheFirstPlace) {
  // Chain order: entry, b (depth 2, through a), u (reached by nothing), a
  // (depth 1).
  const std::vector<LoadedTemplate> files{
      chain_file("entry", {"a", "not-in-chain"},
                 {merge_declaration("title", VariableType::string, "entry's"),
                  merge_declaration("only", VariableType::integer)}),
      chain_file("b", {},
                 {merge_declaration("x", VariableType::text, "b's"),
                  merge_declaration("title", VariableType::string, "b's")}),
      chain_file("u", {}, {merge_declaration("y", VariableType::text, "u's")}),
      chain_file("a", {"b"},
                 {merge_declaration("y", VariableType::text, "a's"),
                  merge_declaration("x", VariableType::text, "a's"),
                  merge_declaration("title", VariableType::string, "a's")}),
  };
  // x first appears in b but is taken from a, at depth 1 against 2. y first appears in u, which no
  // file refers to, so a's declaration fills that place. title is the entry's own, at depth 0. The
  // reference to a name outside the chain is passed over.
  auto merged = merge_chain_variables(files);
  ASSERT_TRUE(merged) << template_error_message(merged.error());
  std::vector<std::string> seen;
  for (const TemplateVariable& v : *merged) seen.push_back(v.name + "=" + v.description);
  EXPECT_EQ(seen, (std::vector<std::string>{"title=entry's", "only=d", "x=a's", "y=a's"}));
  // The whole declaration is taken over, its origin included, not just the description.
  EXPECT_EQ((*merged)[2].declared_in, "a");

  // A chain of one comes back unchanged, even though its references now lead nowhere.
  auto alone = merge_chain_variables({files[0]});
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, files[0].variables);
}

// The error names the winning declaration first and the one that disagrees second.
TEST(TemplateMergeTest, RefusesDeclarationsThatDisagree) {
  // Depth beats chain order: a (depth 1) wins over b (depth 2).
  auto by_type = merge_chain_variables({
      chain_file("entry", {"a"}, {}),
      chain_file("b", {}, {merge_declaration("x", VariableType::integer)}),
      chain_file("a", {"b"}, {merge_declaration("x", VariableType::string)}),
  });
  ASSERT_FALSE(by_type);
  EXPECT_EQ(by_type.error(), TemplateError(template_error::ChainConflict{
                                 "x", ChainAttribute::type, "string", "a", "integer", "b"}));

  // Both files are at depth 1, so chain order breaks the tie and p is named first. The types agree
  // as lists, which leaves the items as the attribute in conflict.
  auto by_items = merge_chain_variables({
      chain_file("entry", {"p", "q"}, {}),
      chain_file("p", {}, {merge_declaration("x", VariableType::list, "d", ItemType::string)}),
      chain_file("q", {}, {merge_declaration("x", VariableType::list, "d", ItemType::object)}),
  });
  ASSERT_FALSE(by_items);
  EXPECT_EQ(by_items.error(), TemplateError(template_error::ChainConflict{
                                  "x", ChainAttribute::items, "string", "p", "object", "q"}));
}

}  // namespace
}  // namespace veltrax::core
