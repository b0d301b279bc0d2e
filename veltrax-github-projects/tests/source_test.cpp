/*
 * Sends GraphQL requests over real local connections and checks what comes back. Sources are built
 * with a scripted clock and a request log of their own, so retry waits take no real time and
 * requests can be counted. A typical test sets up answers on the fake server, sends a read or a
 * write, and then looks at the returned data or error, at what reached the server and at what the
 * log recorded. Writes get the closest look, because a lost or unreadable answer leaves open
 * whether they were applied. The last tests are on the fake server itself, which the others lean
 * on.
 */
#include "veltrax-github-projects/source.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/operations.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeGitHub;

// Sent as read, its leading blank included (a server drops trailing ones).
constexpr const char* kToken = " tok-SECRET";

// Variables READ_BOARD accepts, as the request log's schema check demands.
json board_variables() {
  return json{{"owner", "acme"},  {"number", 7},       {"first", 100},
              {"after", nullptr}, {"nestedFirst", 50}, {"duplicates", true}};
}

std::unique_ptr<FakeGitHub> start_github() {
  return FakeGitHub::start({.graphql_path = "/api/graphql"});
}

// The URL has to be a valid one, since the parse result is dereferenced without a test. The object
// is built in place with new because designated initializers cannot be passed through make_unique.
std::unique_ptr<GitHubProjectsSource> source_at(const std::string& url,
                                                std::string_view token = kToken) {
  auto endpoint = platform::Url::parse(url);
  auto client = platform::HttpClient::create();
  return std::unique_ptr<GitHubProjectsSource>(new GitHubProjectsSource{
      .name = "work",
      .owner = "acme",
      .project_number = 7,
      .endpoint = std::move(*endpoint),
      .token = platform::WipedText(token),
      .token_env = "GH_PROJECTS_TOKEN",
      .graphql_client = std::move(*client),
      .clock = std::make_shared<veltrax::testing::ScriptedClock>(),
      .request_log = std::make_shared<RequestLog>(),
      .pacing =
          ResolvedPacing{api::Duration{}, api::Duration::from_milliseconds(1000), api::Duration{}},
  });
}

// The query x=1 is there to show that the endpoint's query reaches the server along with its path.
std::unique_ptr<GitHubProjectsSource> source_for(const FakeGitHub& fake,
                                                 std::string_view token = kToken) {
  return source_at(fake.url("/api/graphql?x=1"), token);
}

const json kUpdateIssue{{"input", {{"id", "I_1"}, {"title", "T"}}}};
// What the message gains when a write's connection broke before an answer came. Writes that GitHub
// did answer, but with a failure of its own or with unreadable text, get other wordings, which a
// later test spells out.
const std::string kUpdateUnknown =
    "; the request updating an issue may have reached GitHub, so whether GitHub applied it is "
    "unknown; next: see on the board whether it did before running the command again";

TEST(SendGraphql, PostsTheDocumentWithExactlyItsHeadersAndStampsTheAnswer) {
  auto fake = start_github();
  // The answer's Date header is the source of the stamp: 10:00:00 GMT becomes
  // 2024-01-01T10:00:00+00:00, placed inside the node and not at the top of the data.
  fake->answer("READ_ISSUE",
               FakeAnswer{200,
                          {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}},
                          R"({"data":{"node":{"id":"I_1","updatedAt":"2024-01-01T00:00:00Z"}}})"});
  auto source = source_for(*fake);
  const json variables = json::parse(R"({"id":"I_1","first":5,"nestedFirst":50,"boardItems":10,
      "duplicates":true})");
  auto data = send_checked_request(*source, READ_ISSUE, variables);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ((*data)["node"]["veltraxServedAt"], "2024-01-01T10:00:00+00:00");
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/graphql?x=1");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "veltrax");
  EXPECT_FALSE(request.header("accept"));
  // Compared as bytes, so order counts: query first, then variables, with no spaces and no further
  // member.
  EXPECT_EQ(request.body,
            R"({"query":)" + json(READ_ISSUE).dump() + R"(,"variables":)" + variables.dump() + "}");
  EXPECT_EQ(request_log_snapshot(*source->request_log),
            (std::vector<RequestRecord>{{RequestCall::graphql, 1, RequestBasis::assumed}}));
}

TEST(SendGraphql, ReportsEachFailureOfTheAnswer) {
  // The last column is how the message must begin, not the whole of it. A null errors member is
  // malformed and not taken as absent. An answer with HTTP 200 can still be an auth failure when
  // its error names a missing scope, and the message then names the environment variable of the
  // token.
  const std::tuple<int, const char*, api::SourceErrorKind, const char*> cases[] = {
      {401, "", api::SourceErrorKind::auth,
       "GitHub rejected the configured credential with HTTP 401 Unauthorized; grant it Projects "
       "and Issues read/write plus Pull requests read-only access for every repository "
       "represented on the board"},
      {403, "{}", api::SourceErrorKind::auth,
       "GitHub rejected the configured credential with HTTP 403 Forbidden;"},
      {404, "", api::SourceErrorKind::unavailable, "GitHub GraphQL returned HTTP 404 Not Found"},
      {502, "<html>", api::SourceErrorKind::unavailable,
       "GitHub GraphQL returned HTTP 502 Bad Gateway"},
      {200, "<html>", api::SourceErrorKind::malformed, "GitHub returned invalid JSON: "},
      {200, R"({"errors":null})", api::SourceErrorKind::malformed,
       "GitHub response errors is not an array"},
      {200, R"({"data":null})", api::SourceErrorKind::malformed,
       "GitHub response has no data object"},
      {200, R"({"errors":[{"message":"missing scope read:project"}]})", api::SourceErrorKind::auth,
       "missing scope read:project; grant GH_PROJECTS_TOKEN Projects and Issues"},
  };
  for (const auto& [status, body, kind, start] : cases) {
    auto fake = start_github();
    fake->answer("READ_BOARD", FakeAnswer{status, {}, body});
    auto source = source_for(*fake);
    auto result = send_graphql(*source, READ_BOARD, board_variables());
    ASSERT_FALSE(result) << status << " " << body;
    EXPECT_EQ(result.error().kind, kind) << status << " " << body;
    EXPECT_TRUE(result.error().message->starts_with(start)) << *result.error().message;
    // SECRET is part of the token that source_for uses by default, so finding it would mean that
    // the message quotes the token.
    EXPECT_EQ(result.error().message->find("SECRET"), std::string::npos);
  }
}

// A proxy lets GitHub apply the write on a connection that carried a read
// before, then closes it with no answer: the write is not sent again, and
// its failure says its outcome is unknown.
TEST(SendGraphql, AWriteIsSentOnceAndALostAnswerLeavesItsOutcomeUnknown) {
  auto fake = start_github();
  fake->handle("READ_BOARD", [](const test::GitHubRequest&) {
    return test::graphql_data_answer({{"owner", nullptr}});
  });
  // A handler answers any number of requests, unlike a queued answer, so a resend would be
  // answered too and would show in the count below.
  fake->handle("UPDATE_ISSUE", [](const test::GitHubRequest&) {
    return test::graphql_data_answer({{"updateIssue", {{"issue", {{"id", "I_1"}}}}}});
  });
  // The proxy lets the answer to the read through and drops the next one, which belongs to the
  // write. The write sent after that gets its answer again.
  auto proxy = test::AnswerDroppingProxy::start(fake->port(), 1);
  auto source = source_at(proxy->origin() + "/api/graphql?x=1");
  ASSERT_TRUE(send_graphql(*source, READ_BOARD, board_variables()));
  auto written = send_graphql(*source, UPDATE_ISSUE, kUpdateIssue);
  ASSERT_FALSE(written);
  EXPECT_TRUE(proxy->dropped());
  EXPECT_TRUE(
      written.error().message->starts_with("GitHub GraphQL request failed: the exchange "
                                           "with " +
                                           proxy->origin() + " broke off: "))
      << *written.error().message;
  EXPECT_TRUE(written.error().message->ends_with(kUpdateUnknown)) << *written.error().message;
  // Counted at GitHub's end: the request did arrive and was handled once, which is why the error
  // must not claim that the write simply failed.
  EXPECT_EQ(std::ranges::count(fake->keys(), "UPDATE_ISSUE"), 1);
  // The caller may say better what a lost write leaves behind.
  auto again = send_graphql(*source, UPDATE_ISSUE, kUpdateIssue, [] { return "; look"; });
  ASSERT_TRUE(again) << again.error().display();
}

// A write answered by a failure of GitHub's side, or by what does not read,
// may have been applied; one GitHub refused, or a read, only failed.
TEST(SendGraphql, SaysWhenAWritesOutcomeIsUnknown) {
  // Each says what happened: GitHub answered, so the request reached it.
  const std::string failed =
      "; GitHub failed on its own side while it handled the request updating an issue, so "
      "whether GitHub applied it is unknown; next: see on the board whether it did before running "
      "the command again";
  const std::string unreadable =
      "; GitHub's answer to the request updating an issue does not read, so whether GitHub "
      "applied it is unknown; next: see on the board whether it did before running the command "
      "again";
  const std::tuple<int, const char*, std::string, std::string> cases[] = {
      {502, "", "GitHub GraphQL returned HTTP 502 Bad Gateway", failed},
      {200, "{", "GitHub returned invalid JSON: EOF while parsing an object at line 1 column 1",
       unreadable},
      {200, R"({"errors":[{"message":"No"}]})", "No", ""},
      {404, "", "GitHub GraphQL returned HTTP 404 Not Found", ""},
  };
  for (const auto& [status, body, message, unknown] : cases) {
    SCOPED_TRACE(message);
    auto fake = start_github();
    fake->answer("UPDATE_ISSUE", FakeAnswer{status, {}, body});
    fake->answer("READ_BOARD", FakeAnswer{status, {}, body});
    auto source = source_for(*fake);
    auto written = send_graphql(*source, UPDATE_ISSUE, kUpdateIssue);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, message + unknown);
    auto read = send_graphql(*source, READ_BOARD, board_variables());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
  }
  // Nothing reached a GitHub that is not there.
  auto nowhere = source_at("http://127.0.0.1:1/graphql");
  auto unsent = send_graphql(*nowhere, UPDATE_ISSUE, kUpdateIssue);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message->find("is unknown"), std::string::npos)
      << *unsent.error().message;
}

// The metadata slots of an answer's bodies are read into trees of their
// own: together they are held to the same number of values as the answer.
TEST(SendGraphql, AnAnswerWhoseSlotsHoldMoreValuesThanTheLimitIsRefused) {
  // Builds a slot with exactly the given number of values, the array itself counted, for 2 or
  // more. For 3, the text starts as [0, the loop runs once, and the result [0,0] holds two numbers
  // and their array.
  const auto body = [](std::size_t values) {
    std::string slot = "[0";
    for (std::size_t i = 1; i + 1 < values; ++i) slot += ",0";
    return "Text\n\n<!-- veltrax.metadata\n" + slot + "]\n-->";
  };
  const auto answer = [&](std::size_t first, std::size_t second) {
    json nodes = json::array();
    nodes.push_back({{"body", body(first)}});
    nodes.push_back({{"body", body(second)}});
    return test::graphql_data_answer({{"nodes", nodes}});
  };
  auto fake = start_github();
  // 500,000 and 500,000 make 1,000,000, which passes; one more value in the second body makes
  // 1,000,001, which is refused. No body is over the limit by itself, so it is the sum across the
  // bodies that counts.
  fake->answer("READ_BOARD", answer(500'000, 500'000));
  fake->answer("READ_BOARD", answer(500'000, 500'001));
  auto source = source_for(*fake);
  ASSERT_TRUE(send_graphql(*source, READ_BOARD, board_variables()));
  auto refused = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            api::SourceError::malformed(
                "GitHub returned an answer whose metadata slots hold more than 1,000,000 JSON "
                "values in all, the most this program builds from one answer's slots"));
}

TEST(SendGraphql, ATokenThatCannotBeAHeaderSendsNothing) {
  auto fake = start_github();
  // Queued so that a request that did go out would succeed; the failure has to come before
  // anything is sent.
  fake->answer_data("READ_BOARD", json::object());
  // A carriage return and line feed would end the header line early, so this text cannot be a
  // header value.
  auto source = source_for(*fake, "tok\r\nX-Evil: 1");
  auto result = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_TRUE(result.error().message->starts_with("GitHub GraphQL request failed: "));
  EXPECT_EQ(result.error().message->find("tok"), std::string::npos);
  EXPECT_TRUE(fake->requests().empty());
  // The attempt is logged although nothing reached the server, unlike the refused page size in the
  // next test, which leaves no record.
  EXPECT_EQ(request_log_snapshot(*source->request_log).size(), 1u);
}

TEST(SendGraphql, ARefusedPageSizeSendsAndRecordsNothing) {
  auto fake = start_github();
  auto source = source_for(*fake);
  // The other variables are left out here, yet the error names the page size: the range of 1 to
  // 100 is checked ahead of both sending and logging.
  auto result = send_graphql(*source, READ_ISSUE, json{{"first", 0}});
  EXPECT_EQ(result.error(),
            api::SourceError::refused("GitHub page size first must be between 1 and 100, not 0"));
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_TRUE(request_log_snapshot(*source->request_log).empty());
}

TEST(SendGraphql, AMutationForgetsTheRecordsItNamesUnlessItIsACommentRow) {
  auto fake = start_github();
  fake->handle_all(
      [](const test::GitHubRequest&) { return test::graphql_data_answer(json::object()); });
  auto source = source_for(*fake);
  // The records are stored under the issue's id, which is what the id in a mutation's input is
  // matched against.
  for (const char* id : {"I_1", "I_2"}) {
    Resolved record;
    record.id = id;
    record.item_id = std::string("PVTI_") + id;
    (**source->views.resolved_items.lock()).insert_or_assign(id, record);
  }
  // The comment names I_1 as its subjectId and leaves the stored record in place, whereas the
  // update of I_1 that follows removes it.
  ASSERT_TRUE(
      send_graphql(*source, ADD_COMMENT, json{{"input", {{"subjectId", "I_1"}, {"body", "hi"}}}}));
  EXPECT_TRUE((**source->views.resolved_items.lock()).contains("I_1"));
  ASSERT_TRUE(send_graphql(*source, UPDATE_ISSUE, json{{"input", {{"id", "I_1"}}}}));
  EXPECT_FALSE((**source->views.resolved_items.lock()).contains("I_1"));
  // With the records poisoned, the write must stop before it is sent, so both counts below stay at
  // the 2 earlier requests. Were it sent first, GitHub could apply it while an outdated record
  // stayed behind.
  source->views.resolved_items.poison_for_test();
  auto refused = send_graphql(*source, UPDATE_ISSUE, json{{"input", {{"id", "I_2"}}}});
  EXPECT_EQ(*refused.error().message,
            "resolved item records were left inconsistent; run the command again");
  EXPECT_EQ(fake->requests().size(), 2u);
  EXPECT_EQ(request_log_snapshot(*source->request_log).size(), 2u);
}

TEST(SendGraphql, WaitsOutARefusalOnTheClock) {
  auto fake = start_github();
  int calls = 0;
  fake->handle("READ_BOARD", [&calls](const test::GitHubRequest&) {
    // The first call is refused with a wait of 3 seconds and the second is answered, so exactly
    // one sleep of 3 seconds is expected.
    if (calls++ == 0) return FakeAnswer{429, {{"retry-after", "3"}}, ""};
    return FakeAnswer{200, {}, R"({"data":{"ok":true}})"};
  });
  auto source = source_for(*fake);
  // Raised to 120 seconds, well above the 3 seconds the refusal asks for.
  source->pacing.retry_budget = api::Duration::from_milliseconds(120000);
  auto result = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_TRUE(result) << result.error().display();
  // The cast holds because source_at installs a ScriptedClock.
  auto& clock = static_cast<veltrax::testing::ScriptedClock&>(*source->clock);
  EXPECT_EQ(clock.sleeps(), (std::vector<api::Duration>{api::Duration{3, 0}}));
  // Both attempts are recorded, the refused one with 0 and the answered one with 1.
  EXPECT_EQ(request_log_snapshot(*source->request_log),
            (std::vector<RequestRecord>{{RequestCall::graphql, 0, RequestBasis::refused},
                                        {RequestCall::graphql, 1, RequestBasis::assumed}}));
}

TEST(SendGraphql, FollowsOnlyResendingRedirectsWithinTheEndpointsOrigin) {
  auto fake = start_github();
  auto other = test::FakeService::start();
  // A 307 asks for the same POST to be sent again elsewhere. Here that is another port and so
  // another origin; following it would carry the token there, which is why other must see no
  // request.
  fake->answer("READ_BOARD", FakeAnswer{307, {{"Location", other->url("/api/graphql")}}, ""});
  auto source = source_for(*fake);
  auto away = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().message->starts_with("GitHub GraphQL request failed: "))
      << *away.error().message;
  EXPECT_EQ(away.error().message->find("SECRET"), std::string::npos);
  EXPECT_TRUE(other->requests().empty());

  // A 308 keeps method and body as well, and the relative Location stays within the origin. Of the
  // three requests, index 0 met the 307, index 1 the 308, and index 2 is the resend to /moved.
  fake->answer("READ_BOARD", FakeAnswer{308, {{"Location", "/moved"}}, ""});
  fake->answer_rest("POST", "/moved", FakeAnswer{200, {}, R"({"data":{"ok":1}})"});
  auto moved = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_TRUE(moved) << moved.error().display();
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/moved");
  EXPECT_EQ(requests[2].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST(SendGraphql, AServerThatNeverAnswersFailsWithinTheLimit) {
  auto fake = start_github();
  // The answer is held back for an hour while the whole exchange is given 300 ms, so the limit has
  // to end the wait. The request still gets its record in the log.
  fake->answer("READ_BOARD", FakeAnswer{200, {}, R"({"data":{}})", std::chrono::hours(1)});
  auto source = source_for(*fake);
  source->graphql_limits.whole = std::chrono::milliseconds(300);
  auto result = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_TRUE(result.error().message->starts_with("GitHub GraphQL request failed: "))
      << *result.error().message;
  EXPECT_EQ(request_log_snapshot(*source->request_log),
            (std::vector<RequestRecord>{{RequestCall::graphql, 1, RequestBasis::assumed}}));
}

// Sets an environment variable for one scope.
class ScopedEnvironment {
 public:
  // The pointer from getenv may be invalidated by setenv, so the old value is copied first. The
  // name is kept as a bare pointer and must outlive the object; the callers here pass literals.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is unset and not left as an empty string, since a reader
  // can tell the two apart.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FakeGitHub, NamesEachRequestByItsRowAnswersInOrderAndLogsIt) {
  // The process id keeps test runs that overlap out of each other's folder. Clearing it first
  // removes what an earlier run with the same id may have left, which would upset the count of 3
  // lines.
  const auto folder = std::filesystem::path(::testing::TempDir()) /
                      ("fake-github-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  // Declared ahead of the fake, so the variable is set before the server starts and restored after
  // the server is gone.
  const ScopedEnvironment log("GITHUB_FAKE_REQUEST_LOG", folder.string());
  auto fake = start_github();
  // The fake looks for an answer among the queued ones first, then at the operation's own handler,
  // then at the one for all operations. The first READ_BOARD uses up the queue, the second falls
  // to its handler, and READ_ISSUE has neither.
  fake->answer_data("READ_BOARD", json{{"from", "queue"}});
  fake->handle("READ_BOARD", [](const test::GitHubRequest& request) {
    return test::graphql_data_answer(
        json{{"from", "handler"}, {"owner", request.variables["owner"]}});
  });
  fake->handle_all([](const test::GitHubRequest& request) {
    return test::graphql_data_answer(json{{"from", request.key}});
  });
  auto source = source_for(*fake);
  const json issue{
      {"id", "I_1"}, {"first", 1}, {"nestedFirst", 1}, {"boardItems", 1}, {"duplicates", true}};
  EXPECT_EQ(*send_graphql(*source, READ_BOARD, board_variables()), (json{{"from", "queue"}}));
  EXPECT_EQ(*send_graphql(*source, READ_BOARD, board_variables()),
            (json{{"from", "handler"}, {"owner", "acme"}}));
  EXPECT_EQ(*send_graphql(*source, READ_ISSUE, issue), (json{{"from", "READ_ISSUE"}}));
  EXPECT_EQ(fake->keys(), (std::vector<std::string>{"READ_BOARD", "READ_BOARD", "READ_ISSUE"}));
  const auto requests = fake->graphql_requests();
  EXPECT_EQ(requests[2].variables, issue);
  EXPECT_EQ(requests[2].http.header("authorization"), std::string("Bearer ") + kToken);
  source.reset();  // its open connection would hold the stop up
  fake->stop();

  std::vector<json> lines;
  // The log is read once the server has stopped, one JSON object per line with the operation's key
  // and the variables sent.
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], (json{{"key", "READ_ISSUE"}, {"variables", issue}}));
  std::filesystem::remove_all(folder);
  // A name that belongs to no operation is refused at once, so a typing slip in a test does not
  // become an answer that no request ever picks up.
  EXPECT_THROW(fake->answer("READ_BORD", FakeAnswer{}), std::invalid_argument);
}

TEST(FakeGitHub, ServesHttpsOnASecondLoopbackAddress) {
  // The fake is given a pointer to the certificates, so they are declared first and outlive it.
  // The variable below has to be set before source_for creates the HTTP client, so that the client
  // can accept the test authority.
  const test::FakeCertificates certificates;
  const ScopedEnvironment trust("SSL_CERT_FILE", certificates.authority_file().string());
  auto fake = FakeGitHub::start(
      {.graphql_path = "/api/graphql", .certificates = &certificates, .address = "127.0.0.2"});
  EXPECT_EQ(fake->endpoint(), "https://127.0.0.2:" + std::to_string(fake->port()) + "/api/graphql");
  fake->answer_data("READ_BOARD", json{{"ok", true}});
  auto source = source_for(*fake);
  auto answer = send_graphql(*source, READ_BOARD, board_variables());
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, (json{{"ok", true}}));
  EXPECT_THROW(test::FakeService::start("10.0.0.1"), std::invalid_argument);
}

// The fake and the source live and die within this call, so a failure reported at any point up to
// the server's destruction falls inside the macro that expects it. The added blank is enough for
// the document to match no row, which shows that the fake compares the exact text.
void send_a_document_no_row_holds() {
  auto fake = start_github();
  auto source = source_for(*fake);
  auto result = send_graphql(*source, READ_BOARD + " ", board_variables());
  EXPECT_EQ(result.error().message, "GitHub GraphQL returned HTTP 400 Bad Request");
}

TEST(FakeGitHub, ADocumentNoRowHoldsFailsTheTest) {
  // The macro wants exactly one non-fatal failure containing this text, and it catches just those
  // reported on the calling thread.
  EXPECT_NONFATAL_FAILURE(send_a_document_no_row_holds(), "a GraphQL document no operation row");
}

}  // namespace
}  // namespace veltrax::github
