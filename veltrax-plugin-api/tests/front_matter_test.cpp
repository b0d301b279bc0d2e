/*
 * Checks how YAML front matter becomes dependencies, labels, classification words and variable
 * entries, and how dependencies are written back. Samples are parsed by a small helper and handed
 * to the readers as nodes, so the type YAML gives a scalar decides much: 42 is a number, "42" is a
 * string. Dependency and label faults all give one general message, while a classification word is
 * refused with the exact cause. The variables reader works through callbacks, so the tests bring
 * an error type of their own.
 */
#include "veltrax-plugin-api/front_matter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrax::api {
namespace {

using platform::YamlNode;

// Parsing gives a result that holds an optional document, hence the two dereferences. The node is
// returned by value, so it outlives the local result.
YamlNode yaml(std::string_view text) {
  auto parsed = platform::parse_yaml(text);
  EXPECT_TRUE(parsed.has_value() && parsed->has_value()) << text;
  return **parsed;
}

TEST(DetailedDependency, ReadsWhatTheEntryGives) {
  struct Case {
    const char* text;
    DetailedDependency entry;
  };
  // A missing kind means `blocks`, and a null item is the same as none. Integer keys count the
  // members from 0: id, kind, item. Position 9 names no member and is skipped, and the quoted '0'
  // is an unknown name, not a position.
  const Case cases[] = {
      {"id: T-1", {"T-1", DependencyKind::blocks, std::nullopt}},
      {"id: T-1\nkind: related\nitem: project",
       {"T-1", DependencyKind::related, ItemKind::project}},
      {"id: T-1\nitem: null", {"T-1", DependencyKind::blocks, std::nullopt}},
      {"id: \"42\"", {"42", DependencyKind::blocks, std::nullopt}},
      {"id: T-1\nkind: {related: null}\nnote: skipped", {"T-1", DependencyKind::related, {}}},
      {"kind: blocks\nid: 'x:y'", {"x:y", DependencyKind::blocks, std::nullopt}},
      // A position stands for a member's name, and for a word in its mapping form.
      {"0: T-1\n1: related\n2: project", {"T-1", DependencyKind::related, ItemKind::project}},
      {"id: T-1\nkind: {1: ~}\n9: skipped\n'0': skipped",
       {"T-1", DependencyKind::related, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto read = read_detailed_dependency(yaml(c.text));
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.entry) << c.text;
  }
}

TEST(DetailedDependency, AnyFaultShowsOnlyTheUntaggedText) {
  // Faults include a null kind, an unquoted number as id, a word in the wrong case and a bare
  // position as a kind. `0: T-1` with `id: T-2` gives the same member twice. Unknown string keys
  // are skipped, but a key that is a boolean, negative, fractional, null or a list spoils the
  // entry.
  for (const char* text :
       {"id: T-1\nkind: null", "kind: blocks", "id: 42", "id: true", "id: T-1\nkind: Blocks",
        "id: T-1\nitem: document", "- id: T-1", "id: T-1\nkind: {related: 1}", "just-a-string",
        "id: T-1\nkind: 1", "id: T-1\nkind: {2: ~}", "0: T-1\nid: T-2", "id: T-1\ntrue: x",
        "id: T-1\n-1: x", "id: T-1\n1.5: x", "id: T-1\n~: x", "id: T-1\n[a]: x"}) {
    auto read = read_detailed_dependency(yaml(text));
    ASSERT_FALSE(read.has_value()) << text;
    // The exact cause is lost on purpose of the form: the message says only that no variant
    // matched.
    EXPECT_EQ(read.error(), "data did not match any variant of untagged enum Dependency") << text;
  }
}

TEST(DetailedLabel, ReadsIdNameAndAnOptionalColour) {
  auto plain = read_detailed_label(yaml("id: L1\nname: bug\nextra: 1"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (Label{"L1", "bug", std::nullopt}));
  // A null colour is the same as none, but a number is refused, as `color: 1` shows below.
  auto null_colour = read_detailed_label(yaml("id: L1\nname: bug\ncolor: ~"));
  ASSERT_TRUE(null_colour.has_value());
  EXPECT_EQ(null_colour->color, std::nullopt);
  auto coloured = read_detailed_label(yaml("id: L1\nname: bug\ncolor: red"));
  ASSERT_TRUE(coloured.has_value());
  EXPECT_EQ(coloured->color, "red");

  for (const char* text :
       {"name: bug", "id: L1", "id: L1\nname: 3", "id: L1\nname: bug\ncolor: 1"}) {
    auto read = read_detailed_label(yaml(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), "data did not match any variant of untagged enum LabelInput");
  }
}

TEST(ClassificationWord, IsExactlyPublicOrPrivate) {
  EXPECT_EQ(read_classification_word(yaml("public")), Classification::public_);
  EXPECT_EQ(read_classification_word(yaml("'private'")), Classification::private_);
  // The word's single-entry mapping form reads as every word does.
  EXPECT_EQ(read_classification_word(yaml("{private: ~}")), Classification::private_);
  // Case matters, in the mapping form too. That form needs exactly one key with a null value, so
  // an empty mapping and one with two words are refused alike.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"Private", "unknown variant `Private`, expected `public` or `private`"},
      {"{Private: ~}", "unknown variant `Private`, expected `public` or `private`"},
      {"{private: 1}", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{public: ~, private: ~}", "invalid value: map, expected map with a single key"},
      {"[public]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, refusal] : refusals) {
    // Comparing with an unexpected value checks both that the read failed and that the message
    // matches.
    EXPECT_EQ(read_classification_word(yaml(text)), std::unexpected(std::string(refusal))) << text;
  }
}

TEST(WrittenDependencies, NameTheItemDependedOnInOrder) {
  auto source = SourceName::create("work");
  ASSERT_TRUE(source.has_value());
  // Both edges start at T-1. What is written is the far end, so T-1 appears in neither entry.
  std::vector<DependencyEdge> edges = {
      {DependencyEndpoint::local("T-1", ItemKind::task),
       DependencyEndpoint::local("P-9", ItemKind::project), DependencyKind::related},
      {DependencyEndpoint::local("T-1", ItemKind::task),
       DependencyEndpoint::qualified(*source, "T-2", ItemKind::task), DependencyKind::blocks},
  };
  auto entries = written_dependencies(edges);
  // A local id is written bare, and a qualified one gets its source in front: `work` and T-2 give
  // work:T-2. The order of the edges is kept.
  EXPECT_THAT(entries, testing::ElementsAre(
                           WrittenDependency{"P-9", DependencyKind::related, ItemKind::project},
                           WrittenDependency{"work:T-2", DependencyKind::blocks, ItemKind::task}));
  auto text = platform::emit_yaml(to_yaml(entries[0]));
  ASSERT_TRUE(text.has_value());
  // The item kind is always spelled out here, although a reader would accept an entry without it.
  EXPECT_EQ(*text, "id: P-9\nkind: related\nitem: project\n");
  // What is written reads back as the same dependency.
  auto read = read_detailed_dependency(to_yaml(entries[0]));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (DetailedDependency{"P-9", DependencyKind::related, ItemKind::project}));
}

// The tests' own error type. read_variable_entries returns whatever error its callbacks produce,
// so it need not know this type in advance.
struct KeyFailure {
  std::string key_path;
  std::string message;
};

// Reads one variable's declaration. A value that is not a string fails, and that failure ends the
// whole read.
std::expected<std::string, KeyFailure> declaration_text(const std::string& name,
                                                        const YamlNode& value) {
  if (!value.is_string()) return std::unexpected(KeyFailure{name, "bad declaration"});
  return value.text();
}

// Builds the error for faults the reader finds itself, such as a key that is not a string.
KeyFailure key_failure(std::string key_path, std::string_view message) {
  return KeyFailure{std::move(key_path), std::string(message)};
}

TEST(VariableEntries, ReadInDocumentOrderUntilTheFirstFailure) {
  auto read =
      read_variable_entries(yaml("title: text\nowner: person"), declaration_text, key_failure);
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(*read, testing::ElementsAre(std::pair<std::string, std::string>{"title", "text"},
                                          std::pair<std::string, std::string>{"owner", "person"}));

  auto bad_key =
      read_variable_entries(yaml("title: text\n1: number"), declaration_text, key_failure);
  ASSERT_FALSE(bad_key.has_value());
  // The path is made of the section and the key, so the integer key 1 is reported as variables.1.
  EXPECT_EQ(bad_key.error().key_path, "variables.1");
  EXPECT_EQ(bad_key.error().message, "is not a string key");

  // Both entries are faulty, and the first in the document is reported. Keys are therefore not all
  // checked before the first declaration is read.
  auto bad_declaration =
      read_variable_entries(yaml("title: [1]\n1: number"), declaration_text, key_failure);
  ASSERT_FALSE(bad_declaration.has_value());
  EXPECT_EQ(bad_declaration.error().message, "bad declaration");

  // An empty mapping is no fault: it succeeds with no entries.
  auto none = read_variable_entries(yaml("{}"), declaration_text, key_failure);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace veltrax::api
