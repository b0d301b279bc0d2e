/*
 * Checks the table of GraphQL documents and the lookups keyed by document text. A document sent as
 * plain text must lead back to its row, its phrase for messages, and its whole-issue variant if it
 * has one. The rest guards the documents themselves: fragments that match their uses, and
 * mutations told apart from queries.
 */
#include "veltrax-github-projects/operations.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "veltrax-github-projects/transport.hpp"

namespace veltrax::github {
namespace {

TEST(OperationsTable, EachDocumentNamesItsOwnRowFromACopiedText) {
  std::set<std::string> documents;
  for (const Operation& row : OPERATIONS) {
    // The copy lives at another address, so the lookup can succeed only by comparing text.
    const std::string copy(row.document->data(), row.document->size());
    EXPECT_EQ(operation_phrase(copy), row.phrase) << row.key;
    EXPECT_EQ(find_operation(copy), &row);
    EXPECT_TRUE(documents.insert(copy).second) << row.key << " repeats another row's text";
    EXPECT_TRUE(copy.starts_with("query(") || copy.starts_with("mutation(")) << row.key;
    EXPECT_EQ(is_mutation_document(copy), copy.starts_with("mutation(")) << row.key;
    // The match is exact: one character more or less falls back to the general phrase.
    EXPECT_EQ(operation_phrase(copy + "\n"), "talking to GitHub") << row.key;
    EXPECT_EQ(operation_phrase(copy.substr(0, copy.size() - 1)), "talking to GitHub") << row.key;
  }
  EXPECT_EQ(operation_phrase("query{viewer{login}}"), "talking to GitHub");
  // Pins two positions, so inserting or reordering rows before them shows up here.
  EXPECT_EQ(OPERATIONS[0].key, "SEARCH_BOARD_ISSUES");
  EXPECT_EQ(OPERATIONS[40].key, "CLEAR_FIELD_WHOLE");
}

TEST(OperationsTable, DefinesExactlyTheFragmentsItSpreads) {
  const std::regex spread(R"(\.\.\.([A-Za-z]+))");
  const std::regex definition(R"(fragment ([A-Za-z]+) on)");
  for (const Operation& row : OPERATIONS) {
    std::set<std::string> spreads;
    std::set<std::string> defined;
    for (std::sregex_iterator it(row.document->begin(), row.document->end(), spread), end;
         it != end; ++it) {
      // An inline fragment written `...on Type` also matches the pattern, with "on" as its name,
      // and needs no definition.
      if ((*it)[1] != "on") spreads.insert((*it)[1]);
    }
    for (std::sregex_iterator it(row.document->begin(), row.document->end(), definition), end;
         it != end; ++it) {
      EXPECT_TRUE(defined.insert((*it)[1]).second)
          << row.key << " defines " << (*it)[1] << " twice";
    }
    // Equal sets catch both a spread without a definition and a definition that nothing spreads.
    EXPECT_EQ(spreads, defined) << row.key;
  }
}

TEST(OperationsTable, PairsEachPlainWriteWithItsWholeIssueVariant) {
  EXPECT_EQ(whole_issue_variant(std::string(UPDATE_ISSUE)), &UPDATE_ISSUE_WHOLE);
  EXPECT_EQ(whole_issue_variant(ADD_COMMENT), &ADD_COMMENT_WHOLE);
  EXPECT_EQ(whole_issue_variant(CLEAR_FIELD), &CLEAR_FIELD_WHOLE);
  // A whole-issue document has no further variant, and neither has a write outside the pairs.
  EXPECT_EQ(whole_issue_variant(UPDATE_ISSUE_WHOLE), nullptr);
  EXPECT_EQ(whole_issue_variant(DELETE_COMMENT), nullptr);
  for (const auto& pair : WHOLE_ISSUE_PAIRS) {
    // The variant asks the same mutation with the same input.
    const std::string plain_head = pair.plain->substr(0, pair.plain->find(','));
    // Cutting at the first comma and then at the first closing parenthesis leaves the opening up
    // to the first variable: `mutation($input:X!){x}` gives `mutation($input:X!`. The variant may
    // declare more variables after it.
    EXPECT_TRUE(pair.whole->starts_with(plain_head.substr(0, plain_head.find(')')))) << *pair.whole;
  }
}

TEST(MutationDocument, IsDecidedByTheFirstWordAfterWhiteSpace) {
  // Leading white space includes U+00A0 and U+3000, the word is case-sensitive, and a cut-off
  // "mutatio" or empty text is not a mutation.
  const std::pair<const char*, bool> cases[] = {
      {"mutation($input:X!){x}", true},
      {"\n  mutation($input:X!){x}", true},
      {"\u00a0\u3000mutation", true},
      {"Mutation($input:X!){x}", false},
      {"query($id:ID!){x}", false},
      {"mutatio", false},
      {"", false},
  };
  for (const auto& [text, mutation] : cases)
    EXPECT_EQ(is_mutation_document(text), mutation) << text;
}

}  // namespace
}  // namespace veltrax::github
