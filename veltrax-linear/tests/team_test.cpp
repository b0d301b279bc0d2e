/*
 * Checks how Linear's answer about a team becomes a TeamContext, and how a status is then found in
 * one by name. The helpers build a complete answer and the tests spoil one part of it at a time,
 * so the expected message shows which check caught it. No server is involved: parsing and lookup
 * work on plain values passed in by the tests.
 */
#include "veltrax-linear/team.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {
namespace {

using nlohmann::json;

// The workflow states sit inside team-1, while the project statuses belong to the whole answer.
// Both lists say they have no further page, so they count as complete until a test changes that.
// Entries in teams_extra follow team-1.
json team_answer(json states, json statuses, json teams_extra = json::array()) {
  json teams =
      json::array({{{"id", "team-1"},
                    {"states", {{"nodes", states}, {"pageInfo", {{"hasNextPage", false}}}}}}});
  for (const json& extra : teams_extra) teams.push_back(extra);
  return {{"organization", {{"id", "org-1"}}},
          {"teams", {{"nodes", teams}}},
          {"projectStatuses", {{"nodes", statuses}, {"pageInfo", {{"hasNextPage", false}}}}}};
}

// Has no position. Workflow states parse without one, but project statuses need it, so tests that
// want a valid project status add it.
json status_node(std::string id, std::string name, std::string type) {
  return {{"id", id}, {"name", name}, {"type", type}};
}

TEST(LinearTeam, ReadsTheTeamAnswer) {
  json statuses =
      json::array({status_node("p1", "Planned", "planned"), status_node("p2", "Live", "started"),
                   status_node("p3", "Old", "canceled")});
  // The largest position comes first and a negative one last, so 3.0 cannot come from taking the
  // last entry or from starting at the wrong end.
  statuses[0]["position"] = 3;
  statuses[1]["position"] = 1.5;
  statuses[2]["position"] = -2;
  const auto context = parse_team_context(
      team_answer(json::array({status_node("s1", "Todo", "unstarted")}), statuses), "lin", "ENG");
  ASSERT_TRUE(context.has_value()) << context.error().display();
  EXPECT_EQ(context->team_id, "team-1");
  EXPECT_EQ(context->organization_id, "org-1");
  ASSERT_EQ(context->workflow_states.size(), 1u);
  EXPECT_EQ(context->workflow_states[0].name.str(), "Todo");
  EXPECT_EQ(context->project_statuses.size(), 3u);
  EXPECT_EQ(context->highest_project_status_position, 3.0);
}

TEST(LinearTeam, RefusesUnusableAnswers) {
  json no_org = team_answer(json::array(), json::array());
  // A null organization is accepted; the refusals start further down.
  no_org["organization"] = nullptr;
  ASSERT_TRUE(parse_team_context(no_org, "lin", "ENG").has_value());

  json negative = team_answer(json::array(), json::array({status_node("p", "A", "planned")}));
  negative["projectStatuses"]["nodes"][0]["position"] = -1;
  // The highest position does not go below zero: with -1 as the sole position the result is 0.0.
  EXPECT_EQ(parse_team_context(negative, "lin", "ENG")->highest_project_status_position, 0.0);

  // The second team has no states, yet the expected error is the count of two matches, so the
  // teams are counted before that team's states are looked at.
  json two_teams = team_answer(json::array(), json::array(), json::array({{{"id", "t2"}}}));
  json no_team = team_answer(json::array(), json::array());
  no_team["teams"]["nodes"] = json::array();
  json more_states = team_answer(json::array(), json::array());
  more_states["teams"]["nodes"][0]["states"]["pageInfo"]["hasNextPage"] = true;
  // This flag is not a boolean, which would be an error of its own. The expected message is about
  // the workflow states, so that list is checked first.
  more_states["projectStatuses"]["pageInfo"]["hasNextPage"] = "no";
  json more_statuses = team_answer(json::array(), json::array());
  more_statuses["projectStatuses"]["pageInfo"]["hasNextPage"] = true;
  json bad_flag = team_answer(json::array(), json::array());
  // A missing flag is refused rather than taken as "no more pages", which could pass off a cut
  // list as complete.
  bad_flag["teams"]["nodes"][0]["states"]["pageInfo"].erase("hasNextPage");
  json no_position = team_answer(json::array(), json::array({status_node("p", "A", "planned")}));
  json blank_name = team_answer(json::array({status_node("s", "  ", "started")}), json::array());
  json empty_id = team_answer(json::array({status_node("", "A", "started")}), json::array());
  json no_nodes = team_answer(json::array(), json::array());
  no_nodes["projectStatuses"].erase("nodes");

  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing teams.nodes"},
      {two_teams,
       "source lin cannot resolve the configured team \"E\\\"NG\": found 2 matches; next: set team "
       "to the key of exactly one team this credential can see"},
      {no_team,
       "source lin cannot resolve the configured team \"E\\\"NG\": found 0 matches; next: set team "
       "to the key of exactly one team this credential can see"},
      {more_states,
       "source lin reads the workflow states of its team in one page of 250, and Linear holds "
       "more; next: archive the ones no longer used, so the rest fit one page"},
      {more_statuses,
       "source lin reads the project statuses of its workspace in one page of 250, and Linear "
       "holds more; next: archive the ones no longer used, so the rest fit one page"},
      {bad_flag, "missing boolean teams.nodes.0.states.pageInfo.hasNextPage"},
      {no_position, "missing number field position"},
      {blank_name,
       "Linear answered a status name this source cannot hold: a status name cannot be blank"},
      {empty_id, "field id is an empty backend id"},
      {no_nodes, "missing projectStatuses.nodes"},
  };
  for (const auto& [answer, message] : cases) {
    // The quote in the team key must come out escaped in the two messages that name the team.
    const auto context = parse_team_context(answer, "lin", "E\"NG");
    ASSERT_FALSE(context.has_value()) << message;
    EXPECT_EQ(context.error().message, message);
  }
}

TEST(LinearTeam, FindsAStatusByNameIgnoringAsciiCase) {
  // Two of the states differ only in case, which makes any spelling of that name ambiguous when
  // case is ignored.
  TeamContext context{"t", {}, {}, {}, 0.0};
  context.workflow_states = {{"a", *api::StatusName::create("In Progress"), "started"},
                             {"b", *api::StatusName::create("in progress"), "started"},
                             {"c", *api::StatusName::create("Done"), "completed"}};
  const auto done = find_status_by_name(context, StatusList::workflow_states, "DONE", "lin");
  ASSERT_TRUE(done.has_value());
  ASSERT_NE(*done, nullptr);
  EXPECT_EQ((*done)->id, "c");
  // Case is ignored but spaces are not: the trailing space leaves no match. No match is a success
  // holding a null pointer, so callers need to check both the result and the pointer.
  EXPECT_EQ(*find_status_by_name(context, StatusList::workflow_states, "In Progress ", "lin"),
            nullptr);
  // Done exists among the workflow states, but the lookup stays within the list it was given.
  EXPECT_EQ(*find_status_by_name(context, StatusList::project_statuses, "Done", "lin"), nullptr);
  // Two matches are an error that lists both ids, instead of a silent choice of the first.
  const auto two = find_status_by_name(context, StatusList::workflow_states, "IN PROGRESS", "lin");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message,
            "source lin cannot resolve workflow state \"IN PROGRESS\": found 2 matches with ids "
            "[\"a\", \"b\"]");
}

}  // namespace
}  // namespace veltrax::linear
