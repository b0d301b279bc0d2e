/*
 * Reads an upload grant from JSON into a checked `UploadFile`, and words the refusals of an asset
 * upload. Both ways in, parsed value and text, first fill a `GrantRecord`, running the URL and
 * header checks as each member is read, and then meet in `grant_of_record`. Reading failures come
 * back as plain text, whereas the two asset failures are built as `SourceError` refusals.
 */
#include "veltrax-linear/grant.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/http.hpp"
#include "platform/quoted.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::linear {

using api::JsonReader;

// The grant as read, before its URLs are known to be there.
namespace grant_detail {

// The URLs are optional so that a record can exist before its members are read; `UploadFile` holds
// them as plain values.
struct GrantRecord {
  std::optional<platform::Url> upload_url;
  std::optional<platform::Url> asset_url;
  std::vector<UploadHeader> headers;
};

using UrlCheck = std::expected<platform::Url, std::string> (*)(std::string_view);

// A JSON string that passes `check`.
auto checked_grant_url(UrlCheck check) {
  // The function pointer is captured by value, so the returned reader stays valid after this call.
  // A URL that fails its check fails the read with the check's own text, and `out` is left unset.
  return [check](JsonReader& in, std::optional<platform::Url>& out) {
    std::string text;
    if (!api::read_json(in, text)) return false;
    auto url = check(text);
    if (!url) return in.fail(url.error());
    out = std::move(*url);
    return true;
  };
}

bool read_json(JsonReader& in, GrantRecord& out) {
  return api::RecordReader(in, "UploadFile")
      .required("uploadUrl", out.upload_url, checked_grant_url(&check_upload_url))
      .required("assetUrl", out.asset_url, checked_grant_url(&check_asset_url))
      .required("headers", out.headers)
      .read();
}

}  // namespace grant_detail

namespace {

bool read_grant_header_key(JsonReader& in, std::string& out) {
  if (!api::read_json(in, out)) return false;
  // The name is checked as received and lowered afterwards, so "Content-Type" is stored as
  // "content-type". Code that looks up a key must compare in lower case.
  if (auto checked = platform::check_header_name(out); !checked) {
    return in.fail(checked.error().message);
  }
  for (char& c : out) c = platform::ascii_lower(c);
  return true;
}

bool read_grant_header_value(JsonReader& in, std::string& out) {
  if (!api::read_json(in, out)) return false;
  // Unlike the key, the value is kept exactly as received, since its case can matter.
  if (auto checked = platform::check_header_value(out); !checked) {
    return in.fail(checked.error().message);
  }
  return true;
}

}  // namespace

bool read_json(JsonReader& in, UploadHeader& out) {
  return api::RecordReader(in, "UploadHeader")
      .required("key", out.key, read_grant_header_key)
      .required("value", out.value, read_grant_header_value)
      .read();
}

std::string_view asset_step_word(AssetUploadStep step) {
  switch (step) {
    case AssetUploadStep::mutation:
      return "mutation";
    case AssetUploadStep::put:
      return "PUT";
    case AssetUploadStep::verifying_read:
      return "verifying read";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new step lacks a word.
  return "mutation";
}

namespace {

std::expected<UploadFile, std::string> grant_of_record(
    std::expected<grant_detail::GrantRecord, api::ReadError> read) {
  if (!read) return std::unexpected(std::move(read.error().message));
  // Dereferencing both URLs relies on `read_json` marking them required: a successful read has
  // filled them. Making either optional there would need a test here.
  return UploadFile{std::move(*read->upload_url), std::move(*read->asset_url),
                    std::move(read->headers)};
}

}  // namespace

std::expected<UploadFile, std::string> read_upload_file(const nlohmann::json& value) {
  return grant_of_record(api::read_value_in<grant_detail::GrantRecord>(value));
}

std::expected<UploadFile, std::string> read_upload_file_text(std::string_view text) {
  return grant_of_record(api::read_text<grant_detail::GrantRecord>(text));
}

std::expected<UploadHeader, std::string> read_upload_header(const nlohmann::json& value) {
  auto read = api::read_value_in<UploadHeader>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<platform::Url, std::string> check_upload_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return std::unexpected(std::move(url.error()));
  const bool bare = url->username().empty() && url->password().empty() && !url->fragment();
  const bool secure = url->scheme() == "https";
  const bool loopback = url->scheme() == "http" && url->is_loopback_ip_literal();
  if (bare && (secure || loopback)) return std::move(*url);
  return std::unexpected(
      fmt::format("inappropriate upload URL {}; use HTTPS, or an explicitly configured loopback",
                  platform::quoted_form(text)));
}

// Applies the upload rules first, then narrows the host. An https URL on `kLinearUploadHost`
// passes without a port and is refused with port 8443; a loopback address passes on any port.
std::expected<platform::Url, std::string> check_asset_url(std::string_view text) {
  auto url = check_upload_url(text);
  if (!url) return url;
  const bool linear_host =
      url->scheme() == "https" && url->host() == kLinearUploadHost && !url->port();
  if (linear_host || url->is_loopback_ip_literal()) return url;
  return std::unexpected(
      fmt::format("untrusted Linear asset URL {}; authenticated files are served by https://{}",
                  platform::quoted_form(text), kLinearUploadHost));
}

api::SourceError asset_step_failure(const api::AssetName& asset, AssetUploadStep step,
                                    std::string_view detail) {
  return api::SourceError::refused(fmt::format("Linear asset {} {} failed: {}",
                                               api::display_asset_name(asset),
                                               asset_step_word(step), detail));
}

// Only builds the refusal; comparing the size with `platform::kMaxHttpBody` is left to the caller.
// The limit is given both as readable text and in bytes, so it can be compared with the size.
api::SourceError asset_too_large_failure(const api::AssetName& asset, std::size_t size) {
  return api::SourceError::refused(fmt::format(
      "Linear asset {} holds {} bytes, more than the {} ({} bytes) this program reads of one "
      "answer, so reading it back could not verify an upload: it was not uploaded, and this write "
      "changed nothing; next: make the file smaller, or leave it out",
      api::display_asset_name(asset), size, platform::byte_size_text(platform::kMaxHttpBody),
      platform::kMaxHttpBody));
}

}  // namespace veltrax::linear
