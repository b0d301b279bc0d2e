/*
 * Runs the HTTP client against servers the tests start on loopback, checking both what the client
 * returns and what the server recorded. Most tests script an answer on a fake service by method
 * and path, build a request from the service's URL, send it through a fresh client and compare.
 * Where a connection must break off, trickle or overrun its headers, a raw server hands the test
 * the bare connection instead. Failures come back as values with a message, so has_value is
 * checked before the response is read. Two tests set process environment variables, and both unset
 * them before asserting.
 */
#include "platform/http.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/loopback_tcp.hpp"

namespace veltrax::platform {
namespace {

using test::FakeAnswer;
using test::FakeService;
using namespace std::chrono_literals;

// Throws because gtest's ASSERT macros work only in functions that return void; the exception
// fails the running test just the same.
HttpClient make_http_client() {
  auto client = HttpClient::create();
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// A malformed URL throws here, so it cannot be mistaken for a failure that send reported.
HttpRequest http_request_to(HttpMethod method, const std::string& text) {
  auto url = Url::parse(text);
  if (!url) throw std::runtime_error(url.error());
  return HttpRequest(method, std::move(*url));
}

// Keeps the recorded order and the repeats, so comparing the whole list catches a header too many
// as well as one missing.
std::vector<std::string> recorded_header_names(const test::FakeRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

TEST(Http, StatusPhrasesComeFromOurOwnTable) {
  // A status without a phrase still gives text: 599 yields its number followed by a placeholder.
  const std::pair<int, std::string> cases[] = {
      {429, "429 Too Many Requests"},     {404, "404 Not Found"},
      {307, "307 Temporary Redirect"},    {200, "200 OK"},
      {599, "599 <unknown status code>"}, {413, "413 Content Too Large"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

TEST(Http, ChecksHeaderNamesAndValues) {
  // The middle name packs in the punctuation that HTTP allows in a header name, so a check that is
  // too strict fails here.
  for (const std::string name : {"Authorization", "x-a_b.c~!#$%&'*+^`|", "X1"}) {
    EXPECT_TRUE(check_header_name(name).has_value()) << name;
  }
  // The last name consists of permitted letters, so its length of 65536 is the only ground for
  // refusing it.
  for (const std::string& name : std::vector<std::string>{"", "with space", "colon:", "tab\t",
                                                          "caf\xc3\xa9", std::string(65536, 'a')}) {
    ASSERT_FALSE(check_header_name(name).has_value()) << name;
    EXPECT_EQ(check_header_name(name).error().message, "invalid HTTP header name");
  }
  // Values are held to looser rules than names: empty text, tabs, spaces and bytes above 0x7f all
  // pass.
  for (const std::string value : {"", "a\tb", "caf\xc3\xa9", "x y"}) {
    EXPECT_TRUE(check_header_value(value).has_value()) << value;
  }
  // The explicit length of 3 keeps the zero byte inside the string. Built from the literal alone
  // it would end at "a", which is a valid value.
  for (const std::string& value :
       std::vector<std::string>{"a\r\nb", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    ASSERT_FALSE(check_header_value(value).has_value()) << value;
    EXPECT_EQ(check_header_value(value).error().message, "failed to parse header value");
  }
}

TEST(Http, AnswersStatusHeadersAndBody) {
  auto fake = FakeService::start();
  // The answer is registered under the bare path, yet it serves a request with a query; the
  // recorded target further down keeps that query.
  fake->answer("GET", "/thing", FakeAnswer{404, {{"X-Twice", "one"}, {"X-Twice", "two"}}, "gone"});
  const auto response =
      make_http_client().send(http_request_to(HttpMethod::get, fake->url("/thing?a=1")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  // Lookup ignores case, and of two headers with the same name it gives the first value.
  EXPECT_EQ(response->header("x-twice"), "one");
  EXPECT_EQ(response->header("X-TWICE"), "one");
  EXPECT_EQ(response->header("x-absent"), std::nullopt);
  EXPECT_EQ(response->body, "gone");
  // An ASSERT, because the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].target, "/thing?a=1");
}

// The caller gives four header lines and the server records six: Content-Length and Host are the
// two the client adds. Headers that libcurl puts in by default, such as Accept, would show up as
// extra names and fail the comparison.
TEST(Http, SendsOnlyTheCallersHeaders) {
  auto fake = FakeService::start();
  fake->answer("POST", "/graphql", FakeAnswer{200, {}, "{}"});
  auto request = http_request_to(HttpMethod::post, fake->url("/graphql"));
  request.headers = {{"Authorization", "key-1"},
                     {"Content-Type", "application/json"},
                     {"X-Repeated", "a"},
                     {"X-Repeated", "b"}};
  request.body = R"({"query":"{ viewer { id } }"})";
  ASSERT_TRUE(make_http_client().send(request).has_value());

  const auto seen = fake->requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.header("authorization"), "key-1");
  // Both values must arrive, in the order given, rather than the second replacing the first.
  EXPECT_EQ(seen.header_values("x-repeated"), (std::vector<std::string>{"a", "b"}));
  // The server sorts names; what matters is that nothing else went out.
  EXPECT_EQ(recorded_header_names(seen),
            (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host",
                                      "X-Repeated", "X-Repeated"}));
}

// With no caller headers at all, a PUT with a body goes out with Content-Length and Host, and a
// GET without one with Host alone. The Content-Type that libcurl may add to an upload on its own
// account would break the first list.
TEST(Http, PutAndGetCarryNothingOfTheirOwn) {
  auto fake = FakeService::start();
  fake->answer("PUT", "/upload", FakeAnswer{200, {}, ""});
  fake->answer("GET", "/read", FakeAnswer{200, {}, ""});
  auto put = http_request_to(HttpMethod::put, fake->url("/upload"));
  put.body = "bytes";
  const auto client = make_http_client();
  ASSERT_TRUE(client.send(put).has_value());
  ASSERT_TRUE(client.send(http_request_to(HttpMethod::get, fake->url("/read"))).has_value());
  const auto seen = fake->requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "bytes");
  EXPECT_EQ(recorded_header_names(seen[0]), (std::vector<std::string>{"Content-Length", "Host"}));
  EXPECT_EQ(recorded_header_names(seen[1]), (std::vector<std::string>{"Host"}));
}

TEST(Http, CarriesAMebibyteEachWay) {
  auto fake = FakeService::start();
  std::string up(1 << 20, 'u');
  std::string down(1 << 20, 'd');
  // One odd byte at a different place in each body makes lost, repeated or shifted blocks visible,
  // which a uniform body of the right length would hide.
  up[12345] = 'x';
  down[54321] = 'y';
  fake->answer("POST", "/big", FakeAnswer{200, {}, down});
  auto request = http_request_to(HttpMethod::post, fake->url("/big"));
  request.body = up;
  const auto response = make_http_client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 1048576 bytes
  // each.
  EXPECT_TRUE(response->body == down);
  EXPECT_TRUE(fake->requests().at(0).body == up);
}

TEST(Http, ReachesAnIpv4ShortFormOnLoopback) {
  auto fake = FakeService::start();
  fake->answer("GET", "/", FakeAnswer{204, {}, ""});
  const auto response = make_http_client().send(
      http_request_to(HttpMethod::get, "http://127.1:" + std::to_string(fake->port()) + "/"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 204);
}

TEST(Http, LoopbackGoesDirectWhateverTheProxySettings) {
  auto fake = FakeService::start();
  fake->answer("GET", "/", FakeAnswer{200, {}, "direct"});
  // A proxy that would refuse every connection.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  const auto response = make_http_client().send(http_request_to(HttpMethod::get, fake->url("/")));
  // Unset before the assertion: a failing ASSERT leaves the function at once, and the proxy would
  // then stay set for later tests in the same process.
  unsetenv("http_proxy");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
}

TEST(Http, FollowsATemporaryRedirectWithinTheOriginWithEverything) {
  auto fake = FakeService::start();
  // A 307 asks for the same method and body again, so the second request must be a full POST, not
  // the GET that older redirect codes often lead to.
  fake->answer("POST", "/start", FakeAnswer{307, {{"Location", "/end"}}, ""});
  fake->answer("POST", "/end", FakeAnswer{200, {}, "done"});
  auto request = http_request_to(HttpMethod::post, fake->url("/start"));
  request.headers = {{"Authorization", "key-1"}, {"Content-Type", "application/json"}};
  request.body = "{}";
  // Redirects are followed only when the request carries a policy, so it has to be set before the
  // send.
  request.redirect_policy = redirects::same_origin_resend();
  const auto response = make_http_client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "done");
  const auto seen = fake->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].header("authorization"), "key-1");
}

TEST(Http, RefusesTheEleventhRedirect) {
  auto fake = FakeService::start();
  // Each request is redirected to the same path, so nothing but the client's own count can end the
  // loop.
  fake->handle("POST", "/loop", [](const test::FakeRequest&) {
    return FakeAnswer{308, {{"Location", "/loop"}}, ""};
  });
  auto request = http_request_to(HttpMethod::post, fake->url("/loop"));
  request.headers = {{"Authorization", "key-1"}};
  request.body = "b";
  request.redirect_policy = redirects::same_origin_resend();
  const auto response = make_http_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("more than 10 redirects"), std::string::npos)
      << response.error().message;
  const auto seen = fake->requests();
  // The first request and ten followed redirects make eleven. The eleventh answer asks for one
  // more hop, which is refused before it is sent.
  EXPECT_EQ(seen.size(), 11u);
  for (const auto& hop : seen) {
    EXPECT_EQ(hop.body, "b");
    EXPECT_EQ(hop.header("authorization"), "key-1");
  }
}

// Each path breaks a different condition of the resend policy. "/cross" is a 307 to another
// origin, since the second service has its own port; "/found" stays within the origin but is a
// 302, which does not promise to keep a POST as it is.
TEST(Http, RefusesRedirectsTheResendPolicyDoesNotTake) {
  auto first = FakeService::start();
  auto second = FakeService::start();
  first->answer("POST", "/cross", FakeAnswer{307, {{"Location", second->url("/steal")}}, ""});
  first->answer("POST", "/found", FakeAnswer{302, {{"Location", "/elsewhere"}}, ""});
  const auto client = make_http_client();
  for (const std::string path : {"/cross", "/found"}) {
    auto request = http_request_to(HttpMethod::post, first->url(path));
    request.headers = {{"Authorization", "key-1"}};
    request.redirect_policy = redirects::same_origin_resend();
    const auto response = client.send(request);
    ASSERT_FALSE(response.has_value()) << path;
    // The message names the origin the redirect points to. The relative "/elsewhere" resolves
    // against the first service, so that case names the first origin.
    const std::string target = path == "/cross" ? second->origin() : first->origin();
    EXPECT_NE(response.error().message.find("redirect to " + target), std::string::npos)
        << response.error().message;
    // The error text must not repeat the caller's credentials, since messages tend to end up in
    // logs.
    EXPECT_EQ(response.error().message.find("key-1"), std::string::npos);
  }
  // The refusal has to come before the hop: the second service sees nothing, and the first sees
  // one request for each path.
  EXPECT_TRUE(second->requests().empty());
  EXPECT_EQ(first->requests().size(), 2u);
}

// With no policy set, a redirect is an ordinary answer and not an error: the caller gets status
// 302 and the Location header, and one request is made.
TEST(Http, AnswersARedirectAsItIsWithoutAPolicyToFollow) {
  auto fake = FakeService::start();
  fake->answer("GET", "/found", FakeAnswer{302, {{"Location", "/elsewhere"}}, ""});
  const auto response =
      make_http_client().send(http_request_to(HttpMethod::get, fake->url("/found")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("location"), "/elsewhere");
  EXPECT_EQ(fake->requests().size(), 1u);
}

// Dropping credentials does not depend on the policy, which here agrees to every step. The three
// credential headers must be gone after the change of origin, while the other header and the body
// go along.
TEST(Http, NeverCarriesCredentialsToAnotherOrigin) {
  auto first = FakeService::start();
  auto second = FakeService::start();
  first->answer("POST", "/go", FakeAnswer{307, {{"Location", second->url("/landed")}}, ""});
  second->answer("POST", "/landed", FakeAnswer{200, {}, "ok"});
  auto request = http_request_to(HttpMethod::post, first->url("/go"));
  // The names come in mixed case, "cookie" among them, so a filter that compares names exactly
  // would let one through.
  request.headers = {{"Authorization", "key-1"},
                     {"cookie", "session=1"},
                     {"Proxy-Authorization", "Basic eA=="},
                     {"X-Kept", "yes"}};
  request.body = "payload";
  // A policy that follows anything.
  request.redirect_policy =
      [](const RedirectStep&) -> std::expected<RedirectDecision, std::string> {
    return RedirectDecision::follow;
  };
  const auto response = make_http_client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto landed = second->requests().at(0);
  EXPECT_EQ(landed.header("authorization"), std::nullopt);
  EXPECT_EQ(landed.header("cookie"), std::nullopt);
  EXPECT_EQ(landed.header("proxy-authorization"), std::nullopt);
  EXPECT_EQ(landed.header("x-kept"), "yes");
  EXPECT_EQ(landed.body, "payload");
  // The first origin did get the key, which shows that the header is dropped at the hop and not
  // from the start.
  EXPECT_EQ(first->requests().at(0).header("authorization"), "key-1");
}

TEST(Http, RefusesABadHeaderBeforeSendingAnything) {
  auto fake = FakeService::start();
  const std::pair<HttpHeader, std::string> cases[] = {
      {{"X-Injected", "a\r\nHost: evil"}, "failed to parse header value"},
      {{"Bad Name", "v"}, "invalid HTTP header name"},
  };
  // The valid header stands before the bad one, so the whole list must be checked before the
  // request goes out. A line break in a value would otherwise start a header line of its own.
  for (const auto& [header, message] : cases) {
    auto request = http_request_to(HttpMethod::get, fake->url("/"));
    request.headers = {{"Authorization", "key-1"}, header};
    const auto response = make_http_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, message);
  }
  EXPECT_TRUE(fake->requests().empty());
}

TEST(Http, RefusesSchemesOtherThanHttpAndHttps) {
  // The URL itself parses, or the helper would throw; it is send that turns the scheme down.
  const auto response =
      make_http_client().send(http_request_to(HttpMethod::get, "ftp://127.0.0.1/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("only http and https"), std::string::npos);
}

TEST(Http, FailsAtTheWholeExchangeLimitWhenNoAnswerComes) {
  auto fake = FakeService::start();
  // The answer is held back for an hour, so the limit of 1 s is what ends the exchange.
  fake->answer("GET", "/silent", FakeAnswer{200, {}, "late", 1h});
  auto request = http_request_to(HttpMethod::get, fake->url("/silent"));
  request.limits.whole = 1s;
  const auto response = make_http_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("whole-exchange time limit of 1 s"), std::string::npos)
      << response.error().message;
}

TEST(Http, FailsAtTheStallLimitWhenTheServerTrickles) {
  auto fake = FakeService::start();
  fake->answer("GET", "/slow", FakeAnswer{200, {}, "abcdef", 0ms, 3s});
  auto request = http_request_to(HttpMethod::get, fake->url("/slow"));
  // The server pauses for 3 s between pieces, longer than the 1 s a stall may last. The
  // whole-exchange limit is raised to an hour so that it cannot be the one to fire.
  request.limits.stall = 1s;
  request.limits.whole = 1h;
  const auto response = make_http_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("stall limit"), std::string::npos)
      << response.error().message;
}

// The limit is inclusive: with max_body at 2048, a body of 2048 bytes is taken whole and one of
// 2049 is refused. The message gives the limit in binary units, 2048 / 1024 = 2 KiB.
TEST(Http, HoldsAnAnswersBodyToItsLimit) {
  auto fake = FakeService::start();
  fake->answer("GET", "/exact", FakeAnswer{200, {}, std::string(2048, 'a')});
  fake->answer("GET", "/over", FakeAnswer{200, {}, std::string(2049, 'a')});
  auto exact = http_request_to(HttpMethod::get, fake->url("/exact"));
  exact.limits.max_body = 2048;
  const auto taken = make_http_client().send(exact);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(taken->body.size(), 2048u);

  auto over = http_request_to(HttpMethod::get, fake->url("/over"));
  over.limits.max_body = 2048;
  const auto refused = make_http_client().send(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the answer from " + fake->origin() +
                                         " ran past 2 KiB, the most this program reads of one "
                                         "answer; the transfer was ended");
}

// A server that never ends its answer is cut off at the default limit,
// long before the whole-exchange limit.
TEST(Http, EndsAnEndlessAnswerAtTheDefaultLimit) {
  auto fake = FakeService::start();
  FakeAnswer endless{200, {}, std::string(65536, 'x')};
  endless.endless = true;
  fake->answer("GET", "/endless", endless);
  auto request = http_request_to(HttpMethod::get, fake->url("/endless"));
  // Only the time limit is set here, so the 32 MiB in the message comes from the default body
  // limit.
  request.limits.whole = 1h;
  const auto response = make_http_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "the answer from " + fake->origin() +
                                          " ran past 32 MiB, the most this program reads of "
                                          "one answer; the transfer was ended");
}

TEST(Http, NamesARefusedConnection) {
  int port = 0;
  {
    // Starting a service and letting it go at the end of the block yields a port that was free a
    // moment ago and has no listener now, so connecting to it is refused.
    auto fake = FakeService::start();
    port = fake->port();
  }
  const auto response = make_http_client().send(
      http_request_to(HttpMethod::get, "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("could not connect to http://127.0.0.1:" +
                                          std::to_string(port)),
            std::string::npos)
      << response.error().message;
  // Without a connection no byte of the request was sent, so a caller may repeat even a request
  // that changes something.
  EXPECT_FALSE(response.error().may_have_arrived);
}

// The second request a server reads is applied and its connection closed
// with no answer. A POST goes on a connection of its own, so libcurl's
// resend of a request whose reused connection died never sends it twice;
// a request its caller calls idempotent is resent on a fresh connection.
TEST(Http, NeverResendsARequestThatIsNotIdempotent) {
  // One row for each kind of request; requests_read counts the opening GET too. Not idempotent:
  // the GET is 1, the POST is 2 and dropped, and the send fails. Idempotent: the GET is 1, the
  // POST is 2 and dropped, and its resend is 3 and answered.
  struct Case {
    bool idempotent;
    std::size_t requests_read;
    bool answered;
  };
  for (const Case& c : {Case{false, 2, false}, Case{true, 3, true}}) {
    SCOPED_TRACE(c.idempotent ? "idempotent" : "not idempotent");
    // Counts across connections, so the second request is dropped whichever connection brings it.
    // It is atomic because the server's handler and the test body both use it.
    std::atomic<std::size_t> read{0};
    auto server = test::RawHttpServer::start([&read](test::RawConnection& connection) {
      // Looping keeps the connection open after an answer, which gives the client a live
      // connection it could reuse for the next request.
      while (connection.read_request()) {
        if (++read == 2) return;
        if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
      }
    });
    const HttpClient client = make_http_client();
    ASSERT_TRUE(client.send(http_request_to(HttpMethod::get, server->url("/first"))).has_value());
    auto write = http_request_to(HttpMethod::post, server->url("/write"));
    write.body = "{}";
    write.idempotent = c.idempotent;
    const auto response = client.send(write);
    EXPECT_EQ(response.has_value(), c.answered);
    if (!response) {
      // Comparing the position with 0 requires the message to begin with this phrase, not merely
      // to contain it.
      EXPECT_EQ(
          response.error().message.find("the exchange with " + server->origin() + " broke off"), 0u)
          << response.error().message;
      // The server had read the request before it closed, so the caller must not assume that the
      // write was not applied.
      EXPECT_TRUE(response.error().may_have_arrived);
    }
    server->stop();
    EXPECT_EQ(read, c.requests_read);
  }
}

// Headers past the limit end the transfer with the limit's name, whether
// in one line longer than libcurl's own bound or in many small ones.
TEST(Http, HoldsAnAnswersHeadersToTheirLimit) {
  const std::string one_line = "X-Big: " + std::string(std::size_t{1} << 20, 'a') + "\r\n";
  std::string many_lines;
  // Each line takes 8 + 1000 + 2 = 1010 bytes, so a hundred make 101000, past the limit of 65536,
  // though no single line is large.
  for (int i = 0; i < 100; ++i) many_lines += "X-Line: " + std::string(1000, 'b') + "\r\n";
  std::string within;
  // Sixty such lines make 60600 bytes, which leaves room under 65536 for the status line and
  // Content-Length.
  for (int i = 0; i < 60; ++i) within += "X-Line: " + std::string(1000, 'c') + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    bool refused;
  };
  for (const Case& c : {Case{"one line of 1 MiB", one_line, true},
                        Case{"a hundred lines of 1 KB", many_lines, true},
                        Case{"sixty lines of 1 KB", within, false}}) {
    SCOPED_TRACE(c.name);
    auto server = test::RawHttpServer::start([&c](test::RawConnection& connection) {
      if (!connection.read_request()) return;
      // The header lines in the case already end in a line break, so the one added after them is
      // the blank line that closes the headers, and "ok" is the body.
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + c.headers + "\r\nok");
    });
    const auto response =
        make_http_client().send(http_request_to(HttpMethod::get, server->url("/")));
    if (!c.refused) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, "ok");
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message,
              "the headers of the answer from " + server->origin() +
                  " ran past 64 KiB, the most this program reads of one answer's headers; the "
                  "transfer was ended");
  }
}

// Headers trickling in a few bytes at a time never move a body byte, which
// is all the stall limit counts: they end at the header time limit, or at
// the stall limit when that comes first, and the failure says so.
TEST(Http, NamesHeadersThatDoNotCompleteInTime) {
  // In each row one limit is 1 s and the other an hour, so the message must name the limit that
  // really fired.
  struct Case {
    std::chrono::milliseconds headers;
    std::chrono::seconds stall;
    std::string said;
  };
  for (const Case& c : {Case{1s, 1h, "within 1 s (the header time limit)"},
                        Case{1h, 1s, "within 1 s (the stall limit)"}}) {
    SCOPED_TRACE(c.said);
    auto server = test::RawHttpServer::start([](test::RawConnection& connection) {
      if (!connection.read_request()) return;
      // The padding has no line break, so the header block stays unfinished. The 4113 bytes go out
      // 8 at a time in 515 writes with 100 ms between them, about 51 s, far beyond the 1 s limit.
      const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(4096, ' ');
      for (std::size_t at = 0; at < head.size(); at += 8) {
        // Leaving when a write or pause reports false lets the handler end early instead of
        // playing out the full 51 s.
        if (!connection.write(std::string_view(head).substr(at, 8))) return;
        if (!connection.pause(100ms)) return;
      }
    });
    auto request = http_request_to(HttpMethod::get, server->url("/"));
    request.limits.headers = c.headers;
    request.limits.stall = c.stall;
    request.limits.whole = 1h;
    const auto response = make_http_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, "the answer from " + server->origin() +
                                            " did not complete its headers " + c.said +
                                            "; the transfer was ended");
  }
}

TEST(Http, ServesSeveralThreadsThroughOneClient) {
  auto fake = FakeService::start();
  fake->handle("POST", "/echo", [](const test::FakeRequest& request) {
    return FakeAnswer{200, {}, request.body};
  });
  // One const client is shared by eight threads that send five requests each. Every thread has its
  // own body text, so an answer delivered to the wrong thread shows up as a mismatch.
  const auto client = make_http_client();
  // Sized before the threads start, so the vector does not reallocate and each thread writes only
  // its own element.
  std::vector<std::string> answers(8);
  {
    // The jthreads join when this block ends, so the answers are complete before the loop below
    // reads them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          auto request = http_request_to(HttpMethod::post, fake->url("/echo"));
          request.body = "thread " + std::to_string(i);
          const auto response = client.send(request);
          // A failure is stored as its message, so it appears in the comparison made on the main
          // thread.
          answers[i] = response ? response->body : response.error().message;
        }
      });
    }
  }
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], "thread " + std::to_string(i));
}

TEST(Http, TrustsTheAuthorityNamedBySslCertFile) {
  test::FakeCertificates certificates;
  auto fake = FakeService::start_https(certificates);
  fake->handle("GET", "/secure", [](const test::FakeRequest&) {
    return FakeAnswer{200, {}, "tls"};
  });
  const auto request = http_request_to(HttpMethod::get, fake->url("/secure"));

  // The variable is set before the client is created and stays until send returns, so it is in
  // force for both steps.
  setenv("SSL_CERT_FILE", certificates.authority_file().c_str(), 1);
  const auto trusted = make_http_client().send(request);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "tls");

  // The same request to the same server through a new client now fails, which shows that the trust
  // came from the variable alone.
  const auto untrusted = make_http_client().send(request);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message.find("TLS failure with " + fake->origin()), std::string::npos)
      << untrusted.error().message;
}

}  // namespace
}  // namespace veltrax::platform
