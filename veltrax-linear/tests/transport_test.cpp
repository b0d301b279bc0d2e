#include "veltrax-linear/transport.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_service.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeLinear;
using test::FakeService;
using test::LinearDoc;

constexpr std::string_view kTransportKey = "lin_api_transport_key";
const auto kTransportNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));

std::unique_ptr<LinearSource> transport_source(const FakeLinear& fake) {
  auto source = build_linear_source(
      "lin", json{{"endpoint", fake.endpoint()}, {"team", "ENG"}},
      [](std::string_view) { return std::optional<std::string>(kTransportKey); },
      api::make_system_clock());
  if (!source) throw std::runtime_error(source.error().display());
  (*source)->set_utc_now([] { return kTransportNow; });
  return std::move(*source);
}

TEST(LinearTransport, PostsTheDocumentWithTheKeyAlone) {
  auto fake = FakeLinear::start(std::string(kTransportKey));
  fake->answer_data(LinearDoc::viewer_query, {{"viewer", {{"id", "u"}}}});
  const auto source = transport_source(*fake);
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_TRUE(data.has_value()) << data.error().display();
  EXPECT_EQ(*data, (json{{"viewer", {{"id", "u"}}}}));
  ASSERT_EQ(fake->names(), std::vector<std::string>{"viewer_query"});
  EXPECT_TRUE(fake->requests().at(0).authorized);
  const auto seen = fake->service().requests().at(0);
  EXPECT_EQ(seen.body, R"({"query":"query { viewer { id } }","variables":{}})");
  EXPECT_EQ(seen.header("authorization"), std::string(kTransportKey));
  EXPECT_EQ(seen.header("content-type"), "application/json");
}

TEST(LinearTransport, ClassifiesEveryAnswer) {
  struct Case {
    FakeAnswer answer;
    api::SourceErrorKind kind;
    std::optional<std::string> message;
    std::optional<std::uint64_t> wait = std::nullopt;
  };
  const std::string html = "<html>\n<body>\n" + std::string(500, 'x') + "\n</body></html>";
  const Case cases[] = {
      {{403, {}, R"({"errors":[{"message":"m","extensions":{"code":"RATELIMITED"}}]})"},
       api::SourceErrorKind::auth,
       "Linear rejected the configured credential: HTTP 403 Forbidden"},
      {{401, {}, ""},
       api::SourceErrorKind::auth,
       "Linear rejected the configured credential: HTTP 401 Unauthorized"},
      {{429,
        {{"x-ratelimit-requests-reset", "1700000001500"},
         {"x-ratelimit-complexity-reset", "1700000004200"}},
        ""},
       api::SourceErrorKind::rate_limited,
       std::nullopt,
       5},
      {{429, {{"retry-after", "2"}}, ""}, api::SourceErrorKind::rate_limited, std::nullopt, 2},
      {{200,
        {{"x-ratelimit-requests-reset", "1700000001200"}},
        R"({"errors":[{"message":"m","extensions":{"code":"RATE_LIMITED","retryAfter":9}}]})"},
       api::SourceErrorKind::rate_limited,
       std::nullopt,
       2},
      {{400,
        {},
        R"({"errors":[{"message":"m","extensions":{"code":"RATELIMITED","retryAfter":9}}]})"},
       api::SourceErrorKind::rate_limited,
       std::nullopt,
       9},
      {{200, {}, R"({"data":{"a":1},"errors":[{"message":"Bad thing"}]})"},
       api::SourceErrorKind::refused,
       "Bad thing"},
      {{200, {}, R"({"data":null})"},
       api::SourceErrorKind::malformed,
       "GraphQL response has no data"},
      {{500, {}, html},
       api::SourceErrorKind::unavailable,
       "Linear returned HTTP 500 Internal Server Error: " +
           ("<html> <body> " + std::string(500, 'x')).substr(0, 400) + "\xe2\x80\xa6"},
      {{502, {}, ""}, api::SourceErrorKind::unavailable, "Linear returned HTTP 502 Bad Gateway"},
      {{599, {}, " "},
       api::SourceErrorKind::unavailable,
       "Linear returned HTTP 599 <unknown status code>"},
      {{400, {}, R"({"errors":[{"message":"Entity not found: Issue"}]})"},
       api::SourceErrorKind::refused,
       "Entity not found: Issue"},
      {{400, {}, R"({"errors":[{"message":"Entity not found: Project"}]})"},
       api::SourceErrorKind::unavailable,
       R"(Linear returned HTTP 400 Bad Request: {"errors":[{"message":"Entity not found: Project"}]})"},
  };
  auto fake = FakeLinear::start(std::string(kTransportKey));
  const auto source = transport_source(*fake);
  for (const Case& c : cases) {
    fake->answer(LinearDoc::viewer_query, c.answer);
    const auto data = linear_request(*source, viewer_query, json::object());
    ASSERT_FALSE(data.has_value()) << c.answer.body;
    EXPECT_EQ(data.error().kind, c.kind) << c.answer.body;
    EXPECT_EQ(data.error().message, c.message) << c.answer.body;
    EXPECT_EQ(data.error().retry_after_seconds, c.wait) << c.answer.body;
  }
}

TEST(LinearTransport, RefusesUnreadableSuccessBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {R"({"data":{"a":)", "HTTP 200 OK: "},
      {R"({"data":{}} trailing)", "trailing characters"},
  };
  auto fake = FakeLinear::start(std::string(kTransportKey));
  const auto source = transport_source(*fake);
  for (const auto& [body, fault] : cases) {
    fake->answer(LinearDoc::viewer_query, FakeAnswer{200, {}, body});
    const auto data = linear_request(*source, viewer_query, json::object());
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().kind, api::SourceErrorKind::malformed);
    EXPECT_TRUE(data.error().message->starts_with("HTTP 200 OK: ")) << *data.error().message;
    EXPECT_NE(data.error().message->find(fault), std::string::npos) << *data.error().message;
  }
}

TEST(LinearTransport, NeverFollowsARedirectToAnotherOrigin) {
  auto fake = FakeLinear::start(std::string(kTransportKey));
  auto other = FakeService::start();
  fake->answer(LinearDoc::viewer_query,
               FakeAnswer{307, {{"Location", other->url("/graphql")}}, ""});
  const auto source = transport_source(*fake);
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_NE(data.error().message->find(other->origin()), std::string::npos);
  EXPECT_EQ(data.error().message->find(kTransportKey), std::string::npos);
  EXPECT_TRUE(other->requests().empty());
}

// A server that answers 200 and keeps sending is cut off at the body limit.
TEST(LinearTransport, AnEndlessAnswerEndsAtTheBodyLimit) {
  auto fake = FakeLinear::start(std::string(kTransportKey));
  FakeAnswer endless{200, {}, std::string(65536, ' ')};
  endless.endless = true;
  fake->answer(LinearDoc::viewer_query, endless);
  const auto source = transport_source(*fake);
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), api::SourceError::unavailable(
                              "the answer from " + fake->service().origin() +
                              " ran past 32 MiB, the most this program reads of one answer; the "
                              "transfer was ended"));
}

TEST(LinearTransport, KeepsTheThirtyNineDocumentsTheFakeKnows) {
  ASSERT_EQ(kLinearDocuments.size(), test::all_linear_docs().size());
  for (std::size_t i = 0; i < kLinearDocuments.size(); ++i) {
    const LinearDoc doc = test::all_linear_docs()[i];
    EXPECT_EQ(kLinearDocuments[i].first, test::linear_doc_name(doc));
    EXPECT_EQ(kLinearDocuments[i].second, test::linear_doc_text(doc)) << kLinearDocuments[i].first;
  }
}

}  // namespace
}  // namespace veltrax::linear
