/*
 * Covers three small rules used when items are copied between sources: when a write boundary is in
 * force, how bare task references get their source, and how a home project's list of members is
 * read. The functions are called directly on values, without an engine or a source. Refused member
 * lists are compared with the full message, so a change to that wording must be made here too.
 */
#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/qualify.hpp"

namespace veltrax::core {
namespace {

using config::SourceVisibility;

TEST(WritePolicyTest, BoundaryInForceWithCommandsOrADeclaredVisibility) {
  const config::WritePolicyConfig commands{std::nullopt, config::PolicyCommand{"check"}};
  struct Case {
    std::optional<config::WritePolicyConfig> policy;
    std::map<std::string, SourceVisibility> visibility;
    bool active;
  };
  // Unknown visibility alone leaves the boundary off, while a single source declared public or
  // private turns it on. A policy that is present turns it on too, even a default one with no
  // visibility given.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {}, false},
           {std::nullopt,
            {{"a", SourceVisibility::Unknown}, {"b", SourceVisibility::Unknown}},
            false},
           {std::nullopt,
            {{"a", SourceVisibility::Unknown}, {"b", SourceVisibility::Public}},
            true},
           {std::nullopt, {{"a", SourceVisibility::Private}}, true},
           {commands, {{"a", SourceVisibility::Unknown}}, true},
           {config::WritePolicyConfig{}, {}, true},
       }) {
    const auto boundary = build_write_policy_from_config(c.policy, c.visibility);
    EXPECT_EQ(boundary.active, c.active);
    // The configured policy is carried over as it is, none included.
    EXPECT_EQ(boundary.policy.commands, c.policy);
    // The configuration does not set a term scope; it stays none until something else supplies
    // one.
    EXPECT_FALSE(boundary.term_scope);
  }
}

// The text must parse, since the result is dereferenced without a check.
api::TaskRef ref(std::string_view text) {
  return *api::parse_task_ref(text);
}

TEST(QualifiedIdsTest, BareDeliveryEntriesTakeTheSource) {
  api::Task task;
  task.id = "T-1";
  task.title = "t";
  // With the source "work", T-2 becomes work:T-2, while the references that already name a source
  // stay as they are.
  task.delivers = {ref("T-2"), ref("other:T-3"), ref("a:b")};
  task.delivered_by = {ref("x:y:z"), ref("T-4")};
  const auto qualified = qualified_ids_of(task, GlobalId{"work", "T-1"});
  EXPECT_EQ(qualified.id, (GlobalId{"work", "T-1"}));
  EXPECT_EQ(qualified.item.delivers,
            (std::vector<api::TaskRef>{ref("work:T-2"), ref("other:T-3"), ref("a:b")}));
  EXPECT_EQ(qualified.item.delivered_by,
            (std::vector<api::TaskRef>{ref("x:y:z"), ref("work:T-4")}));
  EXPECT_EQ(qualified.item.title, "t");
}

TEST(ParseMembersTest, ReadsQualifiedProjectIdsOnePerSource) {
  const GlobalId home{"home", "P-1"};
  api::Metadata metadata;
  // A missing key means that the home has no members, which is not an error.
  EXPECT_EQ(parse_members(home, metadata), std::vector<GlobalId>{});
  // The id is split at its first colon, so "b:P:2" is project P:2 in source b. The order of the
  // list is kept, b before a.
  metadata["veltrax.members"] = nlohmann::json::array({"b:P:2", "a:P-1"});
  EXPECT_EQ(parse_members(home, metadata), (std::vector<GlobalId>{{"b", "P:2"}, {"a", "P-1"}}));
}

TEST(ParseMembersTest, RefusesWithTheReason) {
  const GlobalId home{"home", "P-1"};
  // The common ending of the refusals; each case below adds the part that names the fault.
  const std::string tail =
      "; a home's member list is a list of qualified project ids, at most one per source and "
      "none in the home's own";
  struct Case {
    nlohmann::json value;
    std::string message;
  };
  // The last case fails with one entry because the home project P-1 already counts as the project
  // in its own source.
  for (const auto& c : std::vector<Case>{
           {"a:P", R"(home:P-1 records veltrax.members as "a:P", which is not a list)"},
           {nlohmann::json::array({"a:1", 7}),
            R"(home:P-1 records veltrax.members as ["a:1",7], which holds 7, which is not a )"
            "qualified id"},
           {nlohmann::json::array({"Bad:1"}),
            R"(home:P-1 records veltrax.members as ["Bad:1"], which holds "Bad:1", which is not )"
            "a qualified id"},
           {nlohmann::json::array({"a:1", "a:2"}),
            R"(home:P-1 records veltrax.members as ["a:1","a:2"], which names a:2, a second )"
            "project in a"},
           {nlohmann::json::array({"home:9"}),
            R"(home:P-1 records veltrax.members as ["home:9"], which names home:9, a second )"
            "project in home"},
       }) {
    const api::Metadata metadata{{"veltrax.members", c.value}};
    const auto members = parse_members(home, metadata);
    // Prints the refused value, so a failing case can be found in the table.
    ASSERT_FALSE(members) << c.value.dump();
    EXPECT_EQ(members.error(), c.message + tail);
  }
}

}  // namespace
}  // namespace veltrax::core
