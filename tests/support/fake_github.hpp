// A scripted GitHub on loopback for the tests of the GitHub Projects source,
// and small builders for the answer nodes its documents select.
//
// `FakeGitHub` serves GraphQL at one path of a `FakeService` (plain HTTP or
// HTTPS). Each posted `query` is named by its exact text against the
// source's own operations table; a text no row holds, or a body that is not
// a JSON object with a string `query`, is answered 400 and fails the running
// test when the fake stops. Each named request is recorded (key, variables,
// and the HTTP request with its headers and body) and answered from the
// key's queue, each answer used once, else by the key's handler, else by the
// fallback handler; a request nothing answers is answered 500 and fails the
// test too. Any other method or path is a REST request, routed by method and
// path as the underlying service routes it.
//
// When the environment variable GITHUB_FAKE_REQUEST_LOG names a folder,
// every named GraphQL request is appended to a file of that folder as one
// JSON line, {"key":…,"variables":…}; the schema check holds each line's
// variables against GitHub's published schema. Every GitHub fake writes
// there, so the check sees what every test sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"

namespace veltrax::test {

// One GraphQL request, named by the operation row whose text it posted.
struct GitHubRequest {
  std::string key;
  nlohmann::json variables;  // an object; `{}` when the body had none
  FakeRequest http;
};

using GitHubHandler = std::function<FakeAnswer(const GitHubRequest&)>;

struct FakeGitHubOptions {
  // Where GraphQL is posted; a source's endpoint is `url(graphql_path)`.
  std::string graphql_path = "/graphql";
  // HTTPS with these certificates when set; they must outlive the fake.
  const FakeCertificates* certificates = nullptr;
  // The loopback address served on.
  std::string address = "127.0.0.1";
};

class FakeGitHub {
 public:
  static std::unique_ptr<FakeGitHub> start(FakeGitHubOptions options = {});
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  int port() const;
  std::string origin() const;
  std::string url(std::string_view target) const;
  // The GraphQL endpoint: the origin and the GraphQL path.
  std::string endpoint() const;
  FakeService& service() { return *service_; }

  // Queues `answer` for requests of the row `key` (an unknown key throws).
  void answer(std::string_view key, FakeAnswer answer);
  // Queues a 200 answer whose body is {"data": data}.
  void answer_data(std::string_view key, const nlohmann::json& data,
                   std::vector<std::pair<std::string, std::string>> headers = {});
  // Answers requests of `key` whose queue is empty.
  void handle(std::string_view key, GitHubHandler handler);
  // Answers requests of any key that neither a queue nor a handler takes.
  void handle_all(GitHubHandler handler);

  // REST routes, by method and path.
  void answer_rest(std::string method, std::string path, FakeAnswer answer);
  void handle_rest(std::string method, std::string path, FakeHandler handler);

  // The named GraphQL requests in arrival order.
  std::vector<GitHubRequest> graphql_requests() const;
  // Their keys.
  std::vector<std::string> keys() const;
  // Every HTTP request received, REST and GraphQL.
  std::vector<FakeRequest> requests() const;

  // Stops serving; a request that failed to name a row or was left
  // unanswered fails the running test here. Called by the destructor.
  void stop();

  struct State;

 private:
  FakeGitHub() = default;
  std::unique_ptr<FakeService> service_;
  std::shared_ptr<State> state_;
  std::string graphql_path_;
};

// ---- answers ---------------------------------------------------------------

// {"data": data} as a 200 answer.
FakeAnswer graphql_data_answer(const nlohmann::json& data,
                               std::vector<std::pair<std::string, std::string>> headers = {});
// {"errors":[{"message":…},…]} as a 200 answer (with `data` when given).
FakeAnswer graphql_errors_answer(const std::vector<std::string>& messages,
                                 const std::optional<nlohmann::json>& data = std::nullopt);

// ---- answer nodes ----------------------------------------------------------

// {"hasNextPage":…,"endCursor":…}; the cursor null when none.
nlohmann::json page_info(bool has_next_page, std::optional<std::string> end_cursor = std::nullopt);
// {"nodes":[…],"pageInfo":…}.
nlohmann::json connection(std::vector<nlohmann::json> nodes, bool has_next_page = false,
                          std::optional<std::string> end_cursor = std::nullopt);

struct LabelShape {
  std::string id;
  std::string name;
  std::string color = "ededed";
};

// An issue as the documents' issue selection reads it: `__typename` "Issue",
// id, number, title, body, url, times, state and reason, repository, parent,
// sub-issue total, comment and relationship-event counts and labels.
struct IssueShape {
  std::string id = "I_1";
  std::uint64_t number = 1;
  std::string title = "An issue";
  std::optional<std::string> body = std::string();
  std::string repository = "acme/web";
  // Empty: https://github.com/{repository}/issues/{number}.
  std::string url;
  std::string created_at = "2024-01-01T00:00:00Z";
  std::string updated_at = "2024-01-02T00:00:00Z";
  std::string state = "OPEN";
  std::optional<std::string> state_reason;
  std::optional<std::string> parent;
  std::uint64_t sub_issues = 0;
  std::uint64_t comments = 0;
  std::uint64_t relationship_events = 0;
  std::vector<LabelShape> labels;
  bool more_labels = false;
};
nlohmann::json issue_node(const IssueShape& issue);

// A draft issue's content node: `__typename` "DraftIssue", id, title, body
// and times.
struct DraftShape {
  std::string id = "DI_1";
  std::string title = "A draft";
  std::optional<std::string> body = std::string();
  std::string created_at = "2024-01-01T00:00:00Z";
  std::string updated_at = "2024-01-02T00:00:00Z";
};
nlohmann::json draft_node(const DraftShape& draft);

// An issue another issue is blocked by or blocks, as the related-issue
// selection reads it.
nlohmann::json related_node(std::string id, std::string title, std::optional<std::string> body = {},
                            std::optional<std::string> parent = {}, std::uint64_t sub_issues = 0);

struct OptionShape {
  std::string id;
  std::string name;
};

// A board field: single-select (with options) or a field of another data
// type (text unless said otherwise).
struct BoardFieldShape {
  std::string id;
  std::string name;
  std::optional<std::vector<OptionShape>> options;  // single-select when set
  std::string data_type = "TEXT";                   // when not single-select
};
BoardFieldShape single_select_field(std::string id, std::string name,
                                    std::vector<OptionShape> options);
BoardFieldShape text_field(std::string id, std::string name);
// A field of another data type than text (`NUMBER`, `DATE`, ...).
BoardFieldShape typed_field(std::string id, std::string name, std::string data_type);

// A board's fields connection, in the given order, each node with its
// `__typename` (and its `dataType` when not single-select).
nlohmann::json board_fields_connection(const std::vector<BoardFieldShape>& fields,
                                       bool has_next_page = false);

// A field-value node: a single-select value naming `option` of `field`, or
// a text value (null text when none).
nlohmann::json select_value(const BoardFieldShape& field, std::string_view option);
nlohmann::json text_value(const BoardFieldShape& field, std::optional<std::string> text);

// The board a membership belongs to, with its owner's login.
struct ProjectRef {
  std::string id = "PVT_1";
  std::uint64_t number = 7;
  std::string owner = "acme";
};

// An issue's membership of a board, as `projectItems` lists it: id,
// updatedAt, project (id, number, owner) and field values.
nlohmann::json membership_node(std::string item_id, const ProjectRef& project,
                               std::vector<nlohmann::json> field_values,
                               std::string updated_at = "2024-01-03T00:00:00Z",
                               bool more_field_values = false);

// `issue` with its `projectItems` connection, as the board-issue selection
// reads it.
nlohmann::json with_memberships(nlohmann::json issue, std::vector<nlohmann::json> memberships,
                                bool has_next_page = false,
                                std::optional<std::string> end_cursor = std::nullopt);

// A board item as a board's `items` lists it: id, updatedAt, field values
// and content (an issue, a draft, or any other node).
nlohmann::json board_item_node(std::string item_id, nlohmann::json content,
                               std::vector<nlohmann::json> field_values,
                               std::string updated_at = "2024-01-03T00:00:00Z",
                               bool more_field_values = false);

// The board as READ_BOARD answers it: {"owner":{"projectV2":{id, title,
// fields, items}}}.
nlohmann::json board_data(std::string id, std::string title,
                          const std::vector<BoardFieldShape>& fields,
                          std::vector<nlohmann::json> items, bool has_next_page = false,
                          std::optional<std::string> end_cursor = std::nullopt);

struct CommentShape {
  std::string id = "IC_1";
  std::optional<std::string> author = std::string("octocat");  // none: a deleted account
  std::string body = "A comment";
  std::string created_at = "2024-01-04T00:00:00Z";
  std::string updated_at = "2024-01-04T00:00:00Z";
  std::string url;  // empty: https://github.com/acme/web/issues/1#issuecomment-{id}
};
nlohmann::json comment_node(const CommentShape& comment);
// A page of comments with its page info.
nlohmann::json comment_page(const std::vector<CommentShape>& comments, bool has_next_page = false,
                            std::optional<std::string> end_cursor = std::nullopt);

}  // namespace veltrax::test
