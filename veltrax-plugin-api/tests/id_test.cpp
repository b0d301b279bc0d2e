/*
 * Pins which spellings of source names, item kinds, task references, dependency endpoints and
 * repository origins are accepted, and the exact text of each refusal. The colon rule runs through
 * most of it: what stands before the first colon has to be a valid source name, and the rest is
 * the native id. Accepted texts come back unchanged, with no trimming or case folding.
 */
#include "veltrax-plugin-api/id.hpp"

#include <gtest/gtest.h>

#include "platform/quoted.hpp"

namespace veltrax::api {
namespace {

SourceName source(std::string_view text) {
  return SourceName::create(text).value();
}

// Takes the name with its quotes already on. The task reference and endpoint tests use it too,
// because those parsers pass on the source name's refusal word for word.
std::string source_name_refusal(std::string_view quoted) {
  return "configuration for this source is invalid: source name " + std::string(quoted) +
         " is not usable; names must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and "
         "hyphens, starting with a letter or digit)";
}

// The edges of the pattern: a single character, a digit in first place and a hyphen at the end are
// all allowed.
TEST(SourceNameTest, AcceptsNamesOfThePattern) {
  for (std::string_view text : {"work", "a", "0", "my-source-2", "a-"}) {
    auto name = SourceName::create(text);
    ASSERT_TRUE(name) << text;
    EXPECT_EQ(name->str(), text);
  }
}

// The quoted form escapes the tab as backslash and t but leaves the non-ASCII letter as it is.
TEST(SourceNameTest, RefusesOtherTextsQuotingThem) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"-a", R"("-a")"},
      {"Work", R"("Work")"},
      {"my_source", R"("my_source")"},
      {"my source", R"("my source")"},
      {"wörk", R"("wörk")"},
      {"a\tb", R"("a\tb")"},
  };
  for (const auto& c : cases) {
    auto name = SourceName::create(c.text);
    ASSERT_FALSE(name) << c.text;
    EXPECT_EQ(name.error().display(), source_name_refusal(c.quoted));
  }
}

TEST(ItemKindTest, WordsMatchExactly) {
  EXPECT_EQ(match_item_kind_word("project"), ItemKind::project);
  // Matching is case-sensitive, and the refusal offers just task and project; `document` belongs
  // to RenderedItemKind.
  EXPECT_EQ(match_item_kind_word("Task").error(),
            "unknown variant `Task`, expected `task` or `project`");
  EXPECT_EQ(word(RenderedItemKind::document), "document");
  EXPECT_EQ(word(RenderedItemKind::project), "project");
}

// qualify_native_id leaves an id alone once it has a colon, so "a:b" stays as it is.
// join_qualified_id prefixes the same id and gives "work:a:b".
TEST(QualifiedIdTest, QualifiesOnlyIdsWithoutAColon) {
  EXPECT_EQ(qualify_native_id("ENG-1", source("work")), "work:ENG-1");
  EXPECT_EQ(qualify_native_id("a:b", source("work")), "a:b");
  EXPECT_EQ(join_qualified_id(source("work"), "a:b"), "work:a:b");
}

// A split needs a valid source name before the colon and something after it. "Work:1" fails on its
// capital letter, "work:" and ":x" on their empty halves.
TEST(QualifiedIdTest, SplitsAtTheFirstColon) {
  for (std::string_view yes : {"work:ENG-1", "work:a:b"}) EXPECT_TRUE(split_qualified_id(yes));
  for (std::string_view no : {"work:", ":x", "ENG-1", "Work:1", ""}) {
    EXPECT_FALSE(split_qualified_id(no)) << no;
  }
}

// The ideographic space U+3000 counts as whitespace too. Surrounding blanks are accepted and kept,
// so a caller gets back exactly what it passed.
TEST(PluginKindTest, NeedsANonWhitespaceCharacter) {
  EXPECT_EQ(check_plugin_kind("local-md"), "local-md");
  EXPECT_EQ(check_plugin_kind(" local-md\t"), " local-md\t");
  for (std::string_view text : {"", " \t ", "\u3000"}) {
    EXPECT_EQ(check_plugin_kind(text).error(),
              "plugin kind must contain a non-whitespace character");
  }
}

TEST(TaskRefTest, AcceptsBareAndQualifiedSpellingsUnchanged) {
  for (std::string_view text : {"ENG-1", "work:ENG-1", "work:a:b"}) {
    auto ref = parse_task_ref(text);
    ASSERT_TRUE(ref) << text;
    EXPECT_EQ(ref->str(), text);
  }
  EXPECT_FALSE(parse_task_ref("ENG-1")->is_qualified());
  EXPECT_TRUE(parse_task_ref("work:ENG-1")->is_qualified());
}

TEST(TaskRefTest, RefusesWithFixedTexts) {
  const struct {
    std::string_view text;
    std::string refusal;
  } cases[] = {
      {"", "an empty string names no task"},
      {"work:", R"("work:" names a source and no task in it)"},
      {"Bad:1", source_name_refusal(R"("Bad")")},
      // The source part is checked before anything after the colon.
      {"Bad:", source_name_refusal(R"("Bad")")},
      {":1", source_name_refusal(R"("")")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_task_ref(c.text).error(), c.refusal) << c.text;
}

// Everything after the first colon is the native id, further colons included: "x:y:z" is source x
// with id y:z, while id() returns the joined text.
TEST(DependencyEndpointTest, ColonDecidesTheForm) {
  auto local = parse_dependency_endpoint("T-1", ItemKind::task);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->is_qualified());
  EXPECT_EQ(local->source(), std::nullopt);

  auto qualified = parse_dependency_endpoint("x:y:z", ItemKind::project);
  ASSERT_TRUE(qualified);
  EXPECT_TRUE(qualified->is_qualified());
  EXPECT_EQ(qualified->id(), "x:y:z");
  EXPECT_EQ(qualified->kind(), ItemKind::project);
  EXPECT_EQ(qualified->source(), "x");
  EXPECT_EQ(*qualified, DependencyEndpoint::qualified(source("x"), "y:z", ItemKind::project));
  // The form takes part in equality: a local endpoint with the same text and kind is still a
  // different endpoint.
  EXPECT_NE(*qualified, DependencyEndpoint::local("x:y:z", ItemKind::project));
}

TEST(DependencyEndpointTest, RefusesWithFixedTexts) {
  const struct {
    std::string_view text;
    std::string refusal;
  } cases[] = {
      {"", "a dependency endpoint id cannot be empty"},
      {"work:", "a qualified dependency endpoint must name a native id"},
      {"Bad:", source_name_refusal(R"("Bad")")},
      {"Work:1", source_name_refusal(R"("Work")")},
  };
  for (const auto& c : cases) {
    // The kind has no influence on the refusal, so every case is run with each of them.
    for (auto kind : kAllItemKinds) {
      EXPECT_EQ(parse_dependency_endpoint(c.text, kind).error(), c.refusal) << c.text;
    }
  }
}

// At least three segments are needed and more are fine. A port may follow the host, letter case is
// kept, and .GIT in capitals does not count as the refused suffix.
TEST(RepositoryTest, AcceptsNormalizedOriginsUnchanged) {
  for (std::string_view text : {"host/acme/widgets", "host/group/sub/name", "Host/Acme/Widgets",
                                "host/acme/widgets.GIT", "host:8080/acme/widgets"}) {
    auto repository = parse_repository_origin(text);
    ASSERT_TRUE(repository) << text;
    EXPECT_EQ(repository->str(), text);
  }
}

// Refused are a scheme, a .git suffix, fewer than three segments, empty, "." or ".." segments, and
// blanks, among them the no-break space U+00A0.
TEST(RepositoryTest, RefusesOtherTextsQuotingThem) {
  for (std::string_view text :
       {"", "https://host/acme/widgets", "host/acme/widgets.git", "host/acme", "host//widgets",
        "host/acme/widgets/", "host/./widgets", "host/../widgets", "host/acme/wid gets",
        "host/acme/wid\u00a0gets", "/host/acme/widgets"}) {
    auto repository = parse_repository_origin(text);
    ASSERT_FALSE(repository) << text;
    EXPECT_EQ(repository.error(),
              platform::quoted_form(text) +
                  " is not a normalized repository origin; use host/owner/name without a scheme "
                  "or .git suffix");
  }
  // Spelled out in full, so that the quoting is pinned without help from quoted_form, which builds
  // the expected text in the loop above.
  EXPECT_EQ(parse_repository_origin("host/acme").error(),
            "\"host/acme\" is not a normalized repository origin; use host/owner/name without a "
            "scheme or .git suffix");
  EXPECT_EQ(parse_repository_origin("a\tb/c/d").error(),
            "\"a\\tb/c/d\" is not a normalized repository origin; use host/owner/name without a "
            "scheme or .git suffix");
}

TEST(RepositoryTest, ListRefusesTheFirstRepeatAndKeepsOrder) {
  const auto list = [](std::initializer_list<std::string_view> texts) {
    std::vector<Repository> out;
    for (auto text : texts) out.push_back(parse_repository_origin(text).value());
    return out;
  };
  // Both a and b repeat here; the third entry is the first repeat met, so a is the one named.
  EXPECT_EQ(check_repository_list(list({"h/o/a", "h/o/b", "h/o/a", "h/o/b"})).error(),
            "\"h/o/a\" is listed twice; a repository list names each origin once");
  // Origins are compared exactly: H/o/b and h/o/b differ in case and may stand in one list.
  auto kept = check_repository_list(list({"h/o/b", "h/o/a", "H/o/b"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, list({"h/o/b", "h/o/a", "H/o/b"}));
}

}  // namespace
}  // namespace veltrax::api
