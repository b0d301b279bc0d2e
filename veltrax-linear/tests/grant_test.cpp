#include "veltrax-linear/grant.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::linear {

namespace {

using nlohmann::json;

struct UrlCase {
  std::string text;
  // Empty when the URL is accepted.
  std::string failure;
};

std::string inappropriate_upload(std::string_view quoted) {
  return "inappropriate upload URL " + std::string(quoted) +
         "; use HTTPS, or an explicitly configured loopback";
}

std::string untrusted_asset(std::string_view quoted) {
  return "untrusted Linear asset URL " + std::string(quoted) +
         "; authenticated files are served by https://uploads.linear.app";
}

TEST(LinearGrant, UploadUrlRules) {
  const std::vector<UrlCase> cases = {
      {"https://storage.example.com/put?sig=1", ""},
      {"https://storage.example.com:8443/put", ""},
      {"http://127.0.0.1/put", ""},
      {"http://127.0.0.1:9999/put", ""},
      {"http://127.1.2.3/put", ""},
      {"http://[::1]:8080/put", ""},
      {"http://localhost/put", inappropriate_upload("\"http://localhost/put\"")},
      {"http://storage.example.com/put",
       inappropriate_upload("\"http://storage.example.com/put\"")},
      {"https://user@storage.example.com/put",
       inappropriate_upload("\"https://user@storage.example.com/put\"")},
      {"https://user:secret@storage.example.com/put",
       inappropriate_upload("\"https://user:secret@storage.example.com/put\"")},
      {"https://storage.example.com/put#part",
       inappropriate_upload("\"https://storage.example.com/put#part\"")},
      {"https://storage.example.com/put#",
       inappropriate_upload("\"https://storage.example.com/put#\"")},
      {"ftp://storage.example.com/put", inappropriate_upload("\"ftp://storage.example.com/put\"")},
  };
  for (const UrlCase& c : cases) {
    auto checked = check_upload_url(c.text);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.failure) << c.text;
  }
  // A relative text fails with the URL parser's own description.
  auto relative = check_upload_url("/put");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), platform::Url::parse("/put").error());
}

TEST(LinearGrant, AssetUrlRules) {
  const std::vector<UrlCase> cases = {
      {"https://uploads.linear.app/a/b.png", ""},
      {"https://uploads.linear.app:443/a/b.png", ""},
      {"https://UPLOADS.LINEAR.APP/a/b.png", ""},
      {"https://uploads.linear.app:8443/a/b.png",
       untrusted_asset("\"https://uploads.linear.app:8443/a/b.png\"")},
      {"https://cdn.example.com/a/b.png", untrusted_asset("\"https://cdn.example.com/a/b.png\"")},
      {"http://uploads.linear.app/a/b.png",
       inappropriate_upload("\"http://uploads.linear.app/a/b.png\"")},
      {"http://127.0.0.1:8080/a.png", ""},
      {"https://127.0.0.1:8080/a.png", ""},
      {"https://localhost/a.png", untrusted_asset("\"https://localhost/a.png\"")},
  };
  for (const UrlCase& c : cases) {
    auto checked = check_asset_url(c.text);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.failure) << c.text;
  }
}

TEST(LinearGrant, ReadsTheGrantAndRefusesWhatBreaksARule) {
  const json good = {{"uploadUrl", "https://storage.example.com/put"},
                     {"assetUrl", "https://uploads.linear.app/a.png"},
                     {"headers",
                      {{{"key", "X-Goog-Meta"}, {"value", "caf\xc3\xa9\tok"}},
                       {{"key", "x-empty"}, {"value", ""}}}},
                     {"extra", 1}};
  auto read = read_upload_file(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->upload_url.text(), "https://storage.example.com/put");
  EXPECT_EQ(read->asset_url.host(), "uploads.linear.app");
  ASSERT_EQ(read->headers.size(), 2u);
  EXPECT_EQ(read->headers[0].key, "x-goog-meta");
  EXPECT_EQ(read->headers[0].value, "caf\xc3\xa9\tok");
  EXPECT_EQ(read->headers[1].value, "");

  const auto with = [&](std::string_view member, json value) {
    json grant = good;
    grant[std::string(member)] = std::move(value);
    return grant;
  };
  const auto without = [&](std::string_view member) {
    json grant = good;
    grant.erase(std::string(member));
    return grant;
  };
  struct Case {
    json grant;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {with("headers", json::array()), ""},
      {with("headers", nullptr), "invalid type: null, expected a sequence"},
      {without("headers"), "missing field `headers`"},
      {without("uploadUrl"), "missing field `uploadUrl`"},
      {with("uploadUrl", 5), "invalid type: integer `5`, expected a string"},
      {with("assetUrl", "https://cdn.example.com/a.png"),
       untrusted_asset("\"https://cdn.example.com/a.png\"")},
      {with("headers", {{{"key", "bad key"}, {"value", "v"}}}), "invalid HTTP header name"},
      {with("headers", {{{"key", "bad:key"}, {"value", "v"}}}), "invalid HTTP header name"},
      {with("headers", {{{"key", ""}, {"value", "v"}}}), "invalid HTTP header name"},
      {with("headers", {{{"key", "k"}, {"value", "a\nb"}}}), "failed to parse header value"},
      {with("headers", {{{"key", "k"}}}), "missing field `value`"},
      {json::array({"https://storage.example.com/put", "https://uploads.linear.app/a.png"}),
       "invalid length 2, expected struct UploadFile with 3 elements"},
      {json::array({"https://storage.example.com/put", "https://uploads.linear.app/a.png",
                    json::array(), 1}),
       "invalid length 4, expected fewer elements in array"},
      {json(5), "invalid type: integer `5`, expected struct UploadFile"},
  };
  for (const Case& c : cases) {
    auto result = read_upload_file(c.grant);
    EXPECT_EQ(result ? std::string() : result.error(), c.failure) << c.grant.dump();
  }

  auto header = read_upload_header(json::array({"Key"}));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "invalid length 1, expected struct UploadHeader with 2 elements");
  EXPECT_EQ(read_upload_header(json(nullptr)).error(),
            "invalid type: null, expected struct UploadHeader");

  // A member given twice can only be met in the text form.
  auto twice = read_upload_file_text(
      R"({"uploadUrl":"https://a.example/","uploadUrl":"https://b.example/"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `uploadUrl`")) << twice.error();
}

TEST(LinearGrant, StepFailureNamesTheAssetTheStepAndTheDetail) {
  const auto name = *api::validate_asset_name("diagram.png");
  const api::SourceError failure = asset_step_failure(name, AssetUploadStep::put, "HTTP 500");
  EXPECT_EQ(failure.kind, api::SourceErrorKind::refused);
  EXPECT_EQ(failure.message, "Linear asset diagram.png PUT failed: HTTP 500");
  EXPECT_EQ(asset_step_failure(name, AssetUploadStep::verifying_read, "x").message,
            "Linear asset diagram.png verifying read failed: x");
  EXPECT_EQ(asset_step_failure(name, AssetUploadStep::mutation, "x").message,
            "Linear asset diagram.png mutation failed: x");
}

}  // namespace
}  // namespace veltrax::linear
