/*
 * Checks how the source decides whether an item is publicly visible, against a fake GitHub server.
 * The answer joins two reads, a GraphQL one for the project's public flag and a REST one for the
 * repository, and either place being public makes the item public. An item without a repository
 * needs just the project read. A failed read is an error and not a guess, and when both fail the
 * project's error is the one answered. The tests also pin the requests sent and the entries left
 * in the request log.
 */
#include "veltrax-github-projects/visibility.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/fake_github.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeAnswer;

const OwnerName kVisibilityRepository{"acme", "web"};

// Builds the data of a successful project read, with the flag at the nesting the source looks for.
// A null projectV2 is a separate case further down.
json board_public(bool is_public) {
  return {{"visibility", {{"projectV2", {{"public", is_public}}}}}};
}

FakeAnswer rest_json(std::string body, int status = 200) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The server is declared first because the source is built from its endpoint. Members are
// destroyed in reverse order, so the source goes while its server still exists.
struct VisibilityFixture {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::unique_ptr<GitHubProjectsSource> source = make_test_source(fake->endpoint());
};

TEST(Visibility, EitherPublicPlaceMakesTheItemPublic) {
  // The repository's visibility word decides when it is there, and "internal" counts as private.
  // Without the word the private flag decides, so {"private":false} alone reads as public.
  const struct {
    const char* name;
    bool board;
    const char* repository;
    api::StoreVisibility expected;
  } cases[] = {
      {"public repository, private board", false, R"({"visibility":"public"})",
       api::StoreVisibility::public_},
      {"internal repository, private board", false, R"({"visibility":"internal"})",
       api::StoreVisibility::private_},
      {"private repository, public board", true, R"({"visibility":"private"})",
       api::StoreVisibility::public_},
      {"flag only", false, R"({"private":false})", api::StoreVisibility::public_},
      {"private flag", false, R"({"private":true,"visibility":"private"})",
       api::StoreVisibility::private_},
  };
  for (const auto& c : cases) {
    // A fresh server and source for each case let the request count and the log be checked from
    // zero.
    VisibilityFixture f;
    f.fake->answer_data("READ_PROJECT_PUBLIC", board_public(c.board));
    f.fake->answer_rest("GET", "/repos/acme/web", rest_json(c.repository));
    const auto answer = resolve_visibility(*f.source, kVisibilityRepository);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    EXPECT_EQ(*answer, c.expected) << c.name;
    const auto requests = f.fake->requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    // The test does not rely on which of the two reads reaches the server first, so it picks the
    // REST request by its method.
    const test::FakeRequest& rest = requests[0].method == "GET" ? requests[0] : requests[1];
    EXPECT_EQ(rest.target, "/repos/acme/web");
    EXPECT_EQ(rest.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(rest.header("authorization"), "Bearer " + std::string(kTestToken));
    EXPECT_EQ(f.fake->graphql_requests()[0].variables,
              json::parse(R"({"owner":"acme","number":7})"));
    // The REST read must leave exactly one counted entry. The GraphQL read has its own entry,
    // which is why matching records are counted here and not the size of the log.
    const auto log = request_log_snapshot(*f.source->request_log);
    EXPECT_EQ(std::ranges::count(log, RequestRecord{RequestCall::rest, 1, RequestBasis::counted}),
              1)
        << c.name;
  }
}

// A draft has no repository, passed as nullopt, so the board's flag alone is the answer and no
// REST request goes out.
TEST(Visibility, ADraftAsksOnlyAboutTheBoard) {
  for (const bool board : {true, false}) {
    VisibilityFixture f;
    f.fake->answer_data("READ_PROJECT_PUBLIC", board_public(board));
    const auto answer = resolve_visibility(*f.source, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, board ? api::StoreVisibility::public_ : api::StoreVisibility::private_);
    EXPECT_EQ(f.fake->requests().size(), 1u);
    EXPECT_EQ(request_log_snapshot(*f.source->request_log).size(), 1u);
  }
}

TEST(Visibility, NamesWhatTheRepositoryReadFoundWrong) {
  const std::string prefix = "source gh could not read whether repository acme/web is public: ";
  // The details cover an error status, a status with no known reason phrase, and answers that name
  // nothing usable. An unexpected word is quoted with its own quotes escaped. A null visibility
  // does not fall back to the private flag beside it, and a flag that is not a boolean, or a body
  // that is not an object, also counts as naming none.
  const struct {
    FakeAnswer answer;
    std::string detail;
  } cases[] = {
      {rest_json("{}", 404), "GitHub answered HTTP 404 Not Found"},
      {rest_json("{}", 599), "GitHub answered HTTP 599 <unknown status code>"},
      {rest_json(R"({"visibility":"se\"cret"})"),
       "its answer named the visibility \"se\\\"cret\", which is none of public, private and "
       "internal"},
      {rest_json(R"({"visibility":null,"private":true})"), "its answer named no visibility"},
      {rest_json(R"({"private":"yes"})"), "its answer named no visibility"},
      {rest_json("[]"), "its answer named no visibility"},
  };
  for (const auto& c : cases) {
    VisibilityFixture f;
    // The board is public, which would settle the answer by itself, yet a failed repository read
    // must still come back as an error.
    f.fake->answer_data("READ_PROJECT_PUBLIC", board_public(true));
    f.fake->answer_rest("GET", "/repos/acme/web", c.answer);
    const auto answer = resolve_visibility(*f.source, kVisibilityRepository);
    ASSERT_FALSE(answer) << c.detail;
    EXPECT_EQ(answer.error(), api::SourceError::unavailable(prefix + c.detail));
  }

  // The single read is called directly here, so no project answer has to be set up. The text after
  // the prefix comes from parsing the body and is checked only for being there.
  VisibilityFixture not_json;
  not_json.fake->answer_rest("GET", "/repos/acme/web", rest_json("<html>"));
  const auto answer = read_repository_visibility(*not_json.source, kVisibilityRepository);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message->starts_with(prefix)) << *answer.error().message;
  EXPECT_GT(answer.error().message->size(), prefix.size());
}

TEST(Visibility, TheProjectReadsErrorsComeFirst) {
  VisibilityFixture f;
  // Both reads fail. The missing scope must be answered as an auth error that names the
  // credential's variable and the scope, and the repository's 404 must not show.
  f.fake->answer("READ_PROJECT_PUBLIC",
                 test::graphql_errors_answer({"Your token has not been granted the required "
                                              "scopes to execute this query: read:project"}));
  f.fake->answer_rest("GET", "/repos/acme/web", rest_json("{}", 404));
  auto answer = resolve_visibility(*f.source, kVisibilityRepository);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            api::SourceError::auth(
                "source gh cannot read whether its project is public: the credential in "
                "GH_PROJECTS_TOKEN lacks the `read:project` scope that read needs; next: grant "
                "that scope to that credential"));

  // A project that comes back null is malformed data, not a private board. Passing nullopt keeps
  // the repository read, which would still answer 404, out of this part.
  f.fake->answer_data("READ_PROJECT_PUBLIC", {{"visibility", {{"projectV2", nullptr}}}});
  answer = resolve_visibility(*f.source, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            api::SourceError::malformed("source gh read no `public` for project 7 of acme"));

  // Nothing answers at all: both reads fail, each is recorded, and the
  // project read's failure is the answer.
  auto unreachable = make_test_source("http://127.0.0.1:9/graphql");
  answer = resolve_visibility(*unreachable, kVisibilityRepository);
  ASSERT_FALSE(answer);
  // The rest of the message describes the failed connection and can differ between machines, so
  // just its start is compared.
  EXPECT_TRUE(answer.error().message->starts_with("GitHub GraphQL request failed: "))
      << *answer.error().message;
  // The snapshot is taken before the direct repository read below, so the count covers
  // resolve_visibility alone. A request that got no answer is still logged.
  const auto log = request_log_snapshot(*unreachable->request_log);
  EXPECT_EQ(std::ranges::count(log, RequestRecord{RequestCall::rest, 1, RequestBasis::counted}), 1);
  const auto repository = read_repository_visibility(*unreachable, kVisibilityRepository);
  ASSERT_FALSE(repository);
  EXPECT_TRUE(repository.error().message->starts_with(
      "source gh could not read whether repository acme/web is public: "));
}

// A server on 127.0.0.2 is no loopback test server to the source, so its
// REST API lives where GitHub Enterprise Server keeps it.
TEST(Visibility, AnEnterpriseEndpointReadsItsOwnRestApi) {
  // The server is given a pointer to the certificates, so they are declared before it and outlive
  // it.
  test::FakeCertificates certificates;
  auto fake = test::FakeGitHub::start(
      {.graphql_path = "/api/graphql", .certificates = &certificates, .address = "127.0.0.2"});
  fake->answer_data("READ_PROJECT_PUBLIC", board_public(false));
  fake->answer_rest("GET", "/api/v3/repos/acme/web", rest_json(R"({"visibility":"public"})"));
  // The client reads the trusted certificates when it is made.
  setenv("SSL_CERT_FILE", certificates.authority_file().c_str(), 1);
  auto source = make_test_source(fake->endpoint());
  const auto answer = resolve_visibility(*source, kVisibilityRepository);
  // Cleared before the first assertion, because a failing ASSERT returns from the test at once and
  // would leave the variable set for the tests after it.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, api::StoreVisibility::public_);
  std::vector<std::string> targets;
  for (const auto& request : fake->requests())
    targets.push_back(request.method + " " + request.target);
  // The two reads may arrive in either order, so the targets are sorted before comparing.
  std::ranges::sort(targets);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/v3/repos/acme/web", "POST /api/graphql"}));
}

}  // namespace
}  // namespace veltrax::github
