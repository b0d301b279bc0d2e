// A loopback stand-in for Linear's GraphQL endpoint, on the fake-service kit.
//
// Every POST to "/graphql" is named by its `query` text, compared byte for
// byte with this file's own copy of the documents the Linear source may send
// (kept apart from the source's copy, so a drifted text is caught). A text
// that is none of them, or a body that is not `{"query":…,"variables":{…}}`,
// fails the running test when the fake stops. Each request is recorded (its
// document, variables and `Authorization`) and answered from the script of
// its document: queued answers first, each used once, then a handler. A
// request of a document with nothing scripted is answered 500 and fails the
// test too.
//
// Each request is also appended as one JSON line (`name`, `variables`,
// `authorized`) to the request log shared by every test of the build, so the
// schema check can hold every variables object sent to Linear's schema and
// find documents no test sends. The log lives in the build tree;
// `LINEAR_FAKE_REQUEST_LOG` names another file. The key never enters it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"

namespace veltrax::test {

// The documents, in the order Linear's catalogue lists them.
enum class LinearDoc {
  team_context_query,
  workflow_state_create_mutation,
  project_status_create_mutation,
  viewer_query,
  issue_by_id_query,
  issue_with_comments_query,
  issue_comments_page_query,
  project_by_id_query,
  document_by_id_query,
  comment_by_id_query,
  issues_page_query,
  projects_page_query,
  documents_page_query,
  issue_labels_page_query,
  issue_label_by_name_query,
  project_label_by_name_query,
  issue_relations_query,
  project_relations_query,
  issue_relation_create_mutation,
  project_relation_create_mutation,
  issue_relation_delete_mutation,
  project_relation_delete_mutation,
  issue_create_mutation,
  issue_update_mutation,
  issue_update_full_mutation,
  issue_priority_update_mutation,
  issue_update_relations_mutation,
  issue_delete_mutation,
  project_create_mutation,
  project_update_mutation,
  project_update_relations_mutation,
  project_delete_mutation,
  document_create_mutation,
  document_update_mutation,
  document_delete_mutation,
  comment_create_mutation,
  comment_update_mutation,
  comment_delete_mutation,
  asset_upload_mutation,
};

// "team_context_query", ...
std::string_view linear_doc_name(LinearDoc doc);
// The document's text as Linear's catalogue gives it.
std::string_view linear_doc_text(LinearDoc doc);
// Every document, in catalogue order.
const std::vector<LinearDoc>& all_linear_docs();

struct LinearRequest {
  LinearDoc doc;
  nlohmann::json variables;
  // The whole header as received, when there was one.
  std::optional<std::string> authorization;
  // The header was exactly the fake's key.
  bool authorized = false;

  std::string_view name() const { return linear_doc_name(doc); }
};

using LinearHandler = std::function<FakeAnswer(const LinearRequest&)>;

// A workflow state or project status the fake workspace holds.
struct FakeLinearStatus {
  std::string id;
  std::string name;
  std::string type;
  // Project statuses only.
  double position = 0.0;
};

// What the fake answers the team lookup from, and what its creates add to.
struct FakeLinearWorkspace {
  std::optional<std::string> organization_id = "org-1";
  // Key and id of each team; the lookup matches keys ignoring ASCII case
  // and answers at most two.
  std::vector<std::pair<std::string, std::string>> teams = {{"ENG", "team-1"}};
  // The states every matching team answers with.
  std::vector<FakeLinearStatus> workflow_states;
  std::vector<FakeLinearStatus> project_statuses;

  // Team ENG with a state and a project status of each type (Backlog, Todo,
  // In Progress, Done, Canceled), so that every status category has a name.
  static FakeLinearWorkspace every_status_type();
};

// `{"data":data}` with status 200.
FakeAnswer linear_data(const nlohmann::json& data);
// A GraphQL error answer: `{"errors":[{"message":…}]}`, with
// `extensions.code` when `code` is given.
FakeAnswer linear_error(std::string_view message, std::optional<std::string_view> code = {},
                        int status = 200);
// `{"data":{field:{"success":true, …members}}}`.
FakeAnswer linear_mutation(std::string_view field, const nlohmann::json& members);

class FakeLinear {
 public:
  // Serving on 127.0.0.1; `api_key` is the `Authorization` it deems right.
  static std::unique_ptr<FakeLinear> start(std::string api_key);
  ~FakeLinear();
  FakeLinear(const FakeLinear&) = delete;
  FakeLinear& operator=(const FakeLinear&) = delete;

  // "http://127.0.0.1:PORT/graphql".
  std::string endpoint() const;
  int port() const;
  // The service underneath, for answers the script cannot give.
  FakeService& service() { return *service_; }

  // Queues `answer` for the next request of `doc`.
  void answer(LinearDoc doc, FakeAnswer answer);
  void answer_data(LinearDoc doc, const nlohmann::json& data) { answer(doc, linear_data(data)); }
  // Answers every request of `doc` once its queue is empty.
  void handle(LinearDoc doc, LinearHandler handler);

  // Answers the team lookup from `workspace`, and `workflowStateCreate` and
  // `projectStatusCreate` by adding what they create to it (named and typed
  // as the input asks, with fresh ids). Queued answers still come first.
  void serve_workspace(FakeLinearWorkspace workspace);
  // The workspace as it stands now.
  FakeLinearWorkspace workspace() const;
  // Changes the workspace, as someone working in Linear would.
  void edit_workspace(const std::function<void(FakeLinearWorkspace&)>& edit);
  // The `n`th create the workspace receives (from 1, either mutation)
  // is answered with a GraphQL error holding `message`, and creates nothing.
  void refuse_create(std::size_t n, std::string message);

  // From now on a request whose `Authorization` is not the key is answered
  // as Linear answers an unknown key (HTTP 401), not served.
  void refuse_other_keys();

  // Every request named so far, in arrival order.
  std::vector<LinearRequest> requests() const;
  // How many requests arrived, without copying them.
  std::size_t request_count() const;
  // How many requests of `doc` arrived.
  std::size_t count(LinearDoc doc) const;
  // The names of the requests, in arrival order.
  std::vector<std::string> names() const;
  // The requests that asked the team lookup beside another document: each
  // is answered, and counted in `names`, as both, the lookup first, and
  // logged as one request named `team_context_query+NAME`.
  std::size_t folded_requests() const;

  // Stops serving; a request the fake could not name or answer fails the
  // running test here. Called by the destructor when not called before.
  void stop();

  struct State;

 private:
  FakeLinear() = default;

  std::unique_ptr<FakeService> service_;
  std::shared_ptr<State> state_;
};

}  // namespace veltrax::test
