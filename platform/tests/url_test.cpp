#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace veltrax::platform {
namespace {

struct UrlCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool loopback;
  std::string normalised;
};

TEST(Url, ReadsAsTheStandardDoes) {
  const UrlCase cases[] = {
      {"HTTPS://Example.COM:443/a?b#", "https", "example.com", std::nullopt, "/a", "b", "", false,
       "https://example.com/a?b#"},
      {"http://127.1:8080/", "http", "127.0.0.1", 8080, "/", std::nullopt, std::nullopt, true,
       "http://127.0.0.1:8080/"},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt,
       true, "http://127.0.0.1/"},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt,
       true, "http://127.0.0.1/"},
      {"http://127.9.8.7:80/x", "http", "127.9.8.7", std::nullopt, "/x", std::nullopt, std::nullopt,
       true, "http://127.9.8.7/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", std::nullopt, "/", std::nullopt, std::nullopt,
       true, "http://[::1]/"},
      {"http://localhost/", "http", "localhost", std::nullopt, "/", std::nullopt, std::nullopt,
       false, "http://localhost/"},
      {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:127.0.0.1]", std::nullopt, "/", std::nullopt,
       std::nullopt, false, "http://[::ffff:127.0.0.1]/"},
      {"http://127.0.0.1./", "http", "127.0.0.1.", std::nullopt, "/", std::nullopt, std::nullopt,
       false, "http://127.0.0.1./"},
      {"https://x.test:8443/p#frag", "https", "x.test", 8443, "/p", std::nullopt, "frag", false,
       "https://x.test:8443/p#frag"},
      {"ftp://x/", "ftp", "x", std::nullopt, "/", std::nullopt, std::nullopt, false, "ftp://x/"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->is_loopback_ip_literal(), c.loopback);
    EXPECT_EQ(url->text(), c.normalised);
    EXPECT_EQ(url->username(), "");
    EXPECT_EQ(url->password(), "");
  }
}

TEST(Url, SeesUserInformation) {
  const auto url = Url::parse("https://user:secret@example.com/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "secret");
  // The origin never carries them.
  EXPECT_EQ(url->origin(), "https://example.com");
}

// A user part is there even when empty: `https://@host/` carries one.
TEST(Url, TellsAUserPartEvenAnEmptyOne) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/", false},    {"https://@example.com/", true},
      {"https://:@example.com/", true},   {"https://u@example.com/", true},
      {"https://:pw@example.com/", true}, {"https://example.com/@x", false},
  };
  for (const auto& [text, present] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(url->has_userinfo(), present) << text;
    EXPECT_EQ(Url(*url).has_userinfo(), present) << text;
  }
}

TEST(Url, RefusesWhatItCannotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"/relative/path", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"http://ex\xc3\xa4mple.com/", "non-ASCII host name"},
      {"http:\\\\x\\y", "slashes"},
      {"http://x\\y/", "hostname"},
      {"http://x:99999/", "port number"},
      // A control byte in the host, written raw or percent-encoded.
      {"https://%7Fa/graphql", "bad hostname"},
      {"https://a%7F.example/graphql", "bad hostname"},
      {"https://a%01.example/graphql", "hostname"},
      {"https://a%20b.example/graphql", "hostname"},
      {"", "relative URL without a base"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    const auto url = Url::parse(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_NE(url.error().find(fault), std::string::npos) << url.error();
  }
}

TEST(Url, ComparesOriginsWithDefaultPorts) {
  const auto origin_of = [](std::string_view text) { return *Url::parse(text); };
  EXPECT_TRUE(same_origin(origin_of("https://a.test/x"), origin_of("https://A.test:443/y?z")));
  EXPECT_FALSE(same_origin(origin_of("https://a.test/"), origin_of("http://a.test/")));
  EXPECT_FALSE(
      same_origin(origin_of("http://127.0.0.1:8080/"), origin_of("http://127.0.0.1:9090/")));
  EXPECT_FALSE(same_origin(origin_of("http://127.0.0.1/"), origin_of("http://localhost/")));
  EXPECT_EQ(origin_of("http://127.1:8080/a").origin(), "http://127.0.0.1:8080");
  EXPECT_EQ(origin_of("https://a.test:443/").effective_port(), 443);
}

TEST(Url, ResolvesALocationAgainstTheUrlThatAnswered) {
  const auto base = Url::parse("http://127.0.0.1:8080/a/b?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"/c", "http://127.0.0.1:8080/c"},
      {"d", "http://127.0.0.1:8080/a/d"},
      {"http://127.0.0.1:9090/e", "http://127.0.0.1:9090/e"},
      {"//Other.test/f", "http://other.test/f"},
  };
  for (const auto& [reference, expected] : cases) {
    const auto target = base->resolve(reference);
    ASSERT_TRUE(target.has_value()) << reference << ": " << target.error();
    EXPECT_EQ(target->text(), expected);
  }
  // The base is untouched by what was read against it.
  EXPECT_EQ(base->text(), "http://127.0.0.1:8080/a/b?q");
}

TEST(Url, CopiesAreIndependent) {
  auto url = Url::parse("https://a.test/x");
  ASSERT_TRUE(url.has_value());
  Url copy = *url;
  *url = *Url::parse("http://b.test/");
  EXPECT_EQ(copy.text(), "https://a.test/x");
  EXPECT_EQ(url->text(), "http://b.test/");
}

TEST(FormUrlencoded, EncodesEveryByteButTheUnreservedOnes) {
  const QueryPair pairs[] = {{"name", "a b+c&d=é.png"},
                             {"content_type", "image/png"},
                             {"repository_id", "42"},
                             {"k*-._~", ""}};
  EXPECT_EQ(form_urlencoded(pairs),
            "name=a+b%2Bc%26d%3D%C3%A9.png&content_type=image%2Fpng&repository_id=42&k*-._%7E=");
  EXPECT_EQ(form_urlencoded({}), "");
}

}  // namespace
}  // namespace veltrax::platform
