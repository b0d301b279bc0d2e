/*
 * Sends documents through linear_request to a local fake of Linear and checks what goes over the
 * wire, how an answer becomes data or an error, and where an oversized answer is cut off. A test
 * starts the fake, builds a source that points at it, scripts the answer to a document and then
 * sends that document. The source's clock is pinned, so that a wait worked out from an absolute
 * reset time is the same on each run. Reads go out as viewer_query and writes as
 * workflow_state_create_mutation, because a failed write may have to say that its outcome is
 * unknown where a failed read does not.
 */
#include "veltrax-linear/transport.hpp"

#include <gtest/gtest.h>

#include "platform/json_text.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeLinear;
using test::FakeService;
using test::LinearDoc;

// The fake is started with this key and the source's credential lookup returns it, so the two must
// stay the same for a request to count as authorized.
constexpr std::string_view kTransportKey = "lin_api_transport_key";
// Milliseconds since the epoch, the unit of the reset headers in ClassifiesEveryAnswer: a reset at
// 1700000001500 lies 1.5 seconds after this moment.
const auto kTransportNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));

// Without a team, so that what reaches the fake is the requests sent here
// alone, with no team lookup before them.
std::unique_ptr<LinearSource> transport_source_at(const std::string& endpoint) {
  // The lookup returns the key whatever credential name it is asked for, so these tests do not
  // depend on that name or on the environment.
  auto source = build_linear_source(
      "lin", json{{"endpoint", endpoint}},
      [](std::string_view) { return std::optional<std::string>(kTransportKey); },
      api::make_system_clock());
  // Throwing makes the running test fail with the build's own message, where dereferencing the
  // failed result would be undefined behaviour.
  if (!source) throw std::runtime_error(source.error().display());
  (*source)->set_utc_now([] { return kTransportNow; });
  return std::move(*source);
}

// Takes the fake's own endpoint; tests that put a proxy or a dead port in between call
// transport_source_at themselves.
std::unique_ptr<LinearSource> transport_source(const FakeLinear& fake) {
  return transport_source_at(fake.endpoint());
}

// A workflow state's creation, as the schema takes it.
const json kStateInput{
    {"input",
     {{"name", "Todo"}, {"color", "#bbbbbb"}, {"teamId", "team-1"}, {"type", "unstarted"}}}};

// What write_outcome_unknown appends when no answer came back (LostAnswer::none), from the "; "
// that follows the failure's own message. A change of wording there has to be made here too.
constexpr std::string_view kLinearWriteUnknown =
    "; the request may have reached Linear, so whether Linear applied it is unknown; next: see in "
    "Linear whether it did before running the command again";

// Pins the exact request. The body is compared as text, so the order of `query` before `variables`
// counts, and empty variables must still be sent as `{}`. The authorization header is the bare key
// with no scheme word such as "Bearer" before it. The list of names holds one entry, which shows
// that no team lookup went out ahead of the document.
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

// The order of checks in linear_graphql decides several of these cases. Status 401 or 403 is
// judged before the body is read, so a 403 whose body says RATELIMITED is still an auth failure.
// On a 2xx, errors win over data that came with them. On another status, an error in the body
// counts if it is a rate limit or a "not found" that is_not_found_error accepts: the one for Issue
// is refused with its own text, while the one for Project falls back to the HTTP summary.
TEST(LinearTransport, ClassifiesEveryAnswer) {
  // `message` is empty for the rate-limited cases because linear_graphql_outcome clears the text
  // of such a failure; `wait` is the expected retry_after_seconds.
  struct Case {
    FakeAnswer answer;
    api::SourceErrorKind kind;
    std::optional<std::string> message;
    std::optional<std::uint64_t> wait = std::nullopt;
  };
  // Longer than the summary may be, and with line breaks. The expected message has each break
  // turned into a space and stops after 400 characters with an ellipsis: "<html> <body> " takes 14
  // of them, which leaves 386 of the 500 x's.
  const std::string html = "<html>\n<body>\n" + std::string(500, 'x') + "\n</body></html>";
  // Waits are rounded up to whole seconds and a header beats the body. Resets 1500 ms and 4200 ms
  // after the pinned clock give the later one, 4.2 s, hence 5. A reset 1200 ms away gives 2
  // although the body says 9; the 400 case has no such header, so its 9 stands. The 599 case has a
  // blank body, which compacts to nothing, so its message ends without a colon and summary.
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
  // One source serves the whole table: neither a rejected key nor a rate limit keeps the next
  // request from being sent.
  for (const Case& c : cases) {
    fake->answer(LinearDoc::viewer_query, c.answer);
    const auto data = linear_request(*source, viewer_query, json::object());
    ASSERT_FALSE(data.has_value()) << c.answer.body;
    EXPECT_EQ(data.error().kind, c.kind) << c.answer.body;
    EXPECT_EQ(data.error().message, c.message) << c.answer.body;
    EXPECT_EQ(data.error().retry_after_seconds, c.wait) << c.answer.body;
  }
}

// A 2xx body that does not parse is malformed, and its message starts with the HTTP status. The
// bodies are nested too deeply (200 arrays), cut short, and complete but followed by more text.
// Since the document is a read, no note about an unknown outcome is added.
TEST(LinearTransport, RefusesUnreadableSuccessBodies) {
  // The second entry looks for the status prefix again, so the parser's wording for a body cut
  // short is not pinned here.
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

// A proxy lets Linear apply the write on a connection that carried a read
// before, then closes it with no answer: the write is not sent again, and
// its failure says its outcome is unknown.
TEST(LinearTransport, AWriteIsSentOnceAndALostAnswerLeavesItsOutcomeUnknown) {
  auto fake = FakeLinear::start(std::string(kTransportKey));
  fake->answer_data(LinearDoc::viewer_query, {{"viewer", {{"id", "u"}}}});
  // The fake answers with success, so from its side the write took place; the proxy alone keeps
  // the client from learning it.
  fake->handle(LinearDoc::workflow_state_create_mutation, [](const test::LinearRequest&) {
    return test::linear_data({{"workflowStateCreate", {{"success", true}}}});
  });
  auto proxy = test::AnswerDroppingProxy::start(fake->port(), 1);
  const auto source = transport_source_at(proxy->origin() + "/graphql");
  // This read has to succeed first, so that the write finds a connection already in use. A client
  // may take a break on such a connection for a stale one and resend; linear_graphql prevents that
  // by marking a mutation as not idempotent.
  ASSERT_TRUE(linear_request(*source, viewer_query, json::object()).has_value());
  const auto written = linear_request(*source, workflow_state_create_mutation, kStateInput);
  ASSERT_FALSE(written.has_value());
  // Shows that the failure comes from the dropped answer and not from a proxy that could not be
  // reached.
  EXPECT_TRUE(proxy->dropped());
  EXPECT_EQ(written.error().kind, api::SourceErrorKind::unavailable);
  EXPECT_TRUE(
      written.error().message->starts_with("the exchange with " + proxy->origin() + " broke off: "))
      << *written.error().message;
  EXPECT_TRUE(written.error().message->ends_with(kLinearWriteUnknown)) << *written.error().message;
  // Exactly one: zero would mean the write was lost on the way, two that it was sent again.
  EXPECT_EQ(fake->count(LinearDoc::workflow_state_create_mutation), 1u);
}

// A write answered by a failure of the service's side, or by what cannot be
// read, may have been applied; a read answered so only failed, and a write
// Linear refused or never received was not applied.
TEST(LinearTransport, SaysWhenAWritesOutcomeIsUnknown) {
  // `message` is what a read and a write have in common; the write's error must equal `message`
  // followed by `unknown`, which is empty where the status shows that Linear did not apply the
  // write.
  struct Case {
    FakeAnswer answer;
    std::string message;
    std::string unknown;  // what the write's failure adds
  };
  // Each says what happened: Linear answered, so the request reached it.
  const std::string failed =
      "; Linear failed on its own side while it handled the request, so whether Linear applied it "
      "is unknown; next: see in Linear whether it did before running the command again";
  const std::string unreadable =
      "; Linear's answer to the request does not read, so whether Linear applied it is unknown; "
      "next: see in Linear whether it did before running the command again";
  // The 502 takes the LostAnswer::failed wording, and the two 200 answers the unreadable one.
  // Statuses 403 and 400 are refusals, so nothing is added. The cut body is 13 characters long,
  // which is why the parser reports column 13.
  const Case cases[] = {
      {{502, {}, ""}, "Linear returned HTTP 502 Bad Gateway", failed},
      {{200, {}, R"({"data":null})"}, "GraphQL response has no data", unreadable},
      {{200, {}, R"({"data":{"a":)"},
       "HTTP 200 OK: EOF while parsing a value at line 1 column 13",
       unreadable},
      {{403, {}, ""}, "Linear rejected the configured credential: HTTP 403 Forbidden", ""},
      {{400, {}, "no"}, "Linear returned HTTP 400 Bad Request: no", ""},
  };
  auto fake = FakeLinear::start(std::string(kTransportKey));
  const auto source = transport_source(*fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake->answer(LinearDoc::workflow_state_create_mutation, c.answer);
    const auto written = linear_request(*source, workflow_state_create_mutation, kStateInput);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, c.message + c.unknown);
    // The same answer is now given to a read. Its message has to come back without the addition,
    // which shows that the addition depends on the document being a mutation and not on the answer
    // alone.
    fake->answer(LinearDoc::viewer_query, c.answer);
    const auto read = linear_request(*source, viewer_query, json::object());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
  // Nothing reached a service that is not there.
  const auto nowhere = transport_source_at("http://127.0.0.1:1/graphql");
  // With no connection made, the client's error does not have may_have_arrived set, so
  // linear_graphql returns the plain failure even for a write.
  const auto unsent = linear_request(*nowhere, workflow_state_create_mutation, kStateInput);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().message->find("is unknown"), std::string::npos)
      << *unsent.error().message;
}

// An answer of tiny values builds a tree far dearer than its bytes: it is
// refused once it holds more values than the limit, while it is read.
TEST(LinearTransport, AnAnswerOfMoreValuesThanTheLimitIsRefused) {
  std::string nodes;
  // The empty objects alone reach the limit exactly, and the objects and array wrapped around them
  // carry the count past it. The text is about 3 MB, far below the 32 MiB body limit, so it is the
  // count of values that refuses it.
  for (std::size_t i = 0; i < platform::kMaxAnswerValues; ++i) nodes += i == 0 ? "{}" : ",{}";
  auto fake = FakeLinear::start(std::string(kTransportKey));
  fake->answer(LinearDoc::viewer_query,
               FakeAnswer{200, {}, R"({"data":{"issues":{"nodes":[)" + nodes + "]}}}"});
  const auto source = transport_source(*fake);
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), api::SourceError::malformed(
                              "HTTP 200 OK: an answer of more than 1,000,000 JSON values, "
                              "the most this program builds from one answer"));
}

// The metadata slots of an answer's descriptions are read into trees of
// their own: together they are held to the same number of values.
TEST(LinearTransport, AnAnswerWhoseSlotsHoldMoreValuesThanTheLimitIsRefused) {
  // Builds a text whose slot holds exactly `values` JSON values, counting the array itself: for 4
  // it writes `[0,0,0]`, three numbers and one array. The count must be at least 2, as the first
  // zero is always written.
  const auto description = [](std::size_t values) {
    std::string slot = "[0";
    for (std::size_t i = 1; i + 1 < values; ++i) slot += ",0";
    return "Text\n\n<!-- veltrax.metadata `" + slot + "]` -->";
  };
  // In the envelope each description is a single string, so the limit on the answer's own values
  // is nowhere near and the slots alone are tested.
  const auto answer = [&](std::size_t first, std::size_t second) {
    json nodes = json::array();
    nodes.push_back({{"description", description(first)}});
    nodes.push_back({{"description", description(second)}});
    const json body{{"data", {{"issues", {{"nodes", nodes}}}}}};
    return FakeAnswer{200, {}, body.dump()};
  };
  auto fake = FakeLinear::start(std::string(kTransportKey));
  const auto source = transport_source(*fake);
  // 500,000 and 500,000 make exactly the limit, which is still accepted. One value more is
  // refused, although each slot by itself is far below the limit: the sum over the answer is what
  // counts.
  fake->answer(LinearDoc::viewer_query, answer(500'000, 500'000));
  ASSERT_TRUE(linear_request(*source, viewer_query, json::object()).has_value());
  fake->answer(LinearDoc::viewer_query, answer(500'000, 500'001));
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(),
            api::SourceError::malformed(
                "HTTP 200 OK: the metadata slots of the answer's texts hold more than 1,000,000 "
                "JSON values in all, the most this program builds from one answer's slots"));
}

// A 307 asks for the same method and body at the new address, so following it would carry the key
// to another server. The request's policy resends within the same origin, so the redirect ends as
// an unavailable error that names the other origin, does not contain the key, and leaves the other
// service without a request.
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
  // A piece of 64 KiB, of which 512 make up the 32 MiB limit.
  FakeAnswer endless{200, {}, std::string(65536, ' ')};
  endless.endless = true;
  fake->answer(LinearDoc::viewer_query, endless);
  const auto source = transport_source(*fake);
  const auto data = linear_request(*source, viewer_query, json::object());
  ASSERT_FALSE(data.has_value());
  // The kind is unavailable and not malformed because the HTTP client ends the transfer, so
  // read_envelope never sees the body.
  EXPECT_EQ(data.error(), api::SourceError::unavailable(
                              "the answer from " + fake->service().origin() +
                              " ran past 32 MiB, the most this program reads of one answer; the "
                              "transfer was ended"));
}

// Entries are compared by position, name and text. A document that is added, moved or reworded in
// kLinearDocuments therefore needs the same change in the fake's list.
TEST(LinearTransport, KeepsTheThirtyNineDocumentsTheFakeKnows) {
  // Has to stop the test on a mismatch, since the loop indexes both lists by the size of one.
  ASSERT_EQ(kLinearDocuments.size(), test::all_linear_docs().size());
  for (std::size_t i = 0; i < kLinearDocuments.size(); ++i) {
    const LinearDoc doc = test::all_linear_docs()[i];
    EXPECT_EQ(kLinearDocuments[i].first, test::linear_doc_name(doc));
    EXPECT_EQ(kLinearDocuments[i].second, test::linear_doc_text(doc)) << kLinearDocuments[i].first;
  }
}

}  // namespace
}  // namespace veltrax::linear
