/*
 * Drives image attachment upload, listing and reading for a GitHub Projects source against a fake
 * GitHub server, and checks the pure URL, redirect and host rules directly. Most tests build an
 * AssetFixture, script the fake's answers, call one function, then compare three traces: the
 * result, the requests the fake received and the source's request log. An upload reads the
 * repository id, posts the bytes and reads the returned URL back, so expected requests follow that
 * order. Waits go to a scripted clock shared with the source. Table tests flatten errors to text
 * through asset_failure and often match just a prefix.
 */
#include "veltrax-github-projects/assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeGitHub;
using test::FakeRequest;
using test::FakeService;

// The fixture's token lookup returns this for whatever name it is asked, and the upload test
// expects it back in each Authorization header.
constexpr const char* kAssetToken = "tok-ASSET";

// One source wired to its own fake server. Member order matters: fake is started first because the
// constructor body asks it for its endpoint, and since members are destroyed in reverse, the
// source goes away before the server it talks to.
struct AssetFixture {
  std::unique_ptr<FakeGitHub> fake;
  // Shared with the source, so a test can read the waits the source asked for through sleeps().
  std::shared_ptr<testing::ScriptedClock> clock = std::make_shared<testing::ScriptedClock>();
  std::unique_ptr<GitHubProjectsSource> source;

  // The pacing object goes into the source's configuration as it stands; the empty default sets no
  // pacing key. The options shape the fake itself: its GraphQL path, certificates and address.
  explicit AssetFixture(json pacing = json::object(), test::FakeGitHubOptions options = {})
      : fake(FakeGitHub::start(std::move(options))) {
    auto built = build_github_projects_source(
        "work",
        json{{"owner", "acme"},
             {"project_number", 7},
             {"endpoint", fake->endpoint()},
             {"pacing", pacing}},
        [](std::string_view) { return std::optional<std::string>(kAssetToken); },
        std::make_shared<RequestLog>(), clock);
    EXPECT_TRUE(built) << built.error().display();
    source = std::move(*built);
  }

  std::vector<RequestRecord> records() const { return request_log_snapshot(*source->request_log); }
};

// Throws on a name that validate_asset_name refuses, so a typo in a test stops that test. Tests
// that need a malformed payload build a good one here and then overwrite its digest or drop its
// bytes.
api::AssetPayload payload(const char* name, std::string bytes) {
  return api::new_asset_payload(api::validate_asset_name(name).value(), std::move(bytes));
}

// Held as an optional because upload_issue_asset takes one: an empty repository stands for a
// draft, which is refused.
const std::optional<api::Repository> kWeb =
    api::parse_repository_origin("github.com/acme/web").value();

// Turns a result into "word: message", for example "refused: GitHub upload of asset a.png returned
// no url". A success becomes "(passed)", which no expected failure text begins with, so an
// unexpected success shows up as a mismatch. An error without a message leaves nothing after the
// colon.
std::string asset_failure(const auto& result) {
  if (result) return "(passed)";
  return std::string(result.error().word()) + ": " + result.error().message.value_or("");
}

// Answers uploads with a URL of the fake's own origin under /files/.
void serve_uploads(FakeGitHub& fake, std::uint64_t repository_id = 42) {
  // Queued with answer_rest, while the upload and file paths below are standing routes. Queued
  // answers are used before routes, so a test can put a fault in front of these.
  fake.answer_rest("GET", "/repos/acme/web",
                   FakeAnswer{200, {}, json{{"id", repository_id}}.dump()});
  fake.handle_rest("POST", "/user-attachments/assets", [&fake](const FakeRequest& request) {
    // Cuts the file name out of the query. In "/user-attachments/assets?name=a.png&..." the text
    // "name=" starts at 25 and the first "&" is at 35, so the value starts at 30 and is 35 - 25 -
    // 5 = 5 characters long. This needs name to be the first parameter, and it does no
    // percent-decoding.
    const std::string name =
        request.target.substr(request.target.find("name=") + 5,
                              request.target.find('&') - request.target.find("name=") - 5);
    return FakeAnswer{201, {}, json{{"url", fake.url("/files/" + name)}, {"id", 9}}.dump()};
  });
  // The read back after an upload lands here. The body is fixed, whatever bytes were posted, and a
  // test that uploads another file name needs a route of its own.
  fake.handle_rest("GET", "/files/a.png", [](const FakeRequest&) {
    return FakeAnswer{200, {}, "A"};
  });
  fake.handle_rest("GET", "/files/b.png", [](const FakeRequest&) {
    return FakeAnswer{200, {}, "B"};
  });
}

// Two uploads cost five requests rather than six: the second finds the repository id already in
// the source's map and goes straight to its POST.
TEST(AssetUpload, ReadsTheRepositoryOnceAndPostsTheBytesThenVerifies) {
  AssetFixture f;
  serve_uploads(*f.fake);
  const auto a = payload("a.png", "png bytes");
  // The second member of AssetWrite holds the uploads recorded by an earlier write; nullopt means
  // there are none, so the payload has to be sent.
  const auto first = upload_issue_asset(*f.source, kWeb, api::AssetWrite{{a}, std::nullopt});
  ASSERT_TRUE(first) << first.error().display();
  // What comes back for each name is the payload's own digest together with the URL the upload
  // answered.
  EXPECT_EQ(first->at(a.name), (api::AssetUpload{a.sha256, f.fake->url("/files/a.png")}));
  // The id map outlives the command.
  reset_views_for_next_command(f.source->views);
  const auto second = upload_issue_asset(
      *f.source, kWeb, api::AssetWrite{{payload("b.png", "other")}, std::nullopt});
  ASSERT_TRUE(second) << second.error().display();

  const auto requests = f.fake->requests();
  std::vector<std::string> lines;
  for (const auto& request : requests) lines.push_back(request.method + " " + request.target);
  // Comparing whole lines in order pins both the sequence and the query: the slash in the content
  // type is percent-encoded, and repository_id is the 42 served for the repository read.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "GET /repos/acme/web",
          "POST /user-attachments/assets?name=a.png&content_type=image%2Fpng&repository_id=42",
          "GET /files/a.png",
          "POST /user-attachments/assets?name=b.png&content_type=image%2Fpng&repository_id=42",
          "GET /files/b.png",
      }));
  // The loop covers the read backs as well as the API calls, so the token is expected on the GET
  // of the file too.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kAssetToken);
    EXPECT_EQ(request.header("user-agent"), "veltrax");
  }
  // Index 1 is the first POST, after the repository read. The body is the raw file bytes with the
  // image's own content type, not a multipart form.
  EXPECT_EQ(requests[1].header("content-type"), "image/png");
  EXPECT_EQ(requests[1].body, "png bytes");
  EXPECT_EQ(f.records(),
            std::vector<RequestRecord>(5, {RequestCall::rest, 1, RequestBasis::counted}));
}

// The digest decides between reuse and upload. The recorded digest of a.png equals the payload's,
// so its URL is returned unchanged with no request; the one recorded for b.png differs, so the
// file is sent again and the new URL replaces old-b.png.
TEST(AssetUpload, ARecordedDigestIsReusedAndAnotherUploadedAgain) {
  AssetFixture f;
  serve_uploads(*f.fake);
  const auto a = payload("a.png", "A");
  const auto b = payload("b.png", "B");
  const api::AssetUploads recorded{
      {a.name, {a.sha256, "https://github.com/user-attachments/assets/1111-2222"}},
      {b.name, {std::string(64, '0'), f.fake->url("/files/old-b.png")}}};
  const auto uploads = upload_issue_asset(*f.source, kWeb, api::AssetWrite{{a, b}, recorded});
  ASSERT_TRUE(uploads) << uploads.error().display();
  EXPECT_EQ(uploads->at(a.name).url, "https://github.com/user-attachments/assets/1111-2222");
  EXPECT_EQ(uploads->at(b.name).url, f.fake->url("/files/b.png"));
  EXPECT_EQ(f.fake->requests().size(), 3u);  // b's repository read, upload and verification

  // A recorded URL is checked before it is reused, and nothing is sent.
  AssetFixture g;
  // The digest matches here, which leaves the foreign host as the reason for the refusal.
  const api::AssetUploads elsewhere{{a.name, {a.sha256, "https://example.com/a.png"}}};
  EXPECT_EQ(asset_failure(upload_issue_asset(*g.source, kWeb, api::AssetWrite{{a}, elsewhere})),
            "refused: GitHub asset a.png returned unexpected attachment URL "
            "\"https://example.com/a.png\"");
  EXPECT_TRUE(g.fake->requests().empty());
}

// Each row gives a repository, the payloads and the start of the expected refusal. The checks run
// over the whole write before anything is sent, which is why two rows put a good a.png ahead of
// the faulty payload and still expect no request.
TEST(AssetUpload, RefusalsBeforeAnyRequest) {
  // The digest is overwritten after the payload is built, so it no longer has the form of a
  // SHA-256 in hex, which takes 64 digits.
  auto bad_digest = payload("c.png", "C");
  bad_digest.sha256 = "ABC";
  auto no_bytes = payload("a.png", "A");
  // A payload without bytes could be satisfied by a recorded upload with the same digest, but this
  // write carries no recorded uploads.
  no_bytes.bytes.reset();
  // The oversized row is one byte past the limit: 32 x 1024 x 1024 = 33554432, plus 1 gives the
  // 33554433 in its message. If the limit changes, the numbers in that text must change with it.
  const std::tuple<std::optional<api::Repository>, std::vector<api::AssetPayload>, std::string>
      cases[] = {
          {std::nullopt,
           {payload("a.png", "A")},
           "refused: asset a.png belongs to no issue repository; a draft cannot hold user "
           "attachments"},
          {kWeb,
           {no_bytes},
           "refused: asset a.png has neither bytes nor a matching destination sha256"},
          {api::parse_repository_origin("gitlab.com/acme/web").value(),
           {payload("a.png", "A")},
           "refused: gitlab.com/acme/web is not a github.com/owner/name repository"},
          {api::parse_repository_origin("github.com/acme/a..b/c").value(),
           {payload("a.png", "A")},
           "refused: github.com/acme/a..b/c is not a github.com/owner/name repository"},
          // Every payload is checked before the first is sent.
          {kWeb, {payload("a.png", "A"), bad_digest}, "refused: "},
          // One the verification could not read back whole is never sent.
          {kWeb,
           {payload("a.png", "A"),
            payload("big.png", std::string(platform::kMaxHttpBody + 1, 'x'))},
           "refused: GitHub asset big.png holds 33554433 bytes, more than the 32 MiB (33554432 "
           "bytes) this program reads of one answer, so reading it back could not verify an "
           "upload: it was not uploaded, and this write changed nothing; next: make the file "
           "smaller, or leave it out"},
      };
  // A fresh fixture for each row keeps requests and log records from one row out of the next.
  for (const auto& [repository, payloads, expected] : cases) {
    AssetFixture f;
    const std::string got = asset_failure(
        upload_issue_asset(*f.source, repository, api::AssetWrite{payloads, std::nullopt}));
    EXPECT_TRUE(got.starts_with(expected)) << got;
    EXPECT_TRUE(f.fake->requests().empty());
    // A write refused up front leaves no trace in the request log either.
    EXPECT_TRUE(f.records().empty());
  }
}

// A carriage return and line feed inside the token would end the header early and begin another,
// so the request is refused while its header is being built. The source is assembled by hand
// because AssetFixture supplies its own token.
TEST(AssetUpload, ATokenThatCannotBeAHeaderIsNeverSent) {
  auto fake = FakeGitHub::start();
  auto source = build_github_projects_source(
      "work", json{{"owner", "acme"}, {"project_number", 7}, {"endpoint", fake->endpoint()}},
      [](std::string_view) { return std::optional<std::string>("tok\r\nX-Evil: 1"); },
      std::make_shared<RequestLog>(), std::make_shared<testing::ScriptedClock>());
  // Building the source succeeds with this token; the refusal comes when a request first has to
  // carry it.
  ASSERT_TRUE(source);
  // The message names the asset and the header problem but does not repeat the token.
  EXPECT_EQ(asset_failure(upload_issue_asset(
                **source, kWeb, api::AssetWrite{{payload("a.png", "A")}, std::nullopt})),
            "refused: GitHub asset a.png request is invalid: failed to parse header value");
  EXPECT_TRUE(fake->requests().empty());
}

TEST(AssetUpload, AnswersThatEndTheUpload) {
  // Each row gives the repository answer, the upload answer and the start of the expected error.
  // Zero, a string and a missing id are alike "no numeric id". A 500 is reported as unavailable,
  // which invites another try, while 403, 404 and 422 are refused.
  const std::tuple<FakeAnswer, FakeAnswer, std::string> cases[] = {
      {{200, {}, R"({"id":0})"},
       {},
       "refused: GitHub repository acme/web for asset a.png returned no numeric id"},
      {{200, {}, R"({"id":"42"})"},
       {},
       "refused: GitHub repository acme/web for asset a.png returned no numeric id"},
      {{200, {}, R"({})"},
       {},
       "refused: GitHub repository acme/web for asset a.png returned no numeric id"},
      {{200, {}, "<html>"},
       {},
       "refused: GitHub repository for asset a.png returned invalid JSON: "},
      {{404, {}, "{}"},
       {},
       "refused: GitHub asset a.png reading repository id returned HTTP 404 Not Found"},
      {{200, {}, R"({"id":42})"},
       {403, {}, R"({"message":"no"})"},
       "refused: GitHub asset a.png upload returned HTTP 403 Forbidden; the token type may not be "
       "accepted by the upload endpoint"},
      {{200, {}, R"({"id":42})"},
       {500, {}, R"({"message":"oops"})"},
       "unavailable: GitHub asset a.png upload returned HTTP 500 Internal Server Error, a failure "
       "on GitHub's side; try again later"},
      {{200, {}, R"({"id":42})"},
       {422, {}, R"({"message":"bad"})"},
       "refused: GitHub asset a.png upload returned HTTP 422 Unprocessable Content"},
      {{200, {}, R"({"id":42})"},
       {201, {}, R"({"href":"x"})"},
       "refused: GitHub upload of asset a.png returned no url"},
      {{200, {}, R"({"id":42})"},
       {201, {}, "x"},
       "refused: GitHub upload of asset a.png returned invalid JSON: "},
      {{200, {}, R"({"id":42})"},
       {201, {}, R"({"url":"http://github.com/user-attachments/assets/1234"})"},
       "refused: GitHub asset a.png returned unexpected attachment URL "
       "\"http://github.com/user-attachments/assets/1234\""},
  };
  for (const auto& [repository, upload, expected] : cases) {
    AssetFixture f;
    f.fake->answer_rest("GET", "/repos/acme/web", repository);
    // A 200 with an empty body is taken to mean "no upload answer". Rows that end at the
    // repository read leave the upload as {}, and nothing is queued for a POST that must not
    // happen.
    if (upload.status != 200 || !upload.body.empty()) {
      f.fake->answer_rest("POST", "/user-attachments/assets", upload);
    }
    const std::string got = asset_failure(upload_issue_asset(
        *f.source, kWeb, api::AssetWrite{{payload("a.png", "A")}, std::nullopt}));
    EXPECT_TRUE(got.starts_with(expected)) << got;
    // Nothing is stored for a repository whose id was not read.
    EXPECT_EQ(f.source->repository_ids.ids.contains("acme/web"), repository.body == R"({"id":42})");
  }
}

// A failure part-way names every attachment that stands: those uploaded
// before it, and one whose read back failed after its upload landed.
TEST(AssetUpload, AFailurePartWayNamesTheAttachmentsLeft) {
  const auto a = payload("a.png", "A");
  const auto b = payload("b.png", "B");
  // Each row names the request to fail, its answer and the attachments expected to stand. A
  // refused POST for b.png leaves just a.png; a 404 on reading b.png back comes after its upload
  // landed, so both are listed.
  const std::tuple<std::string, std::string, FakeAnswer, std::vector<std::string>> cases[] = {
      {"POST", "/user-attachments/assets", {422, {}, R"({"message":"bad"})"}, {"a.png"}},
      {"GET", "/files/b.png", {404, {}, "{}"}, {"a.png", "b.png"}},
  };
  for (const auto& [method, path, answer, left] : cases) {
    AssetFixture f;
    // The first upload and its read back go through; the fault meets b's.
    // (Queued answers come before the routes that answer every upload.)
    if (method == "POST") {
      // Both files post to the same path, so a.png's success must be queued ahead of the fault;
      // otherwise the 422 would meet a.png. The read back row needs no such step, because its path
      // belongs to b.png alone.
      f.fake->answer_rest("POST", path,
                          FakeAnswer{201, {}, json{{"url", f.fake->url("/files/a.png")}}.dump()});
    }
    f.fake->answer_rest(method, path, answer);
    serve_uploads(*f.fake);
    const auto uploads = upload_issue_asset(*f.source, kWeb, api::AssetWrite{{a, b}, std::nullopt});
    ASSERT_FALSE(uploads) << path;
    // The names come in upload order, and the comparison depends on it.
    EXPECT_EQ(uploads.error().uploaded, left) << path << " " << uploads.error().display();
  }
}

// The upload is refused once with 429 and then repeated. The retry counts as a new mutation for
// pacing, so it waits for the retry delay and also for the minimum interval since the first
// attempt.
TEST(AssetUpload, ARateLimitedUploadWaitsOnTheClockAndTakesAPacingSlotAgain) {
  AssetFixture f(json{{"min_mutation_interval_ms", 5000}, {"retry_backoff_ms", 1000}});
  f.fake->answer_rest("POST", "/user-attachments/assets",
                      FakeAnswer{429, {{"retry-after", "1"}}, R"({"message":"slow down"})"});
  // Queued before the route that answers every upload, so it takes the first.
  serve_uploads(*f.fake);
  const auto uploads =
      upload_issue_asset(*f.source, kWeb, api::AssetWrite{{payload("a.png", "A")}, std::nullopt});
  ASSERT_TRUE(uploads) << uploads.error().display();
  // The refusal's wait, then the rest of the mutation interval.
  EXPECT_EQ(f.clock->sleeps(),
            (std::vector<api::Duration>{api::Duration{1, 0}, api::Duration{4, 0}}));
  // In order: the repository read, the refused POST, the repeated POST and the read back. The
  // refused one is logged with 0 where the others have 1.
  EXPECT_EQ(f.records(),
            (std::vector<RequestRecord>{{RequestCall::rest, 1, RequestBasis::counted},
                                        {RequestCall::rest, 0, RequestBasis::refused},
                                        {RequestCall::rest, 1, RequestBasis::counted},
                                        {RequestCall::rest, 1, RequestBasis::counted}}));

  // With no retry budget the first 429 ends the command as rate_limited instead of waiting.
  AssetFixture g(json{{"retry_budget_ms", 0}});
  g.fake->answer_rest("GET", "/repos/acme/web", FakeAnswer{429, {}, "{}"});
  const auto refused =
      upload_issue_asset(*g.source, kWeb, api::AssetWrite{{payload("a.png", "A")}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::rate_limited);
  // The message says which step was under way, here the repository id read, so the stage must stay
  // in the text.
  EXPECT_NE(refused.error().message->find("while asset a.png reading repository id;"),
            std::string::npos)
      << *refused.error().message;
}

// For the public API an attachment URL must be https on github.com with the default port, no user
// information, and one non-empty segment after /user-attachments/assets/. Scheme and host ignore
// case, and an explicit :443 equals the default. A loopback endpoint also accepts URLs of its own
// origin with other paths, such as /files/a.png.
TEST(AssetUrls, CheckAttachmentUrlOverEndpointsAndUrls) {
  const std::string loopback = "http://127.0.0.1:8080/graphql";
  const std::string unexpected = "refused: GitHub asset a.png returned unexpected attachment URL ";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://api.github.com/graphql", "https://github.com/user-attachments/assets/abc-123",
       "ok"},
      {"https://api.github.com/graphql", "https://github.com:443/user-attachments/assets/abc-123",
       "ok"},
      {"https://api.github.com/graphql", "HTTPS://GITHUB.COM/user-attachments/assets/abc-123",
       "ok"},
      {"https://api.github.com/graphql", "http://github.com/user-attachments/assets/abc-123",
       unexpected + "\"http://github.com/user-attachments/assets/abc-123\""},
      {"https://api.github.com/graphql", "https://github.com:8443/user-attachments/assets/abc",
       unexpected + "\"https://github.com:8443/user-attachments/assets/abc\""},
      {"https://api.github.com/graphql", "https://me@github.com/user-attachments/assets/abc",
       unexpected + "\"https://me@github.com/user-attachments/assets/abc\""},
      {"https://api.github.com/graphql", "https://github.com/user-attachments/assets/",
       unexpected + "\"https://github.com/user-attachments/assets/\""},
      {"https://api.github.com/graphql", "https://github.com/user-attachments/assets/x/assets//",
       unexpected + "\"https://github.com/user-attachments/assets/x/assets//\""},
      {"https://api.github.com/graphql", "https://github.com/acme/web/issues/assets/abcdefghij",
       unexpected + "\"https://github.com/acme/web/issues/assets/abcdefghij\""},
      {"https://api.github.com/graphql",
       "https://a.githubusercontent.com/user-attachments/assets/1",
       unexpected + "\"https://a.githubusercontent.com/user-attachments/assets/1\""},
      {"https://api.github.com/graphql", "http://127.0.0.1:8080/files/a.png",
       unexpected + "\"http://127.0.0.1:8080/files/a.png\""},
      {"https://api.github.com/graphql", "not a url\n",
       "refused: GitHub asset a.png returned invalid URL \"not a url\\n\": "},
      {loopback, "http://127.0.0.1:8080/files/a.png", "ok"},
      {loopback, "https://github.com/user-attachments/assets/abc-123", "ok"},
      {loopback, "http://127.0.0.1:8081/files/a.png",
       unexpected + "\"http://127.0.0.1:8081/files/a.png\""},
      {loopback, "http://u:p@127.0.0.1:8080/files/a.png",
       unexpected + "\"http://u:p@127.0.0.1:8080/files/a.png\""},
      {loopback, "http://localhost:8080/files/a.png",
       unexpected + "\"http://localhost:8080/files/a.png\""},
  };
  for (const auto& [endpoint, url, expected] : cases) {
    SCOPED_TRACE(endpoint + " " + url);
    // The asset name serves the error text; the endpoint decides which origins are accepted.
    const auto checked = check_attachment_url(platform::Url::parse(endpoint).value(), "a.png", url);
    const std::string got = checked ? "ok" : asset_failure(checked);
    EXPECT_TRUE(got.starts_with(expected)) << got;
  }
}

// Each row says whether the source is a loopback one, where the redirect points, how many URLs
// were already visited and the expected decision. Nine visited are followed and ten refused. A
// subdomain of githubusercontent.com passes, while the bare domain and a name that merely ends in
// the same letters do not; S3 is limited to the one bucket host.
TEST(AssetUrls, RedirectPolicyOverOriginsAndHops) {
  const auto origin = platform::Url::parse("http://127.0.0.1:8080/graphql").value();
  const std::string untrusted = "attachment redirect destination is not trusted";
  const std::tuple<bool, std::string, std::size_t, std::string> cases[] = {
      {false, "https://github.com/user-attachments/assets/1", 1, "follow"},
      {false, "https://api.github.com/repos/a/b", 1, "follow"},
      {false, "https://uploads.github.com/x", 1, "follow"},
      {false, "https://github-production-user-asset-6210df.s3.amazonaws.com/1/2.png?sig=x", 9,
       "follow"},
      {false, "https://github-production-user-asset-6210df.s3.amazonaws.com/1/2.png", 10,
       "too many attachment redirects"},
      {false, "https://other-bucket.s3.amazonaws.com/x", 1, untrusted},
      {false, "https://private-user-images.githubusercontent.com/x", 1, "follow"},
      {false, "https://githubusercontent.com/x", 1, untrusted},
      {false, "https://evilgithubusercontent.com/x", 1, untrusted},
      {false, "http://github.com/x", 1, untrusted},
      {false, "https://github.com:444/x", 1, untrusted},
      {false, "https://user@github.com/x", 1, untrusted},
      {false, "http://127.0.0.1:8080/x", 1, untrusted},
      {true, "http://127.0.0.1:8080/x", 1, "follow"},
      {true, "http://127.0.0.1:8081/x", 1, untrusted},
      {true, "http://u:p@127.0.0.1:8080/x", 1, untrusted},
      {true, "https://github.com/x", 3, "follow"},
  };
  for (const auto& [loopback, target, visited_count, expected] : cases) {
    SCOPED_TRACE(target);
    const auto policy = attachment_redirect_policy(loopback ? std::optional(origin) : std::nullopt);
    const auto url = platform::Url::parse(target).value();
    // Filled with copies of one URL, since the rows vary just the number of hops.
    const std::vector<platform::Url> visited(visited_count, origin);
    const auto decision = policy(platform::RedirectStep{302, url, visited});
    // Folds three outcomes into one string: follow, a decision other than follow, or the error
    // text. No row expects "answer", so that decision fails the test.
    EXPECT_EQ(decision ? (*decision == platform::RedirectDecision::follow ? "follow" : "answer")
                       : decision.error(),
              expected);
  }
}

// Builds a board item as the attachment functions see it: a kind, and a slot with the recorded
// assets. The JSON is taken unchecked so that a test can store a damaged shape.
Resolved asset_record(BoardKind kind, json assets) {
  Resolved record;
  record.id = "I_1";
  record.kind = kind;
  record.slot["veltrax.assets"] = std::move(assets);
  return record;
}

// Checks the hop limit through real requests. The visited list includes the starting URL: from /r1
// the ninth redirect sees nine visited URLs and reaches /r10, while from /r0 the tenth sees ten
// and is refused.
TEST(AssetRead, RedirectsWithinTheLoopbackOriginAreFollowedNineTimes) {
  AssetFixture f;
  // A second server has its own port and therefore another origin, even though it is local too.
  auto other = FakeService::start();
  for (int hop = 0; hop < 10; ++hop) {
    // Location is relative, so it resolves against the fake's own origin. The handler copies the
    // answer because this local ends with each pass of the loop.
    const FakeAnswer next{302, {{"Location", "/r" + std::to_string(hop + 1)}}, ""};
    f.fake->handle_rest("GET", "/r" + std::to_string(hop),
                        [next](const FakeRequest&) { return next; });
  }
  // One answer is enough: the walk from /r0 is stopped before it requests /r10.
  f.fake->answer_rest("GET", "/r10", FakeAnswer{200, {}, "bytes"});
  f.fake->answer_rest("GET", "/away", FakeAnswer{307, {{"Location", other->url("/x")}}, ""});
  const auto read = [&](const std::string& path) {
    const auto name = api::validate_asset_name("a.png").value();
    const Resolved record =
        asset_record(BoardKind::work(api::ItemKind::task),
                     {{"a.png", {{"sha256", std::string(64, 'a')}, {"url", f.fake->url(path)}}}});
    return read_attachment(*f.source, &record, AssetItemKind::task, name);
  };
  // /r1 to /r10: nine redirects.
  EXPECT_EQ(read("/r1").value(), "bytes");
  // /r0 to /r10: the tenth is refused.
  EXPECT_EQ(
      asset_failure(read("/r0")),
      "unavailable: GitHub asset a.png reading attachment request failed: too many attachment "
      "redirects");
  EXPECT_EQ(
      asset_failure(read("/away")),
      "unavailable: GitHub asset a.png reading attachment request failed: attachment redirect "
      "destination is not trusted");
  // The refusal comes before the redirect is followed, so the other server sees nothing.
  EXPECT_TRUE(other->requests().empty());
  // The request to /away was sent and answered, so it is logged as counted although the read
  // failed.
  EXPECT_EQ(f.records().back(), (RequestRecord{RequestCall::rest, 1, RequestBasis::counted}));
}

TEST(AssetRead, ListingAndReadingByKind) {
  AssetFixture f;
  f.fake->answer_rest("GET", "/files/a.png", FakeAnswer{200, {}, "image"});
  f.fake->answer_rest("GET", "/files/gone.png", FakeAnswer{404, {}, ""});
  const std::string sha(64, 'a');
  // Written out of order on purpose of the check below: nlohmann's default json object keeps keys
  // sorted, so the listing comes back as a.png, b.gif, gone.png.
  const json assets{{"b.gif", {{"sha256", sha}, {"url", f.fake->url("/files/b.gif")}}},
                    {"a.png", {{"sha256", sha}, {"url", f.fake->url("/files/a.png")}}},
                    {"gone.png", {{"sha256", sha}, {"url", f.fake->url("/files/gone.png")}}}};
  const Resolved task = asset_record(BoardKind::work(api::ItemKind::task), assets);
  const Resolved project = asset_record(BoardKind::work(api::ItemKind::project), assets);
  const Resolved document = asset_record(BoardKind::document(), assets);
  const auto listed = list_attachments(&task, AssetItemKind::task).value();
  ASSERT_EQ(listed.size(), 3u);
  // The stored entries hold just a digest and a URL, so the content type must come from the file
  // name.
  EXPECT_EQ(listed[0], (api::Asset{api::validate_asset_name("a.png").value(), sha,
                                   api::AssetContentType::png, std::nullopt}));
  EXPECT_EQ(listed[1].content_type, api::AssetContentType::gif);
  // The record's kind must match the kind asked for. A project asked as a task, or a task asked as
  // a document, lists nothing even though its slot is filled; a null record also gives an empty
  // list rather than an error.
  EXPECT_TRUE(list_attachments(&project, AssetItemKind::task).value().empty());
  EXPECT_TRUE(list_attachments(&task, AssetItemKind::document).value().empty());
  EXPECT_EQ(list_attachments(&document, AssetItemKind::document).value().size(), 3u);
  EXPECT_TRUE(list_attachments(nullptr, AssetItemKind::task).value().empty());
  // An array where an object belongs is an error and not an empty list, so damaged data is not
  // mistaken for an item without assets.
  const Resolved damaged = asset_record(BoardKind::document(), json::array());
  EXPECT_TRUE(asset_failure(list_attachments(&damaged, AssetItemKind::document))
                  .starts_with("refused: veltrax.assets holds [], which is not an object"));

  const auto name = [](const char* text) { return api::validate_asset_name(text).value(); };
  EXPECT_EQ(read_attachment(*f.source, &task, AssetItemKind::task, name("a.png")).value(), "image");
  // A name the record does not list, or a record of another kind, gives an empty optional. A
  // listed file that the server answers with 404 is an error instead.
  EXPECT_EQ(read_attachment(*f.source, &task, AssetItemKind::task, name("c.png")).value(),
            std::nullopt);
  EXPECT_EQ(read_attachment(*f.source, &project, AssetItemKind::task, name("a.png")).value(),
            std::nullopt);
  EXPECT_EQ(asset_failure(read_attachment(*f.source, &task, AssetItemKind::task, name("gone.png"))),
            "refused: GitHub asset gone.png reading attachment returned HTTP 404 Not Found");
  // The two requests are for a.png and gone.png; the lookups that gave an empty optional were
  // settled from the record alone.
  EXPECT_EQ(f.fake->requests().size(), 2u);
}

// The host is looked at first: api.github.com, an api host under ghe.com and loopback addresses
// give their bare origin, dropping path and query. For another host the path must end in
// /api/graphql, which becomes /api/v3 with any prefix kept: /prefix/api/graphql gives
// /prefix/api/v3.
TEST(AssetHosts, TheRestRootOfEachEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.github.com/graphql", "https://api.github.com"},
      {"https://api.github.com/api/other", "https://api.github.com"},
      {"http://127.0.0.1:9000/api/graphql?x=1", "http://127.0.0.1:9000"},
      {"http://[::1]:9000/graphql", "http://[::1]:9000"},
      {"https://ghe.example.test/api/graphql", "https://ghe.example.test/api/v3"},
      {"https://ghe.example.test:8443/prefix/api/graphql",
       "https://ghe.example.test:8443/prefix/api/v3"},
      {"https://api.acme.ghe.com/graphql", "https://api.acme.ghe.com"},
      {"https://ghe.example.test/graphql/x",
       "config: cannot select GitHub API host: endpoint \"https://ghe.example.test/graphql/x\" "
       "ends "
       "neither in /graphql nor in /api/graphql, so its REST API is unknown"},
  };
  for (const auto& [endpoint, expected] : cases) {
    const auto root = rest_api_root(platform::Url::parse(endpoint).value());
    EXPECT_EQ(root ? *root : asset_failure(root), expected) << endpoint;
  }
  // Uploads for the public API go to a separate host, while a loopback endpoint keeps its own
  // origin and loses its path, here /a/graphql.
  EXPECT_EQ(attachment_upload_url(platform::Url::parse("https://api.github.com/graphql").value())
                .value()
                .text(),
            "https://uploads.github.com/user-attachments/assets");
  EXPECT_EQ(attachment_upload_url(platform::Url::parse("http://localhost:81/a/graphql?q").value())
                .value()
                .text(),
            "http://localhost:81/user-attachments/assets");
}

TEST(AssetHosts, AnEnterpriseSourceSendsNoAttachmentRequest) {
  // An Enterprise server stands on 127.0.0.2, which is no loopback test server here.
  const test::FakeCertificates certificates;
  // The fake gets a pointer to the certificates, so they are declared first and outlive the
  // fixture.
  AssetFixture f(
      json::object(),
      {.graphql_path = "/api/graphql", .certificates = &certificates, .address = "127.0.0.2"});
  // The routes are in place so that a request sent by mistake would be answered and recorded; the
  // refusal has to come from the source itself.
  serve_uploads(*f.fake);
  const std::string endpoint = f.fake->endpoint();
  // The REST root can be worked out for this endpoint, so the refusals below are not caused by an
  // unknown API address.
  EXPECT_EQ(rest_api_root(f.source->endpoint).value(), f.fake->url("/api/v3"));
  const std::string refusal =
      "refused: source work exchanges image attachments only through GitHub's public API or a "
      "loopback test server, and its endpoint " +
      endpoint +
      " is neither, so asset a.png was not sent or read; next: keep image assets out of the "
      "items this source holds";
  EXPECT_EQ(asset_failure(upload_issue_asset(
                *f.source, kWeb, api::AssetWrite{{payload("a.png", "A")}, std::nullopt})),
            refusal);
  // The recorded URL is one the public API would accept, which shows that the endpoint alone
  // causes the read to be refused.
  const Resolved task =
      asset_record(BoardKind::work(api::ItemKind::task),
                   {{"a.png",
                     {{"sha256", std::string(64, 'a')},
                      {"url", "https://github.com/user-attachments/assets/12"}}}});
  EXPECT_EQ(asset_failure(read_attachment(*f.source, &task, AssetItemKind::task,
                                          api::validate_asset_name("a.png").value())),
            refusal);
  // Listing still works because it reads the record and sends nothing.
  EXPECT_EQ(list_attachments(&task, AssetItemKind::task).value().size(), 1u);
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(f.fake->requests().empty());
}

}  // namespace
}  // namespace veltrax::github
