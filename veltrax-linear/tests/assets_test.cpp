/*
 * Drives asset uploads, and the task, project and document writes built on them, against a fake
 * Linear server on loopback. An upload takes three steps: a GraphQL mutation that grants two URLs,
 * a PUT of the bytes to the first, and a GET from the second that reads them back. AssetsFixture
 * joins the server, its items, its upload store and a LinearSource on a scripted clock;
 * TemplateFixture adds an issue with metadata of its own. Tests queue answers before the call and
 * afterwards look at the result, the requests the server saw and the waits the clock was asked
 * for.
 */
#include "veltrax-linear/assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/fake_linear_uploads.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/team.hpp"

namespace veltrax::linear {
namespace {

using api::Duration;
using nlohmann::json;
using test::FakeAnswer;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::FakeLinearUploads;
using test::LinearDoc;

// The server is started with this key and the source's credential callback returns it, so a header
// carrying it can be compared exactly.
constexpr std::string_view kAssetsKey = "lin_api_assets_key";
// Thirteen bytes, none of them zero, so building the string from a literal keeps them all.
const std::string kPng = "\x89PNG\r\n\x1a\nimage";
// A fixed present for the source. answer_429 counts its reset times from the same instant, which
// makes the waits exact numbers.
const std::chrono::system_clock::time_point kAssetsNow{
    std::chrono::milliseconds(1'800'000'000'000)};

// The name must be a valid one, because the result is dereferenced unchecked.
api::AssetName assets_name(std::string_view text) {
  return *api::validate_asset_name(std::string(text));
}

// A success gives a marker text, so a call that unexpectedly succeeds shows up as a failed
// comparison and the error of a good result is never read.
std::string assets_failure(const SourceResult<api::AssetUploads>& result) {
  return result ? std::string("(uploaded)") : result.error().message.value_or("");
}

std::unique_ptr<LinearSource> assets_source(const std::string& endpoint,
                                            std::shared_ptr<api::Clock> clock) {
  json block{{"endpoint", endpoint}, {"team", "ENG"}, {"status_mapping", {{"todo", "Todo"}}}};
  auto built = build_linear_source(
      "lin", block, [](std::string_view) { return std::optional<std::string>(kAssetsKey); },
      std::move(clock));
  // A fatal gtest assertion needs a function returning void, so a bad configuration is thrown and
  // fails the test that way.
  if (!built) throw std::runtime_error(built.error().display());
  (*built)->set_utc_now([] { return kAssetsNow; });
  return std::move(*built);
}

// A fake workspace of two issues serving uploads, and a source on a
// scripted clock.
struct AssetsFixture {
  // Declared first and therefore destroyed last, after the source that sends requests to it.
  std::unique_ptr<FakeLinear> fake = FakeLinear::start(std::string(kAssetsKey));
  std::shared_ptr<FakeLinearState> state;
  std::shared_ptr<FakeLinearUploads> uploads;
  // Tests read the waits back from this clock, and the source is given the same one.
  std::shared_ptr<testing::ScriptedClock> clock = std::make_shared<testing::ScriptedClock>();
  std::unique_ptr<LinearSource> source;

  explicit AssetsFixture(FakeLinearItems items = FakeLinearItems::generate(2)) {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-todo", "Todo", "unstarted"}};
    fake->serve_workspace(team);
    state = FakeLinearState::attach(*fake, std::move(items));
    uploads = FakeLinearUploads::attach(*fake, std::string(kAssetsKey));
    source = assets_source(fake->endpoint(), clock);
  }

  // GraphQL goes out as POST, so what remains are the PUTs and GETs of file bytes, in the order
  // they arrived.
  std::vector<test::FakeRequest> file_requests() const {
    std::vector<test::FakeRequest> files;
    for (test::FakeRequest& request : fake->service().requests()) {
      if (request.method != "POST") files.push_back(std::move(request));
    }
    return files;
  }
  std::vector<Duration> sleeps() const { return clock->sleeps(); }
};

// Leaves the record of earlier uploads empty, so there is nothing to reuse and the asset has to be
// uploaded.
api::AssetWrite one_new_asset(std::string_view name = "a.png") {
  return {{api::new_asset_payload(assets_name(name), kPng)}, std::nullopt};
}

// The header holds a point in time, not a length: for 30'000 it is 1'800'000'030'000, which the
// source turns back into 30 seconds. Without a value the header is left out, the case of a limit
// that names no wait.
FakeAnswer answer_429(std::optional<std::uint64_t> reset_in_ms) {
  FakeAnswer answer{429, {{"content-type", "text/plain"}}, "slow down"};
  if (reset_in_ms) {
    answer.headers.emplace_back(
        "x-ratelimit-requests-reset",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(kAssetsNow.time_since_epoch())
                .count() +
            static_cast<std::int64_t>(*reset_in_ms)));
  }
  return answer;
}

// Each check a grant's URLs go through, by the endpoint they are held to.
TEST(LinearAssets, GrantUrlRules) {
  struct Case {
    std::string endpoint;
    std::string upload_url;
    std::string asset_url;
    // Empty when the grant is accepted.
    std::string failure;
  };
  // The two endpoints stand for the two settings the rules depend on: a loopback server with its
  // own port, and Linear's public address.
  const std::string loop = "http://127.0.0.1:8080";
  const std::string pub = "https://api.linear.app/graphql";
  const std::string linear_asset = "https://uploads.linear.app/o/a.png";
  const std::string prefix = "Linear asset a.png mutation failed: ";
  // Failures come in two forms. A loopback address other than the endpoint's is reported straight
  // after the prefix; other bad URLs are reported as a malformed upload inside an HTTP 200 answer.
  const std::string malformed = prefix + "HTTP 200: malformed upload: ";
  const std::vector<Case> cases = {
      {loop + "/graphql", loop + "/put", loop + "/a.png", ""},
      {loop + "/graphql", "http://127.0.0.1:9090/put", loop + "/a.png",
       prefix + "untrusted upload destination http://127.0.0.1:9090/put is outside the "
                "configured loopback"},
      {loop + "/graphql", "https://storage.example.com/put", loop + "/a.png", ""},
      {loop + "/graphql", loop + "/put", "http://127.0.0.1:9090/a.png",
       prefix + "untrusted asset URL http://127.0.0.1:9090/a.png is outside the configured "
                "loopback"},
      {loop + "/graphql", loop + "/put", linear_asset, ""},
      {"https://127.0.0.1:8080/graphql", loop + "/put", linear_asset,
       prefix + "untrusted upload destination http://127.0.0.1:8080/put is outside the "
                "configured loopback"},
      {"http://localhost:8080/graphql", loop + "/put", linear_asset,
       prefix + "untrusted upload destination http://127.0.0.1:8080/put is outside the "
                "configured loopback"},
      {pub, "https://storage.example.com/put?sig=1", linear_asset, ""},
      {pub, "https://localhost/put", linear_asset, ""},
      {pub, "http://127.0.0.1/put", linear_asset,
       prefix + "untrusted upload destination http://127.0.0.1/put is outside the configured "
                "loopback"},
      {pub, "https://storage.example.com/put", "https://127.0.0.1/a.png",
       prefix + "untrusted asset URL https://127.0.0.1/a.png is outside the configured loopback"},
      {pub, "http://localhost/put", linear_asset,
       malformed + "inappropriate upload URL \"http://localhost/put\"; use HTTPS, or an "
                   "explicitly configured loopback"},
      {pub, "https://storage.example.com/put", "https://uploads.linear.app:8443/a.png",
       malformed + "untrusted Linear asset URL \"https://uploads.linear.app:8443/a.png\"; "
                   "authenticated files are served by https://uploads.linear.app"},
      {pub, "https://storage.example.com/put", "http://uploads.linear.app/a.png",
       malformed + "inappropriate upload URL \"http://uploads.linear.app/a.png\"; use HTTPS, or "
                   "an explicitly configured loopback"},
  };
  for (const Case& c : cases) {
    // The header list is present but empty, so a refusal can come only from the two URLs.
    const json data = {
        {"fileUpload",
         {{"success", true},
          {"uploadFile",
           {{"uploadUrl", c.upload_url}, {"assetUrl", c.asset_url}, {"headers", json::array()}}}}}};
    // The check works on the answer alone, so no server is needed for it.
    auto grant = granted_upload(*platform::Url::parse(c.endpoint), assets_name("a.png"), data);
    EXPECT_EQ(grant ? std::string() : grant.error().message.value_or(""), c.failure)
        << c.endpoint << " " << c.upload_url << " " << c.asset_url;
  }
}

// Tells apart a mutation Linear declined and one it reports as successful but answers with too
// little. Both are failures of the mutation step, before a file is sent.
TEST(LinearAssets, AnUnsuccessfulOrMalformedGrantFailsTheMutation) {
  const platform::Url endpoint = *platform::Url::parse("http://127.0.0.1:8080/graphql");
  const json refused = {{"fileUpload", {{"success", false}, {"uploadFile", nullptr}}}};
  auto failed = granted_upload(endpoint, assets_name("a.png"), refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, api::SourceErrorKind::refused);
  // With success false there is no field to blame, so the message carries the whole data as JSON.
  EXPECT_EQ(failed.error().message,
            "Linear asset a.png mutation failed: HTTP 200: " + refused.dump());
  // Both assetUrl and headers are absent here; the message names assetUrl.
  const json lacking = {
      {"fileUpload",
       {{"success", true}, {"uploadFile", {{"uploadUrl", "http://127.0.0.1:8080/p"}}}}}};
  EXPECT_EQ(granted_upload(endpoint, assets_name("a.png"), lacking).error().message,
            "Linear asset a.png mutation failed: HTTP 200: malformed upload: missing field "
            "`assetUrl`");
}

// Calls the wait function directly, several times in a row where needed, to pin down how single
// waits are rounded and how they add up.
TEST(LinearAssets, WaitsStayWithinTheBound) {
  const std::string limiter = "HTTP 429 Too Many Requests";
  struct Case {
    std::vector<std::optional<Duration>> waits;
    std::vector<Duration> slept;
    // Empty when every wait is slept.
    std::string failure;
  };
  const std::string over = "Linear asset a.png PUT failed: RATELIMITED: Linear limiter returned " +
                           limiter + " and exceeds the 60 second total wait bound";
  // A Duration is seconds and nanoseconds. Waits below one millisecond, zero included, are raised
  // to one millisecond, and a missing wait becomes one second. The bound includes its limit: 30 +
  // 30 = 60 is slept in full, while 40 + 40 = 80 stops before the second sleep and 61 before the
  // first.
  const std::vector<Case> cases = {
      {{Duration{30, 0}}, {{30, 0}}, ""},
      {{std::nullopt}, {{1, 0}}, ""},
      {{Duration{0, 0}}, {{0, 1'000'000}}, ""},
      {{Duration{0, 500'000}}, {{0, 1'000'000}}, ""},
      {{Duration{30, 0}, Duration{30, 0}}, {{30, 0}, {30, 0}}, ""},
      {{Duration{40, 0}, Duration{40, 0}}, {{40, 0}}, over},
      {{Duration{61, 0}}, {}, over},
  };
  for (const Case& c : cases) {
    testing::ScriptedClock clock;
    // The running total belongs to the caller and is passed to each call in turn; starting it anew
    // for each case keeps the cases independent.
    Duration waited{};
    std::string failure;
    for (const auto& wait : c.waits) {
      auto done = linear_rate_limit_wait(clock, waited, assets_name("a.png"), AssetUploadStep::put,
                                         limiter, wait);
      if (!done) {
        failure = done.error().message.value_or("");
        // A refused wait ends the upload step in real use, so the remaining waits of the case are
        // not tried.
        break;
      }
    }
    EXPECT_EQ(clock.sleeps(), c.slept) << c.waits.size();
    EXPECT_EQ(failure, c.failure);
  }
}

// Follows one upload from end to end and checks what each of its requests carries.
TEST(LinearAssets, UploadsGrantPutAndVerifyingRead) {
  AssetsFixture f;
  auto uploads = upload_linear_asset(*f.source, one_new_asset());
  ASSERT_TRUE(uploads) << uploads.error().display();
  const std::string served = f.uploads->grant(1).asset_url;
  EXPECT_EQ(*uploads, (api::AssetUploads{{assets_name("a.png"), {api::sha256_hex(kPng), served}}}));
  // The team lookup comes first because each request but a few asks for the configured team; only
  // then is the grant requested.
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "asset_upload_mutation"}));
  // Index 1 is the mutation, after the team lookup. The size announced is the byte count of the
  // file, 13 here.
  EXPECT_EQ(f.fake->requests()[1].variables,
            json({{"contentType", "image/png"}, {"filename", "a.png"}, {"size", kPng.size()}}));

  const auto files = f.file_requests();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].method, "PUT");
  EXPECT_EQ(files[0].body, kPng);
  // Header names are compared in lower case, since HTTP ignores their case.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : files[0].headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    headers.emplace_back(lower, value);
  }
  // The list is compared whole, so one header too many fails as well. It has no authorization: the
  // key does not go to the upload URL, while the read below does carry it. The x-upload-grant
  // header comes from the grant and has to be passed on.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"cache-control", "public, max-age=31536000"},
                         {"content-length", std::to_string(kPng.size())},
                         {"content-type", "image/png"},
                         {"host", fmt::format("127.0.0.1:{}", f.fake->port())},
                         {"x-upload-grant", "grant-1"}}));
  EXPECT_EQ(files[1].method, "GET");
  EXPECT_EQ(files[1].target, "/asset?n=1");
  EXPECT_EQ(files[1].header("authorization"), std::string(kAssetsKey));
  // Checks the server's side too: what it stored under grant 1 is the file, byte for byte.
  EXPECT_EQ(f.uploads->stored().at(1).bytes, kPng);
  EXPECT_TRUE(f.sleeps().empty());
}

// A recorded upload is reused only when both its name and its hash match an asset of the write.
TEST(LinearAssets, RecordedUploadsAreReusedAndNothingIsSentForThem) {
  AssetsFixture f;
  api::AssetWrite write = one_new_asset();
  write.assets.push_back(api::new_asset_payload(assets_name("b.png"), kPng + "b"));
  // The address is on the fake server's own origin, so it passes the loopback rule that recorded
  // URLs are held to.
  const std::string kept = f.fake->service().url("/asset?n=7");
  // Three records, three outcomes: a.png has the right hash and is reused, b.png was recorded with
  // another hash and is uploaded again, and gone.png is not part of the write and drops out of the
  // result.
  write.recorded_assets =
      api::AssetUploads{{assets_name("a.png"), {api::sha256_hex(kPng), kept}},
                        {assets_name("b.png"), {api::sha256_hex("older"), kept}},
                        {assets_name("gone.png"), {api::sha256_hex("x"), kept}}};
  auto uploads = upload_linear_asset(*f.source, write);
  ASSERT_TRUE(uploads) << uploads.error().display();
  EXPECT_EQ(uploads->at(assets_name("a.png")).url, kept);
  // Grant 1 went to b.png, which shows that a.png took none.
  EXPECT_EQ(uploads->at(assets_name("b.png")).url, f.uploads->grant(1).asset_url);
  EXPECT_EQ(uploads->size(), 2u);
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 1u);

  // Nothing at all is sent for a write without assets.
  AssetsFixture g;
  auto none = upload_linear_asset(*g.source, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // This looks at the server's whole request list, so even the team lookup was not made.
  EXPECT_TRUE(g.fake->service().requests().empty());
}

// Collects inputs that are refused on this side of the connection, so a write that cannot succeed
// leaves nothing behind in Linear.
TEST(LinearAssets, RefusalsBeforeAnythingIsSent) {
  // A public endpoint: a recorded loopback URL is not trusted.
  auto source = assets_source("https://api.linear.app/graphql", api::make_system_clock());
  api::AssetWrite recorded = one_new_asset();
  // Name and hash match, so the record would be reused; what stops it is the loopback address
  // under a public endpoint.
  recorded.recorded_assets =
      api::AssetUploads{{assets_name("a.png"), {api::sha256_hex(kPng), "http://127.0.0.1/a"}}};
  EXPECT_EQ(assets_failure(upload_linear_asset(*source, recorded)),
            "Linear asset a.png mutation failed: recorded asset URL is outside the configured "
            "loopback");

  AssetsFixture f;
  api::AssetWrite bare = one_new_asset();
  // Without bytes an asset can only stand for an earlier upload, and here none is recorded.
  bare.assets[0].bytes.reset();
  EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, bare)),
            "Linear asset a.png mutation failed: missing bytes for a new asset");
  api::AssetWrite wrong = one_new_asset();
  // The hash no longer belongs to the bytes. It is what later gets recorded and compared, so a
  // mismatch must not get through.
  wrong.assets[0].sha256 = api::sha256_hex("other");
  EXPECT_FALSE(upload_linear_asset(*f.source, wrong));
  // Covers both refused calls above, as they share the fixture.
  EXPECT_TRUE(f.fake->service().requests().empty());
}

// The verifying read reads an upload back whole, up to the answer limit: an
// asset past it is refused, naming the limit and the file, before anything
// of the write is sent; one at the limit goes through, and a recorded one
// is reused whatever its size.
TEST(LinearAssets, AnAssetTooLargeToVerifyIsRefusedBeforeAnythingIsSent) {
  // Exactly 33'554'432 bytes in all, the PNG text included; one more byte makes the 33'554'433
  // that the message names.
  const std::string at_limit = kPng + std::string(platform::kMaxHttpBody - kPng.size(), 'x');
  const std::string past_limit = at_limit + "x";
  AssetsFixture f;
  api::AssetWrite write = one_new_asset();
  // The large file is second, behind one that could be uploaded. That nothing is sent even for
  // a.png shows that sizes are checked for the whole write before the first upload.
  write.assets.push_back(api::new_asset_payload(assets_name("big.png"), past_limit));
  EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, write)),
            "Linear asset big.png holds 33554433 bytes, more than the 32 MiB (33554432 bytes) "
            "this program reads of one answer, so reading it back could not verify an upload: it "
            "was not uploaded, and this write changed nothing; next: make the file smaller, or "
            "leave it out");
  EXPECT_TRUE(f.fake->service().requests().empty());

  const std::string kept = f.fake->service().url("/asset?n=7");
  // Once big.png is recorded under its hash it needs no upload and no reading back, so its size
  // does not matter; a.png in the same write is still uploaded.
  write.recorded_assets =
      api::AssetUploads{{assets_name("big.png"), {api::sha256_hex(past_limit), kept}}};
  write.assets[1] = api::new_asset_payload(assets_name("big.png"), past_limit);
  auto reused = upload_linear_asset(*f.source, write);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->at(assets_name("big.png")).url, kept);

  // The limit itself is allowed, and the file has to survive both the PUT and the read of exactly
  // that many bytes.
  auto whole = upload_linear_asset(
      *f.source, {{api::new_asset_payload(assets_name("whole.png"), at_limit)}, std::nullopt});
  ASSERT_TRUE(whole) << whole.error().display();
}

// The upload URL is acceptable and the asset URL is not, so the failure shows that both are judged
// before the file leaves.
TEST(LinearAssets, AGrantOnAnotherLoopbackPortFailsBeforeThePut) {
  AssetsFixture f;
  // A second server on loopback with a port of its own, which makes its address real but different
  // from the endpoint's.
  auto other = test::FakeService::start();
  f.fake->answer(LinearDoc::asset_upload_mutation,
                 test::linear_upload_grant(
                     {f.fake->service().url("/upload?n=1"), other->url("/asset?n=1"), {}}));
  EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, one_new_asset())),
            "Linear asset a.png mutation failed: untrusted asset URL " + other->url("/asset?n=1") +
                " is outside the configured loopback");
  // Neither server received a file request: the grant was turned down before the PUT.
  EXPECT_TRUE(f.file_requests().empty());
  EXPECT_TRUE(other->requests().empty());
}

// The same kinds of HTTP failure give different texts by step, so a user can tell an upload that
// was not accepted from one that could not be read back.
TEST(LinearAssets, FailedStepsNameTheirPhase) {
  struct Case {
    std::string method;
    FakeAnswer answer;
    // The served URL comes before it on a failed read.
    std::string failure;
  };
  // The 307 points to another address, which the source must not contact; its status is reported
  // as the failure.
  const std::vector<Case> cases = {
      {"PUT",
       {307, {{"location", "http://127.0.0.1:1/elsewhere"}}, ""},
       "Linear asset a.png PUT failed: HTTP 307 Temporary Redirect"},
      {"PUT", {500, {}, "down"}, "Linear asset a.png PUT failed: HTTP 500 Internal Server Error"},
      {"GET", {404, {}, ""}, ": HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    AssetsFixture f;
    // Set before the call, so the first request with this method gets the prepared answer.
    f.uploads->fault(c.method, c.answer);
    const bool read = c.method == "GET";
    // Only a failed read names the address, and it is filled in here because the server's port
    // changes from run to run.
    const std::string expected =
        read ? "Linear asset a.png verifying read failed: " + f.uploads->grant(1).asset_url +
                   c.failure
             : c.failure;
    EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, one_new_asset())), expected);
    // A redirect is not followed: one PUT, and no read.
    const auto files = f.file_requests();
    // A failing read comes after a PUT that worked, hence two requests; a failing PUT leaves just
    // itself.
    ASSERT_EQ(files.size(), read ? 2u : 1u) << c.failure;
    EXPECT_EQ(files[0].target, "/upload?n=1");
  }
}

// A server taking the file a few bytes a second never trips the stall
// limit; the PUT's own time limit ends it.
TEST(LinearAssets, ATricklingPutEndsAtItsTimeLimit) {
  AssetsFixture f;
  // A short limit keeps the test quick, and the message below has to quote this same value.
  f.source->set_upload_time_limit(std::chrono::milliseconds(500));
  f.uploads->fault("PUT", FakeAnswer{200,
                                     {},
                                     std::string(600, 'x'),
                                     std::chrono::milliseconds(0),
                                     std::chrono::milliseconds(100)});
  EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, one_new_asset())),
            "Linear asset a.png PUT failed: the exchange with " + f.fake->service().origin() +
                " ran past its whole-exchange time limit of 500 ms");
}

// Runs the waits through the full upload. The blocks cover a wait that is slept, a total that
// grows too large, a total shared between steps, and an error that calls for no wait.
TEST(LinearAssets, RateLimitsAreWaitedOutOnTheSourceClock) {
  {
    AssetsFixture f;
    f.uploads->fault("PUT", answer_429(30'000));
    auto uploads = upload_linear_asset(*f.source, one_new_asset());
    ASSERT_TRUE(uploads) << uploads.error().display();
    EXPECT_EQ(f.sleeps(), (std::vector<Duration>{{30, 0}}));
    // The limited PUT, the PUT repeated after the wait, and the read.
    EXPECT_EQ(f.file_requests().size(), 3u);
  }
  {
    AssetsFixture f;
    f.uploads->fault("PUT", answer_429(40'000));
    // The second limit brings the total to 80 seconds, so just the first 40 are slept and the step
    // gives up.
    f.uploads->fault("PUT", answer_429(40'000));
    EXPECT_EQ(assets_failure(upload_linear_asset(*f.source, one_new_asset())),
              "Linear asset a.png PUT failed: RATELIMITED: Linear limiter returned HTTP 429 Too "
              "Many Requests and exceeds the 60 second total wait bound");
    EXPECT_EQ(f.sleeps(), (std::vector<Duration>{{40, 0}}));
  }
  {
    // No usable wait on the read: one second; a mutation limited with a
    // wait of zero: one millisecond; the bound is shared by both.
    AssetsFixture f;
    f.fake->answer(LinearDoc::asset_upload_mutation, answer_429(0));
    f.uploads->fault("GET", answer_429(std::nullopt));
    auto uploads = upload_linear_asset(*f.source, one_new_asset());
    ASSERT_TRUE(uploads) << uploads.error().display();
    // In the order of the steps: one millisecond for the mutation, then one second for the read.
    EXPECT_EQ(f.sleeps(), (std::vector<Duration>{{0, 1'000'000}, {1, 0}}));
    // The limited mutation was sent again after its wait, which makes two.
    EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 2u);
  }
  {
    // A GraphQL refusal is not waited on.
    AssetsFixture f;
    f.fake->answer(LinearDoc::asset_upload_mutation, test::linear_error("too big"));
    // The error came inside an HTTP 200 answer, which the message shows; asking again would bring
    // the same refusal, so the text is passed on at once.
    EXPECT_EQ(
        assets_failure(upload_linear_asset(*f.source, one_new_asset())),
        "Linear asset a.png mutation failed: HTTP 200: the source refused the request: too big");
    EXPECT_TRUE(f.sleeps().empty());
  }
}

// Assets are uploaded one after the other in the order given, so a failure at the second leaves
// the third unasked.
TEST(LinearAssets, TheFirstFailureEndsTheCall) {
  AssetsFixture f;
  api::AssetWrite write = one_new_asset();
  write.assets.push_back(api::new_asset_payload(assets_name("b.png"), kPng + "b"));
  write.assets.push_back(api::new_asset_payload(assets_name("c.png"), kPng + "c"));
  // The queued answers are used in order: this one falls on the read for a.png, which gets past
  // it, and the 404 below on the read for b.png.
  f.uploads->fault("GET", {200, {}, ""});
  f.uploads->fault("GET", {404, {}, ""});
  const auto failed = upload_linear_asset(*f.source, write);
  EXPECT_EQ(assets_failure(failed), "Linear asset b.png verifying read failed: " +
                                        f.uploads->grant(2).asset_url + ": HTTP 404 Not Found");
  // One mutation each for a.png and b.png; c.png got none.
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 2u);
  EXPECT_EQ(f.uploads->stored().size(), 2u);
  // Both stored files stand, the one whose read back failed too.
  ASSERT_FALSE(failed);
  // The list tells the caller which files are already in Linear despite the failure. A file
  // belongs on it once its PUT has succeeded, whatever its read back gave.
  EXPECT_EQ(failed.error().uploaded, (std::vector<std::string>{"a.png", "b.png"}));
}

// The regenerations and writes with assets, over issue-1 whose slot holds a
// key of its own and an older provenance.
struct TemplateFixture : AssetsFixture {
  // The items are needed before the base is constructed, which works because template_items is
  // static and touches no member.
  TemplateFixture() : AssetsFixture(template_items()) {}

  // The description ends in a metadata comment with two entries: k, which a regeneration has to
  // keep, and veltrax.template, which it has to replace.
  static FakeLinearItems template_items() {
    FakeLinearItems items = FakeLinearItems::generate(2);
    items.issues[0].description =
        "Old\n\n<!-- veltrax.metadata `{\"k\":\"v\",\"veltrax.template\":{\"n\":1}}` -->";
    return items;
  }
  // Looks at what the server holds, not at what a call returned. The id must exist, since the
  // search result is dereferenced unchecked.
  std::optional<std::string> description(std::string_view id) {
    const FakeLinearItems items = state->items();
    return std::ranges::find(items.issues, id, &test::FakeLinearIssue::id)->description;
  }
  std::optional<std::string> content(std::string_view id) {
    const FakeLinearItems items = state->items();
    // The prefix of the id decides the list; an id that is not a project's is looked for among the
    // documents.
    if (id.starts_with("project-")) {
      return std::ranges::find(items.projects, id, &test::FakeLinearProject::id)->content;
    }
    return std::ranges::find(items.documents, id, &test::FakeLinearDocument::id)->content;
  }
};

// The number n stands in the provenance and turns up as veltrax.template in the stored text, so a
// test can tell which regeneration wrote it.
api::Regeneration template_regeneration(std::string content, int n) {
  return {std::move(content), json{{"n", n}}, json::object()};
}

// Covers the three outcomes of a regeneration: the text changes, it is already the same, or the
// item is absent.
TEST(LinearTemplateWrites, RegeneratingATaskInPlace) {
  TemplateFixture f;
  // Given by its identifier, written to its id; other keys kept. Held
  // under its identifier, then under its id as well, it is read again once
  // both are held.
  auto done = f.source->regenerate_task_in_place("ENG-1", template_regeneration("New", 2));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  ASSERT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query",
                                      "issue_by_id_query", "issue_update_mutation"}));
  // Index 3 is the mutation, after the lookup and the two reads. It names issue-1, although the
  // call was given ENG-1.
  EXPECT_EQ(f.fake->requests()[3].variables["id"], "issue-1");
  // The body is replaced, k stays, and n goes from 1 to 2.
  EXPECT_EQ(f.description("issue-1"),
            "New\n\n<!-- veltrax.metadata `{\"k\":\"v\",\"veltrax.template\":{\"n\":2}}` -->");

  // The same again changes nothing and sends no mutation.
  ASSERT_TRUE(f.source->regenerate_task_in_place("issue-1", template_regeneration("New", 2)));
  // Still the one mutation from before: the text that would be written equals the stored one.
  EXPECT_EQ(f.fake->count(LinearDoc::issue_update_mutation), 1u);

  // An issue Linear does not hold.
  auto absent = f.source->regenerate_task_in_place("issue-9", template_regeneration("New", 2));
  // Absence is a success holding false, so a caller can tell it from a request that failed.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto none = f.source->regenerate_task_with_assets("issue-9", template_regeneration("New", 2),
                                                    one_new_asset());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The missing issue is noticed before the grant is asked for, so no file is left in Linear
  // without an owner.
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 0u);
}

// Unlike a regeneration in place, one with assets sends its mutation even when the stored text
// would not change.
TEST(LinearTemplateWrites, RegeneratingWithAssetsWritesEvenWhenUnchanged) {
  TemplateFixture f;
  api::AssetWrite recorded = one_new_asset();
  const std::string kept = f.fake->service().url("/asset?n=7");
  recorded.recorded_assets =
      api::AssetUploads{{assets_name("a.png"), {api::sha256_hex(kPng), kept}}};
  // The relative link becomes the recorded URL, and the hash and URL join the metadata beside k.
  // The keys are in alphabetical order, as the JSON library sorts them, which the exact comparison
  // relies on.
  const std::string expected =
      "![a](" + kept +
      ")\n\n<!-- veltrax.metadata `{\"k\":\"v\",\"veltrax.assets\":{\"a.png\":{\"sha256\":\"" +
      api::sha256_hex(kPng) + "\",\"url\":\"" + kept + "\"}},\"veltrax.template\":{\"n\":3}}` -->";
  // The second round meets a description that is already as expected, yet the mutation count goes
  // from 1 to 2.
  for (int round = 1; round <= 2; ++round) {
    auto written = f.source->regenerate_task_with_assets(
        "ENG-1", template_regeneration("![a](./a.png)", 3), recorded);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(*written);
    EXPECT_EQ((*written)->id, "issue-1");
    // The content handed back has its links rewritten but lacks the metadata comment, which is
    // found in the stored description alone.
    EXPECT_EQ((*written)->content, "![a](" + kept + ")");
    // The recorded upload is reused: nothing went up.
    EXPECT_TRUE((*written)->uploaded.empty());
    EXPECT_EQ(f.description("issue-1"), expected);
    EXPECT_EQ(f.fake->count(LinearDoc::issue_update_mutation), static_cast<std::size_t>(round));
  }
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 0u);
}

// The link in the content matches the asset name a.png, which is what lets the write replace it
// with the served URL.
api::Task template_task() {
  api::Task task;
  task.id = "src-1";
  task.title = "With a picture";
  task.content = "See ![a](./a.png)";
  task.status = {api::StatusCategory::todo, "Todo"};
  return task;
}

// The description needs the served URL, so the upload has to come before the issue is created.
TEST(LinearTemplateWrites, ATaskWriteWithAssetsUploadsThenWrites) {
  TemplateFixture f;
  auto written = f.source->write_task_with_assets({template_task(), std::nullopt, {}},
                                                  one_new_asset(), json{{"ignored", true}});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->uploaded, std::vector<std::string>{"a.png"});
  const std::string served = f.uploads->grant(1).asset_url;
  EXPECT_EQ(written->content, "See ![a](" + served + ")");
  // The file's PUT and GET are not in this list, which holds GraphQL requests only; they fall
  // between the last two entries.
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "asset_upload_mutation",
                                      "issue_create_mutation"}));
  const json input = f.fake->requests().back().variables["input"];
  // The JSON passed as the last argument leaves no trace: the metadata has veltrax.assets and
  // nothing else.
  EXPECT_EQ(input["description"],
            "See ![a](" + served +
                ")\n\n<!-- veltrax.metadata `{\"veltrax.assets\":{\"a.png\":{\"sha256\":\"" +
                api::sha256_hex(kPng) + "\",\"url\":\"" + served + "\"}}}` -->");
  // The id returned is the one the server gave the new issue, not the src-1 the task came with.
  EXPECT_EQ(written->id, f.state->items().issues.back().id);

  // An upload that fails writes nothing.
  f.uploads->fault("PUT", {500, {}, ""});
  auto failed = f.source->write_task_with_assets({template_task(), std::nullopt, {}},
                                                 one_new_asset(), std::nullopt);
  ASSERT_FALSE(failed);
  // The PUT itself failed, so no file counts as uploaded.
  EXPECT_TRUE(failed.error().uploaded.empty());
  // Just the create from the first write; the second call stopped at the upload.
  EXPECT_EQ(f.fake->count(LinearDoc::issue_create_mutation), 1u);
}

// Projects and documents are regenerated through their content, to the id
// as read; an unchanged text sends nothing, an absent item answers false.
TEST(LinearTemplateWrites, RegeneratingProjectsAndDocumentsInPlace) {
  struct Case {
    std::string id;
    LinearDoc read;
    LinearDoc write;
    std::string old_content;
  };
  const Case cases[] = {
      {"project-2", LinearDoc::project_by_id_query, LinearDoc::project_update_mutation,
       "What project 2 is for."},
      {"doc-2-1", LinearDoc::document_by_id_query, LinearDoc::document_update_mutation,
       "Notes 1 on project 2."},
  };
  // A new fixture for each case lets the request counts start from zero.
  for (const Case& c : cases) {
    TemplateFixture f;
    // Gives both kinds the same call, so the steps below are written once.
    const auto regenerate = [&](const api::Regeneration& regeneration) {
      return c.id.starts_with("project-")
                 ? f.source->regenerate_project_in_place(c.id, regeneration)
                 : f.source->regenerate_document_in_place(c.id, regeneration);
    };
    auto done = regenerate(template_regeneration("Fresh", 4));
    ASSERT_TRUE(done) << c.id << ": " << done.error().display();
    EXPECT_TRUE(*done);
    // Given by its id, the item is read a single time, where the task given by its identifier was
    // read twice.
    EXPECT_EQ(f.fake->count(c.read), 1u) << c.id;
    ASSERT_EQ(f.fake->count(c.write), 1u) << c.id;
    // The variables are compared whole: the mutation sets the content and no other field.
    EXPECT_EQ(f.fake->requests().back().variables,
              json({{"id", c.id},
                    {"input",
                     {{"content",
                       "Fresh\n\n<!-- veltrax.metadata `{\"veltrax.template\":{\"n\":4}}` -->"}}}}))
        << c.id;
    EXPECT_EQ(f.content(c.id),
              "Fresh\n\n<!-- veltrax.metadata `{\"veltrax.template\":{\"n\":4}}` -->");

    // The item now holds this very text, so the call succeeds and the count of writes stays at
    // one.
    ASSERT_TRUE(regenerate(template_regeneration("Fresh", 4)));
    EXPECT_EQ(f.fake->count(c.write), 1u) << c.id;

    // A failed write is the call's failure.
    f.state->fault(c.write, 2, test::linear_error("locked"));
    // Text and number both differ from what is stored, because an unchanged regeneration would
    // send no mutation and never meet the prepared error.
    auto failed = regenerate(template_regeneration("Fresher", 5));
    ASSERT_FALSE(failed) << c.id;
    EXPECT_EQ(failed.error().display(), "the source refused the request: locked") << c.id;
  }
  TemplateFixture f;
  for (const char* id : {"project-9", "doc-9"}) {
    auto absent = std::string_view(id).starts_with("project-")
                      ? f.source->regenerate_project_in_place(id, template_regeneration("x", 1))
                      : f.source->regenerate_document_in_place(id, template_regeneration("x", 1));
    ASSERT_TRUE(absent) << id;
    EXPECT_FALSE(*absent) << id;
  }
  // Neither kind sends an update for an item that was not found.
  EXPECT_EQ(f.fake->count(LinearDoc::project_update_mutation) +
                f.fake->count(LinearDoc::document_update_mutation),
            0u);
}

// Takes one document through a write with an upload and then regenerations that reuse it, so the
// request counts run on from step to step.
TEST(LinearTemplateWrites, DocumentsWrittenAndRegeneratedWithAssets) {
  TemplateFixture f;
  api::Document document;
  document.id = "D";
  document.title = "Shots";
  document.content = "![a](./a.png)";
  document.project = "project-1";
  auto written = f.source->write_document_with_assets({document, std::nullopt, {}}, one_new_asset(),
                                                      std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  const std::string served = f.uploads->grant(1).asset_url;
  // The metadata expected for the upload, built from the file's hash and the URL that the first
  // grant served.
  const std::string record = "{\"veltrax.assets\":{\"a.png\":{\"sha256\":\"" +
                             api::sha256_hex(kPng) + "\",\"url\":\"" + served + "\"}}}";
  EXPECT_EQ(written->content, "![a](" + served + ")");
  EXPECT_EQ(f.fake->names(),
            (std::vector<std::string>{"team_context_query", "asset_upload_mutation",
                                      "document_create_mutation"}));
  EXPECT_EQ(f.content(written->id),
            "![a](" + served + ")\n\n<!-- veltrax.metadata `" + record + "` -->");

  // A document without content stays without it; its uploads are recorded.
  document.content.reset();
  auto bare = f.source->write_document_with_assets({document, std::nullopt, {}}, {}, std::nullopt);
  ASSERT_TRUE(bare) << bare.error().display();
  // The answer and the stored document both keep the content absent; an empty string would fail
  // here.
  EXPECT_EQ(bare->content, std::nullopt);
  EXPECT_EQ(f.content(bare->id), std::nullopt);

  // Regenerated with the recorded upload: nothing uploaded, the content
  // written even though it is unchanged.
  api::AssetWrite recorded = one_new_asset();
  // The hash and URL come from the first write, as a caller would hand back what was recorded
  // then.
  recorded.recorded_assets =
      api::AssetUploads{{assets_name("a.png"), {api::sha256_hex(kPng), served}}};
  // As with tasks, each round sends an update, though the second has nothing new to say.
  for (int round = 1; round <= 2; ++round) {
    auto again = f.source->regenerate_document_with_assets(
        written->id, template_regeneration("![a](./a.png)", 1), recorded);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->id, written->id);
    EXPECT_EQ((*again)->content, "![a](" + served + ")");
    EXPECT_EQ(f.fake->count(LinearDoc::document_update_mutation), static_cast<std::size_t>(round));
  }
  // One grant in total, from the first write; both regenerations made do with the record.
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 1u);
  // Only the presence of the provenance is checked, next to an assets record that is not compared
  // again.
  EXPECT_NE(f.content(written->id)->find("\"veltrax.template\":{\"n\":1}"), std::string::npos);

  auto absent = f.source->regenerate_document_with_assets("doc-9", template_regeneration("x", 1),
                                                          one_new_asset());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The asset given for the absent document has no record, so it would have needed a grant; the
  // count shows that none was asked for.
  EXPECT_EQ(f.fake->count(LinearDoc::asset_upload_mutation), 1u);
}

}  // namespace
}  // namespace veltrax::linear
