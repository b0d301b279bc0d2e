/*
 * Stands in for GitHub's GraphQL endpoint and builds the JSON it answers with. A test scripts
 * answers or handlers per operation key, the HTTP service passes each GraphQL post to the shared
 * state, and that state names the operation, records the request and picks the answer under one
 * mutex. Requests it cannot name or answer are collected as problems and become test failures only
 * when the fake stops. The free functions below turn plain shape structs into JSON nodes that nest
 * into one another, from field values through items up to a whole board.
 */
#include "tests/support/fake_github.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "veltrax-github-projects/operations.hpp"

namespace veltrax::test {

namespace {

using nlohmann::json;

// Throwing here makes a mistyped key fail where the test scripts it, rather than leave an answer
// queued that no request could ever take. The returned view points into the operations table, not
// at the argument.
std::string_view known_operation_key(std::string_view key) {
  for (const auto& operation : github::OPERATIONS) {
    if (operation.key == key) return operation.key;
  }
  throw std::invalid_argument("the fake GitHub knows no operation " + std::string(key));
}

// A file of its own in the shared request log folder, so that test programs
// running side by side never interleave lines.
std::filesystem::path fake_github_log_file(const std::string& folder) {
  // The process id separates programs running at once, and the counter separates fakes of one
  // process that read the same clock value.
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::path(folder) /
         ("fake-github-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
          std::to_string(counter++) + ".jsonl");
}

FakeAnswer fake_github_refusal(int status, const std::string& message) {
  return FakeAnswer{
      status, {{"Content-Type", "application/json"}}, json{{"message", message}}.dump()};
}

}  // namespace

// The mutex guards the scripts, the records and the open log, because requests are served while
// the test may still be adding answers or reading what arrived. The log path is the exception: it
// is set once, before the route that leads here exists.
struct FakeGitHub::State {
  mutable std::mutex mutex;
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> queues;
  std::map<std::string, GitHubHandler, std::less<>> handlers;
  GitHubHandler fallback;
  std::vector<GitHubRequest> requests;
  std::vector<std::string> problems;
  std::optional<std::filesystem::path> log_path;
  std::ofstream log;

  // Call with the mutex held, or lines of concurrent requests could mix. The file is opened on the
  // first named request, so a fake that gets none leaves no file behind, and each line is flushed
  // so that it does not wait in the stream's buffer until the fake stops.
  void append_to_log(const GitHubRequest& request) {
    if (!log_path) return;
    if (!log.is_open()) {
      std::filesystem::create_directories(log_path->parent_path());
      log.open(*log_path, std::ios::app | std::ios::binary);
    }
    log << json{{"key", request.key}, {"variables", request.variables}}.dump() << '\n';
    log.flush();
  }

  // Takes a post through three gates: a body with a string query, a query text that matches an
  // operation, and an answer from queue, handler or fallback. Failing one notes a problem and
  // still answers the client, with 400 for the first two and 500 for the last, so the code under
  // test sees an ordinary HTTP error.
  FakeAnswer serve(const FakeRequest& http) {
    // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
    // object and so takes the same refusal as a body without a query.
    const json body = json::parse(http.body, nullptr, false);
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      const std::lock_guard lock(mutex);
      problems.push_back("a GraphQL body without a string query: " + http.body.substr(0, 200));
      return fake_github_refusal(400, "the body has no string query");
    }
    const std::string& text = body["query"].get_ref<const std::string&>();
    const github::Operation* operation = github::find_operation(text);
    if (operation == nullptr) {
      const std::lock_guard lock(mutex);
      problems.push_back("a GraphQL document no operation row holds: " + text.substr(0, 200));
      return fake_github_refusal(400, "unknown document");
    }
    // Missing and null variables both become an empty object, so handlers and the log need not
    // tell them apart.
    GitHubRequest request{std::string(operation->key),
                          body.contains("variables") && !body["variables"].is_null()
                              ? body["variables"]
                              : json::object(),
                          http};
    GitHubHandler handler;
    {
      // Recording, logging and choosing happen under one lock, so the log keeps the order of the
      // recorded requests and two requests at once cannot take the same queued answer.
      const std::lock_guard lock(mutex);
      requests.push_back(request);
      append_to_log(request);
      // A queue stays in the map after its last answer is used, so an empty one must count as none
      // and let the handler have its turn. With one answer queued and a handler set, the first
      // request gets the answer and the second reaches the handler.
      if (auto queue = queues.find(request.key); queue != queues.end() && !queue->second.empty()) {
        FakeAnswer answer = std::move(queue->second.front());
        queue->second.pop_front();
        return answer;
      }
      if (auto found = handlers.find(request.key); found != handlers.end()) {
        handler = found->second;
      } else if (fallback) {
        handler = fallback;
      } else {
        problems.push_back("an unanswered " + request.key + " request");
        return fake_github_refusal(500, "unscripted " + request.key);
      }
    }
    // Called on a copy after the lock is released, so a handler may itself queue answers or read
    // the recorded requests. Those methods take the same mutex, which is not recursive.
    return handler(request);
  }
};

// The route is added last, once the state and its log path are in place, because the service is
// already running by then. The route holds the state by shared pointer rather than the fake
// itself, so the state lives as long as either needs it. The constructor is private, which is why
// make_unique cannot be used.
std::unique_ptr<FakeGitHub> FakeGitHub::start(FakeGitHubOptions options) {
  auto fake = std::unique_ptr<FakeGitHub>(new FakeGitHub());
  fake->service_ = options.certificates != nullptr
                       ? FakeService::start_https(*options.certificates, options.address)
                       : FakeService::start(options.address);
  fake->state_ = std::make_shared<State>();
  fake->graphql_path_ = options.graphql_path;
  // An empty value counts as unset: no log is written.
  if (const char* folder = std::getenv("GITHUB_FAKE_REQUEST_LOG");
      folder != nullptr && *folder != '\0') {
    fake->state_->log_path = fake_github_log_file(folder);
  }
  fake->service_->handle(
      "POST", options.graphql_path,
      [state = fake->state_](const FakeRequest& http) { return state->serve(http); });
  return fake;
}

FakeGitHub::~FakeGitHub() {
  stop();
}

int FakeGitHub::port() const {
  return service_->port();
}

std::string FakeGitHub::origin() const {
  return service_->origin();
}

std::string FakeGitHub::url(std::string_view target) const {
  return service_->url(target);
}

std::string FakeGitHub::endpoint() const {
  return service_->url(graphql_path_);
}

// Answers for one key are used in the order they were queued; queues of different keys do not
// affect each other.
void FakeGitHub::answer(std::string_view key, FakeAnswer answer) {
  const std::string_view known = known_operation_key(key);
  const std::lock_guard lock(state_->mutex);
  state_->queues[std::string(known)].push_back(std::move(answer));
}

void FakeGitHub::answer_data(std::string_view key, const json& data,
                             std::vector<std::pair<std::string, std::string>> headers) {
  answer(key, graphql_data_answer(data, std::move(headers)));
}

// A second handler for the same key replaces the first. Answers already queued for the key are
// still used before it.
void FakeGitHub::handle(std::string_view key, GitHubHandler handler) {
  const std::string_view known = known_operation_key(key);
  const std::lock_guard lock(state_->mutex);
  state_->handlers[std::string(known)] = std::move(handler);
}

void FakeGitHub::handle_all(GitHubHandler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

// REST routes go straight to the service and bypass the GraphQL state, so their requests appear
// neither among the GraphQL requests nor in the log.
void FakeGitHub::answer_rest(std::string method, std::string path, FakeAnswer answer) {
  service_->answer(std::move(method), std::move(path), std::move(answer));
}

void FakeGitHub::handle_rest(std::string method, std::string path, FakeHandler handler) {
  service_->handle(std::move(method), std::move(path), std::move(handler));
}

std::vector<GitHubRequest> FakeGitHub::graphql_requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeGitHub::keys() const {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> keys;
  for (const auto& request : state_->requests) keys.push_back(request.key);
  return keys;
}

std::vector<FakeRequest> FakeGitHub::requests() const {
  return service_->requests();
}

// May be called by the test and again by the destructor: the problems are cleared once reported,
// so the second call does not repeat them. The service is null when starting it threw and the
// half-built fake is being destroyed. The service is stopped before the lock is taken, since a
// request still being served needs that mutex to finish.
void FakeGitHub::stop() {
  if (!service_) return;
  service_->stop();
  const std::lock_guard lock(state_->mutex);
  for (const std::string& problem : state_->problems) {
    // A non-fatal failure, so the loop goes on to report the remaining problems too.
    ADD_FAILURE() << "the fake GitHub on port " << service_->port() << " got " << problem;
  }
  state_->problems.clear();
  if (state_->log.is_open()) state_->log.close();
}

// ---- answers ---------------------------------------------------------------

FakeAnswer graphql_data_answer(const json& data,
                               std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return FakeAnswer{200, std::move(headers), json{{"data", data}}.dump()};
}

FakeAnswer graphql_errors_answer(const std::vector<std::string>& messages,
                                 const std::optional<json>& data) {
  // Starting from an explicit array makes an empty message list come out as [] rather than null.
  json errors = json::array();
  for (const std::string& message : messages) errors.push_back({{"message", message}});
  json body{{"errors", errors}};
  // Data that is given but holds JSON null is written as "data": null, while data not given leaves
  // the key out.
  if (data) body["data"] = *data;
  return FakeAnswer{200, {{"Content-Type", "application/json"}}, body.dump()};
}

// ---- answer nodes ----------------------------------------------------------

json page_info(bool has_next_page, std::optional<std::string> end_cursor) {
  // The cursor key is present even without a cursor, as null.
  return json{{"hasNextPage", has_next_page},
              {"endCursor", end_cursor ? json(*end_cursor) : json(nullptr)}};
}

json connection(std::vector<json> nodes, bool has_next_page,
                std::optional<std::string> end_cursor) {
  return json{{"nodes", std::move(nodes)},
              {"pageInfo", page_info(has_next_page, std::move(end_cursor))}};
}

// The doubled braces matter: {{"total", 3}} builds the object {"total": 3}, while {"total", 3}
// would build an array of two. An absent reason or parent is written as null, so the key remains.
// The label page info tells only whether more labels exist and carries no cursor.
json issue_node(const IssueShape& issue) {
  json labels = json::array();
  for (const LabelShape& label : issue.labels) {
    labels.push_back({{"id", label.id}, {"name", label.name}, {"color", label.color}});
  }
  return json{
      {"__typename", "Issue"},
      {"id", issue.id},
      {"number", issue.number},
      {"title", issue.title},
      // GitHub answers an issue's body as a string always, "" when empty.
      {"body", issue.body.value_or("")},
      {"url", issue.url.empty() ? "https://github.com/" + issue.repository + "/issues/" +
                                      std::to_string(issue.number)
                                : issue.url},
      {"createdAt", issue.created_at},
      {"updatedAt", issue.updated_at},
      {"state", issue.state},
      {"stateReason", issue.state_reason ? json(*issue.state_reason) : json(nullptr)},
      {"repository", {{"nameWithOwner", issue.repository}}},
      {"parent", issue.parent ? json{{"id", *issue.parent}} : json(nullptr)},
      {"subIssuesSummary", {{"total", issue.sub_issues}}},
      {"commentCount", {{"totalCount", issue.comments}}},
      {"relationshipEvents", {{"totalCount", issue.relationship_events}}},
      {"labels", {{"nodes", labels}, {"pageInfo", {{"hasNextPage", issue.more_labels}}}}},
  };
}

json draft_node(const DraftShape& draft) {
  return json{{"__typename", "DraftIssue"},    {"id", draft.id},
              {"title", draft.title},          {"body", draft.body.value_or("")},
              {"createdAt", draft.created_at}, {"updatedAt", draft.updated_at}};
}

// Without a body the node holds "", and without a parent it holds null, not an object with an
// empty id.
json related_node(std::string id, std::string title, std::optional<std::string> body,
                  std::optional<std::string> parent, std::uint64_t sub_issues) {
  return json{{"id", std::move(id)},
              {"title", std::move(title)},
              {"body", body.value_or("")},
              {"parent", parent ? json{{"id", *parent}} : json(nullptr)},
              {"subIssuesSummary", {{"total", sub_issues}}}};
}

// Having options at all, even an empty list, is what makes a field single-select; the data type
// set here is not read for such a field.
BoardFieldShape single_select_field(std::string id, std::string name,
                                    std::vector<OptionShape> options) {
  return BoardFieldShape{std::move(id), std::move(name), std::move(options), "TEXT"};
}

BoardFieldShape text_field(std::string id, std::string name) {
  return BoardFieldShape{std::move(id), std::move(name), std::nullopt, "TEXT"};
}

BoardFieldShape typed_field(std::string id, std::string name, std::string data_type) {
  return BoardFieldShape{std::move(id), std::move(name), std::nullopt, std::move(data_type)};
}

namespace {

json fake_github_options(const std::vector<OptionShape>& options) {
  json list = json::array();
  for (const OptionShape& option : options) {
    list.push_back({{"id", option.id}, {"name", option.name}});
  }
  return list;
}

// Says whether more values exist but gives no cursor, unlike the general connection builder.
json fake_github_field_values(std::vector<json> values, bool more) {
  return json{{"nodes", std::move(values)}, {"pageInfo", {{"hasNextPage", more}}}};
}

}  // namespace

json board_fields_connection(const std::vector<BoardFieldShape>& fields, bool has_next_page) {
  json nodes = json::array();
  for (const BoardFieldShape& field : fields) {
    // Tests whether the list is set, not whether it has entries, so a single-select field with no
    // options keeps its type name and answers an empty list.
    if (field.options) {
      nodes.push_back({{"__typename", "ProjectV2SingleSelectField"},
                       {"id", field.id},
                       {"name", field.name},
                       {"options", fake_github_options(*field.options)}});
    } else {
      nodes.push_back({{"__typename", "ProjectV2Field"},
                       {"id", field.id},
                       {"name", field.name},
                       {"dataType", field.data_type}});
    }
  }
  return json{{"nodes", nodes}, {"pageInfo", {{"hasNextPage", has_next_page}}}};
}

// The option name is not looked up in the field's options, so a test can answer a value the field
// does not list. A field without options gets an empty list here.
json select_value(const BoardFieldShape& field, std::string_view option) {
  return json{
      {"name", option},
      {"field",
       {{"id", field.id},
        {"name", field.name},
        {"options", fake_github_options(field.options.value_or(std::vector<OptionShape>{}))}}}};
}

json text_value(const BoardFieldShape& field, std::optional<std::string> text) {
  return json{{"text", text ? json(*text) : json(nullptr)},
              {"field", {{"id", field.id}, {"name", field.name}}}};
}

// The update time is the membership's own and independent of the one in the issue node.
json membership_node(std::string item_id, const ProjectRef& project, std::vector<json> field_values,
                     std::string updated_at, bool more_field_values) {
  return json{
      {"id", std::move(item_id)},
      {"updatedAt", std::move(updated_at)},
      {"project",
       {{"id", project.id}, {"number", project.number}, {"owner", {{"login", project.owner}}}}},
      {"fieldValues", fake_github_field_values(std::move(field_values), more_field_values)}};
}

// Works on its own copy of the issue, so one base node can serve several tests' variants. Calling
// it again on the result replaces the memberships instead of adding to them.
json with_memberships(json issue, std::vector<json> memberships, bool has_next_page,
                      std::optional<std::string> end_cursor) {
  issue["projectItems"] = connection(std::move(memberships), has_next_page, std::move(end_cursor));
  return issue;
}

// The content is nested as given and not checked, so a null or a node of an unexpected type can be
// sent too.
json board_item_node(std::string item_id, json content, std::vector<json> field_values,
                     std::string updated_at, bool more_field_values) {
  return json{{"id", std::move(item_id)},
              {"updatedAt", std::move(updated_at)},
              {"fieldValues", fake_github_field_values(std::move(field_values), more_field_values)},
              {"content", std::move(content)}};
}

// The page flag and cursor belong to the items alone; the fields connection is always marked as
// complete. For a board with more fields, build that connection separately with its own flag.
json board_data(std::string id, std::string title, const std::vector<BoardFieldShape>& fields,
                std::vector<json> items, bool has_next_page,
                std::optional<std::string> end_cursor) {
  return json{
      {"owner",
       {{"projectV2",
         {{"id", std::move(id)},
          {"title", std::move(title)},
          {"fields", board_fields_connection(fields)},
          {"items", connection(std::move(items), has_next_page, std::move(end_cursor))}}}}}};
}

// The default url ends in the comment's id, so comments with different ids also differ in url. A
// comment without an author holds null there.
json comment_node(const CommentShape& comment) {
  return json{
      {"id", comment.id},
      {"author", comment.author ? json{{"login", *comment.author}} : json(nullptr)},
      {"createdAt", comment.created_at},
      {"updatedAt", comment.updated_at},
      {"body", comment.body},
      {"url", comment.url.empty()
                  ? "https://github.com/acme/web/issues/1#issuecomment-" + comment.id
                  : comment.url},
  };
}

// Comments are listed in the order given; nothing sorts them by time.
json comment_page(const std::vector<CommentShape>& comments, bool has_next_page,
                  std::optional<std::string> end_cursor) {
  std::vector<json> nodes;
  for (const CommentShape& comment : comments) nodes.push_back(comment_node(comment));
  return connection(std::move(nodes), has_next_page, std::move(end_cursor));
}

}  // namespace veltrax::test
