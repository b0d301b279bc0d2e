// Image assets of GitHub-backed items as GitHub user attachments: uploads
// with a verifying read of every new URL, listing and reading, all over a
// REST sender of their own with the source's token, pacing, rate-limit
// waits and request accounting. Which attachment URLs are accepted and
// where the attachment client may be redirected are fixed here too.
//
// The token goes only to GitHub's public API and its attachment hosts, or to
// a loopback test server: a source on any other endpoint (GitHub Enterprise)
// sends no attachment request at all, so its token never reaches a host its
// configuration does not name.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
struct Resolved;

// GitHub's hosts.
inline constexpr std::string_view GITHUB_WEB_HOST = "github.com";
inline constexpr std::string_view GITHUB_API_HOST = "api.github.com";
inline constexpr std::string_view GITHUB_UPLOADS_HOST = "uploads.github.com";
inline constexpr std::string_view GITHUB_USER_ASSET_HOST =
    "github-production-user-asset-6210df.s3.amazonaws.com";
inline constexpr std::string_view GITHUB_USER_CONTENT_DOMAIN = "githubusercontent.com";

// The client of attachment requests: the endpoint's origin is kept when the
// endpoint is a loopback test server, for the redirect policy.
struct AttachmentClient {
  platform::HttpClient http;
  std::optional<platform::Url> loopback_origin;
};

// Repository `owner/name` to GitHub's numeric id, kept for the source's
// whole life. Its lock is held across the id read, so one repository is
// read once.
struct RepositoryIdMap {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> ids;
};

// `https` on GitHub's public API host on the default port.
bool is_public_endpoint(const platform::Url& endpoint);

// Where the REST API of the endpoint's GitHub lives, without a final slash:
// a loopback endpoint's origin; `https://api.github.com` for the public API;
// for another host its origin with `/graphql` dropped, or `/api/graphql`
// made `/api/v3` (GitHub Enterprise Server). Any other path is a `config`
// error.
std::expected<std::string, api::SourceError> rest_api_root(const platform::Url& endpoint);

std::expected<AttachmentClient, platform::HttpError> build_attachment_client(
    const platform::Url& endpoint);

// Decides each redirect of an attachment request: GitHub's attachment hosts
// over https on the default port, or the loopback origin; nine redirects at
// most; never a URL with a user name or password.
platform::RedirectPolicy attachment_redirect_policy(std::optional<platform::Url> loopback_origin);

// What one attachment request does.
struct AttachmentStep {
  enum class Kind { repository_id, upload, verification, read };
  Kind kind = Kind::read;
  std::string verified_url;  // for `verification`
};

// "reading repository id", "upload", "verification of {url}" or "reading
// attachment".
std::string asset_step_phrase(const AttachmentStep& step);

// Where uploads are posted, without query.
std::expected<platform::Url, api::SourceError> attachment_upload_url(const platform::Url& endpoint);

// The URL when it is an attachment URL GitHub could have answered (or one of
// the loopback endpoint's origin); else `refused`.
std::expected<platform::Url, api::SourceError> check_attachment_url(const platform::Url& endpoint,
                                                                    std::string_view asset,
                                                                    std::string_view url);

struct OwnerName {
  std::string owner;
  std::string name;

  friend bool operator==(const OwnerName&, const OwnerName&) = default;
};

// `github.com/owner/name`, owner and name by the `repository` setting's
// rules; else `refused`.
std::expected<OwnerName, api::SourceError> parse_repository_name(const api::Repository& repository);

// Sends one attachment request with the source's token, waiting out rate
// limits within the retry budget (an upload paced as a mutation) and
// recording every attempt; gives the answer's body.
std::expected<std::string, api::SourceError> send_asset_request(GitHubProjectsSource& source,
                                                                std::string_view asset,
                                                                platform::HttpRequest request,
                                                                const AttachmentStep& step);

// Uploads what `write` carries for an item in `repository` (none for a
// draft): every payload checked first, a recorded upload of the same digest
// reused, each new URL verified. The first failure ends the upload and
// nothing is undone.
std::expected<api::AssetUploads, api::SourceError> upload_issue_asset(
    GitHubProjectsSource& source, const std::optional<api::Repository>& repository,
    const api::AssetWrite& write);

// The item an asset operation of a task or of a document asks about.
enum class AssetItemKind { task, document };

// The assets `record` records (none when it is null or of another kind).
std::expected<std::vector<api::Asset>, api::SourceError> list_attachments(const Resolved* record,
                                                                          AssetItemKind kind);

// The bytes of one recorded asset, as read; none when the record, or the
// asset in it, is missing.
std::expected<std::optional<std::string>, api::SourceError> read_attachment(
    GitHubProjectsSource& source, const Resolved* record, AssetItemKind kind,
    const api::AssetName& asset);

std::vector<api::Asset> assets_from_uploads(const api::AssetUploads& uploads);

}  // namespace veltrax::github
