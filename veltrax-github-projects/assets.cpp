/*
 * Uploads issue images to GitHub, lists the recorded ones and reads them back. An upload looks up
 * the repository's numeric id, posts the bytes, checks the URL in the answer and fetches it once;
 * an asset already recorded under the same name and sha256 is not sent again. Listing and reading
 * start from the uploads kept in a record's metadata slot. Requests all go through
 * send_asset_request, which adds the token, restricts redirects, logs attempts and waits out rate
 * limits, using the pacer, clocks and log held by the source.
 */
#include "veltrax-github-projects/assets.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-plugin-api/wait_notice.hpp"

namespace veltrax::github {
namespace {

using api::SourceError;

constexpr std::string_view kAttachmentPath = "/user-attachments/assets";

// GitHub's public API, or a loopback test server: the only endpoints the
// token is sent to with an attachment request.
bool exchanges_attachments(const platform::Url& endpoint) {
  return is_public_endpoint(endpoint) || is_loopback_url(endpoint);
}

// Both callers return this before sending a request, which is what makes the words "not sent or
// read" true.
SourceError attachments_not_exchanged(const GitHubProjectsSource& source, std::string_view asset) {
  return SourceError::refused(fmt::format(
      "source {} exchanges image attachments only through GitHub's public API or a loopback test "
      "server, and its endpoint {} is neither, so asset {} was not sent or read; next: keep image "
      "assets out of the items this source holds",
      source.name, source.endpoint.text(), asset));
}

bool is_github_attachment_url(const platform::Url& url) {
  if (url.scheme() != "https" || url.host() != GITHUB_WEB_HOST || url.port()) return false;
  const std::string& path = url.path();
  // 25 is the length of the prefix with its closing slash.
  if (path.size() < 25 || !path.starts_with("/user-attachments/assets/")) return false;
  // Trailing slashes are cut so that a path naming no asset is refused:
  // `/user-attachments/assets//` is trimmed to `/user-attachments/assets`, which ends in `assets`.
  std::string_view trimmed = path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return !trimmed.ends_with("assets");
}

bool is_trusted_redirect_host(std::string_view host) {
  if (host == GITHUB_WEB_HOST || host == GITHUB_API_HOST || host == GITHUB_UPLOADS_HOST ||
      host == GITHUB_USER_ASSET_HOST) {
    return true;
  }
  // Accepts subdomains, not the bare domain. For a domain `d.com`, `a.d.com` passes, while
  // `xxd.com` fails because the character before the domain is not a dot. The size test comes
  // first and keeps the index below from wrapping on a short host.
  return host.size() > GITHUB_USER_CONTENT_DOMAIN.size() + 1 &&
         host.ends_with(GITHUB_USER_CONTENT_DOMAIN) &&
         host[host.size() - GITHUB_USER_CONTENT_DOMAIN.size() - 1] == '.';
}

// Time limits of the attachment client: an image of a few megabytes takes
// longer than a GraphQL answer, but a stalled exchange must still end.
platform::HttpLimits attachment_limits(const AttachmentStep& step) {
  platform::HttpLimits limits;
  limits.connect = std::chrono::seconds(10);
  // The id lookup gets one minute, since its answer is a small JSON document; upload, verification
  // and read carry the image and get five.
  limits.whole = step.kind == AttachmentStep::Kind::repository_id ? std::chrono::seconds(60)
                                                                  : std::chrono::seconds(300);
  return limits;
}

std::expected<platform::Url, SourceError> repository_url(const platform::Url& endpoint,
                                                         const OwnerName& repository) {
  auto root = rest_api_root(endpoint);
  if (!root) return std::unexpected(std::move(root.error()));
  auto url =
      platform::Url::parse(fmt::format("{}/repos/{}/{}", *root, repository.owner, repository.name));
  if (!url)
    return std::unexpected(SourceError::config("cannot select GitHub API host: " + url.error()));
  return std::move(*url);
}

// The repository's numeric id, read once for the source's whole life.
std::expected<std::uint64_t, SourceError> repository_id(GitHubProjectsSource& source,
                                                        const OwnerName& repository,
                                                        std::string_view asset) {
  const std::string key = repository.owner + "/" + repository.name;
  // The lock is held through the request, so a second caller for the same repository waits and
  // then finds the id in the map instead of asking again. Lookups for other repositories wait as
  // well, including through a rate-limit pause.
  const std::lock_guard lock(source.repository_ids.mutex);
  if (const auto found = source.repository_ids.ids.find(key);
      found != source.repository_ids.ids.end()) {
    return found->second;
  }
  auto url = repository_url(source.endpoint, repository);
  if (!url) return std::unexpected(std::move(url.error()));
  auto body =
      send_asset_request(source, asset, platform::HttpRequest(platform::HttpMethod::get, *url),
                         {AttachmentStep::Kind::repository_id, {}});
  if (!body) return std::unexpected(std::move(body.error()));
  auto answer = read_github_json(*body);
  if (!answer) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub repository for asset {} returned {}", asset, answer.error())));
  }
  std::optional<std::uint64_t> id;
  if (answer->is_object()) {
    if (const auto member = answer->find("id"); member != answer->end())
      id = unsigned_integer(*member);
  }
  // A zero id is refused like a missing one, so it reaches neither the map nor an upload query.
  if (!id || *id == 0) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub repository {} for asset {} returned no numeric id", key, asset)));
  }
  // Only a usable id gets this far, so a failed lookup is not remembered and the next upload asks
  // again.
  source.repository_ids.ids.emplace(key, *id);
  return *id;
}

// Needs payload.bytes to be set, which upload_issue_asset checks before calling. An error from
// before the post leaves nothing uploaded; one from the final fetch comes back with the asset
// marked as left on GitHub.
std::expected<std::string, SourceError> upload_one(GitHubProjectsSource& source,
                                                   const OwnerName& repository,
                                                   const api::AssetPayload& payload) {
  const std::string& asset = payload.name.text();
  auto id = repository_id(source, repository, asset);
  if (!id) return std::unexpected(std::move(id.error()));
  auto upload = attachment_upload_url(source.endpoint);
  if (!upload) return std::unexpected(std::move(upload.error()));
  const std::string id_text = std::to_string(*id);
  const platform::QueryPair query[] = {{"name", asset},
                                       {"content_type", api::word(payload.content_type)},
                                       {"repository_id", id_text}};
  // The name goes through form encoding because it may hold characters that would otherwise end or
  // split the query.
  auto target = platform::Url::parse(upload->text() + "?" + platform::form_urlencoded(query));
  if (!target) return std::unexpected(SourceError::config(std::move(target.error())));
  platform::HttpRequest request(platform::HttpMethod::post, std::move(*target));
  request.headers.push_back({"Content-Type", api::word(payload.content_type)});
  request.body = *payload.bytes;
  auto body =
      send_asset_request(source, asset, std::move(request), {AttachmentStep::Kind::upload, {}});
  if (!body) return std::unexpected(std::move(body.error()));
  auto answer = read_github_json(*body);
  if (!answer) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub upload of asset {} returned {}", asset, answer.error())));
  }
  // An answer that is no object and an object without `url` both come out as end(), so one test
  // refuses both. That test must look at end() before it dereferences the iterator.
  const auto url = answer->is_object() ? answer->find("url") : answer->end();
  if (url == answer->end() || !url->is_string()) {
    return std::unexpected(
        SourceError::refused(fmt::format("GitHub upload of asset {} returned no url", asset)));
  }
  const std::string& text = url->get_ref<const std::string&>();
  // The URL comes from the server's answer and is about to be requested with the token, so it has
  // to pass this check first.
  auto checked = check_attachment_url(source.endpoint, asset, text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // What counts is whether this fetch succeeds; the body it returns is not used.
  auto verified =
      send_asset_request(source, asset, platform::HttpRequest(platform::HttpMethod::get, *checked),
                         {AttachmentStep::Kind::verification, text});
  // The upload stands, whatever its read back answered.
  if (!verified)
    return std::unexpected(api::with_uploads_left(std::move(verified.error()), {asset}));
  // Returns the URL as GitHub wrote it, not the parsed form, so that text is what gets recorded.
  return text;
}

// A record of the other kind is treated by the callers like a missing record: listing gives an
// empty list and reading gives no value.
bool is_asked_kind(const Resolved& record, AssetItemKind kind) {
  return kind == AssetItemKind::task ? record.kind.is_task() : record.kind == BoardKind::document();
}

std::expected<api::AssetUploads, SourceError> recorded_uploads(const Resolved& record) {
  auto uploads = api::asset_uploads_from_metadata(record.slot);
  if (!uploads) return std::unexpected(SourceError::refused(std::move(uploads.error())));
  // There are two layers here: unreadable metadata was refused above, while metadata that records
  // no uploads becomes an empty map, so callers need no separate case for it.
  return uploads->value_or(api::AssetUploads{});
}

}  // namespace

bool is_public_endpoint(const platform::Url& endpoint) {
  return endpoint.scheme() == "https" && endpoint.host() == GITHUB_API_HOST && !endpoint.port();
}

// The order of the tests matters. A loopback server serves REST from its origin whatever the
// endpoint's path, and the public host has a fixed root; only other hosts are judged by their
// path.
std::expected<std::string, api::SourceError> rest_api_root(const platform::Url& endpoint) {
  if (is_loopback_url(endpoint)) return endpoint.origin();
  if (endpoint.host() == GITHUB_API_HOST) return "https://" + std::string(GITHUB_API_HOST);
  const std::string& path = endpoint.path();
  if (path == "/graphql") return endpoint.origin();
  if (path.ends_with("/api/graphql")) {
    // Cuts the 7 letters of `graphql` and keeps the slash before them, so `/api/graphql` becomes
    // `/api/v3`, and a leading `/x` would stay in front.
    return endpoint.origin() + path.substr(0, path.size() - 7) + "v3";
  }
  return std::unexpected(SourceError::config(fmt::format(
      "cannot select GitHub API host: endpoint {} ends neither in /graphql nor in /api/graphql, so "
      "its REST API is unknown",
      platform::quoted_form(endpoint.text()))));
}

std::expected<AttachmentClient, platform::HttpError> build_attachment_client(
    const platform::Url& endpoint) {
  auto http = platform::HttpClient::create();
  if (!http) return std::unexpected(std::move(http.error()));
  std::optional<platform::Url> origin;
  // For any other endpoint the origin stays empty, and the redirect policy then has just the
  // GitHub hosts to allow.
  if (is_loopback_url(endpoint)) origin = endpoint;
  return AttachmentClient{std::move(*http), std::move(origin)};
}

// The returned function owns its copy of the origin, so it does not depend on the caller's URL
// staying alive. It is asked about each redirect, and returning an error stops the request there.
platform::RedirectPolicy attachment_redirect_policy(std::optional<platform::Url> loopback_origin) {
  return [origin = std::move(loopback_origin)](const platform::RedirectStep& step)
             -> std::expected<platform::RedirectDecision, std::string> {
    const platform::Url& target = step.target;
    const bool own_loopback = origin && platform::same_origin(*origin, target);
    // A loopback target must share the endpoint's origin, which ties it to that scheme, host and
    // port. Any other target needs https, no explicit port and a listed host.
    const bool trusted = own_loopback || (target.scheme() == "https" && !target.port() &&
                                          is_trusted_redirect_host(target.host()));
    // A target carrying a user name or password is refused even on an accepted host.
    if (!trusted || !target.username().empty() || !target.password().empty()) {
      return std::unexpected("attachment redirect destination is not trusted");
    }
    // With nine URLs visited the redirect is still followed; with ten it is refused. The host was
    // tested first, so a bad host is reported as such however long the chain is.
    if (step.visited.size() > 9) return std::unexpected("too many attachment redirects");
    return platform::RedirectDecision::follow;
  };
}

// The phrase is set after the asset's name in messages, as in "GitHub asset a.png upload returned
// HTTP 404".
std::string asset_step_phrase(const AttachmentStep& step) {
  switch (step.kind) {
    case AttachmentStep::Kind::repository_id:
      return "reading repository id";
    case AttachmentStep::Kind::upload:
      return "upload";
    case AttachmentStep::Kind::verification:
      // upload_one fills in `verified_url` for this step; the other steps leave it empty.
      return "verification of " + step.verified_url;
    case AttachmentStep::Kind::read:
      break;
  }
  return "reading attachment";
}

// An endpoint that is not loopback gets GitHub's public uploads host, even if the endpoint is some
// other server. Callers therefore have to rule such endpoints out first, as upload_issue_asset
// does.
std::expected<platform::Url, api::SourceError> attachment_upload_url(
    const platform::Url& endpoint) {
  auto url =
      is_loopback_url(endpoint)
          ? endpoint.resolve(kAttachmentPath)
          : platform::Url::parse(fmt::format("https://{}{}", GITHUB_UPLOADS_HOST, kAttachmentPath));
  if (!url) return std::unexpected(SourceError::config(std::move(url.error())));
  return std::move(*url);
}

// Used for URLs from an upload's answer and for those recorded in metadata, so a recorded URL gets
// no more credit than a fresh one.
std::expected<platform::Url, api::SourceError> check_attachment_url(const platform::Url& endpoint,
                                                                    std::string_view asset,
                                                                    std::string_view url) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) {
    return std::unexpected(
        SourceError::refused(fmt::format("GitHub asset {} returned invalid URL {}: {}", asset,
                                         platform::quoted_form(url), parsed.error())));
  }
  // With a loopback endpoint any path on the same origin is accepted; elsewhere the URL must have
  // GitHub's attachment form.
  const bool accepted = is_github_attachment_url(*parsed) ||
                        (is_loopback_url(endpoint) && platform::same_origin(endpoint, *parsed));
  if (!accepted || !parsed->username().empty() || !parsed->password().empty()) {
    return std::unexpected(
        SourceError::refused(fmt::format("GitHub asset {} returned unexpected attachment URL {}",
                                         asset, platform::quoted_form(url))));
  }
  return std::move(*parsed);
}

std::expected<OwnerName, api::SourceError> parse_repository_name(
    const api::Repository& repository) {
  const std::string& text = repository.str();
  const std::string prefix = std::string(GITHUB_WEB_HOST) + "/";
  if (text.starts_with(prefix)) {
    // A rest that does not split into owner and name falls through to the same refusal as a
    // missing host prefix.
    if (auto split = split_owner_name(std::string_view(text).substr(prefix.size()))) return split;
  }
  return std::unexpected(SourceError::refused(
      fmt::format("{} is not a {}/owner/name repository", text, GITHUB_WEB_HOST)));
}

// Sends one attachment request and returns the body of a 2xx answer. Only rate-limit refusals are
// retried; transport failures and other statuses end the call at once. The caller must already
// have checked the URL, since the token goes out with the request.
std::expected<std::string, api::SourceError> send_asset_request(GitHubProjectsSource& source,
                                                                std::string_view asset,
                                                                platform::HttpRequest request,
                                                                const AttachmentStep& step) {
  platform::WipedText authorization("Bearer " + source.token.str());
  // A token that cannot stand in a header is refused here, before anything is sent or logged.
  if (auto checked = platform::check_header_value(authorization.view()); !checked) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub asset {} request is invalid: {}", asset, checked.error().message)));
  }
  request.headers.push_back({"Authorization", std::move(authorization)});
  request.headers.push_back({"User-Agent", "veltrax"});
  request.limits = attachment_limits(step);
  // Without a client of its own for attachments, the source lends its GraphQL client, with the
  // loopback origin chosen by the same rule as in build_attachment_client.
  const AttachmentClient client =
      source.attachment_client
          ? *source.attachment_client
          : AttachmentClient{source.graphql_client, is_loopback_url(source.endpoint)
                                                        ? std::optional(source.endpoint)
                                                        : std::nullopt};
  request.redirect_policy = attachment_redirect_policy(client.loopback_origin);

  const std::string phrase = asset_step_phrase(step);
  // The upload is the one step that creates something on GitHub, so it alone takes a slot among
  // the source's mutations; the GET steps go out without waiting.
  const bool paced = step.kind == AttachmentStep::Kind::upload;
  const auto pace = [&] {
    if (!paced) return;
    const api::Duration pause =
        source.pacer.reserve_mutation_slot(*source.clock, source.pacing.min_mutation_interval);
    if (pause != api::Duration{}) api::sleep_for(*source.clock, pause, kWaitingOutPacing);
  };
  RetryState state{{}, 0, source.pacing.retry_backoff};
  pace();
  // The same request is sent again on each turn, so `request` is passed without being moved from.
  while (true) {
    auto response = client.http.send(request);
    // Noted before the response is looked at, because a request that failed on the way may still
    // have reached GitHub and has to count for the spacing of the next one.
    if (paced) source.pacer.note_mutation_sent(*source.clock, source.pacing.min_mutation_interval);
    if (!response) {
      // An attempt that got no answer is still logged, as one REST request.
      record_request(*source.request_log, {RequestCall::rest, 1, RequestBasis::counted});
      return std::unexpected(SourceError::unavailable(fmt::format(
          "GitHub asset {} {} request failed: {}", asset, phrase, response.error().message)));
    }
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
      if (auto value = response->header(name)) return std::string(*value);
      return std::nullopt;
    };
    const RateLimitHeaders limits{header("retry-after"), header("x-ratelimit-remaining"),
                                  header("x-ratelimit-reset")};
    const std::optional<std::uint64_t> hint = retry_hint(limits, source.wall_clock());
    // The body may be image bytes, so it is turned into valid text before the classifier reads it.
    const auto limiter = classify_rate_limit(response->status, remaining_is_zero(limits),
                                             platform::lossy_utf8(response->body));
    // A rate-limited attempt is logged with amount 0, so it adds to the number of attempts but not
    // to the REST sum. Other answers count as 1, including errors such as 404.
    record_request(*source.request_log,
                   limiter ? RequestRecord{RequestCall::rest, 0, RequestBasis::refused}
                           : RequestRecord{RequestCall::rest, 1, RequestBasis::counted});
    if (limiter) {
      const auto wait = next_retry_wait(state, hint, source.pacing.retry_budget);
      if (!wait) {
        // Names the longer of the backoff and the server's hint: a backoff of {2, 0} and a hint of
        // 30 give {30, 0}. Without a hint the backoff stands alone.
        const api::Duration refused_wait =
            hint ? std::max(state.backoff, api::Duration{*hint, 0}) : state.backoff;
        return std::unexpected(
            rate_limit_refusal_message(*limiter, hint, fmt::format("asset {} {}", asset, phrase),
                                       state, refused_wait, source.pacing.retry_budget));
      }
      api::sleep_for(*source.clock, *wait, kWaitingOutRefusal);
      // Passes the finished wait to `state`, which the next round's next_retry_wait and any
      // refusal message work from.
      note_retry_waited(state, *wait);
      // A repeated upload is another mutation, so it has to take a new slot after the rate-limit
      // wait.
      pace();
      continue;
    }
    // The body can be moved out because the classifier has already read it and the function ends
    // here.
    if (response->status >= 200 && response->status <= 299) return std::move(response->body);
    // A failure on GitHub's side says nothing about the token: the same
    // request may pass later.
    if (response->status >= 500) {
      return std::unexpected(SourceError::unavailable(fmt::format(
          "GitHub asset {} {} returned HTTP {}, a failure on GitHub's side; try again later", asset,
          phrase, platform::http_status_text(response->status))));
    }
    // A 403 caused by a rate limit was handled above, so one that gets here may be about the
    // token. The hint is added for uploads alone.
    const bool refused_token = response->status == 401 || response->status == 403;
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub asset {} {} returned HTTP {}{}", asset, phrase,
        platform::http_status_text(response->status),
        paced && refused_token ? "; the token type may not be accepted by the upload endpoint"
                               : "")));
  }
}

// Goes over the assets three times: validation, then size, then sending. The first two passes send
// nothing, so a problem they find leaves GitHub untouched. The result covers recorded and new
// assets alike, so it describes the whole write.
std::expected<api::AssetUploads, api::SourceError> upload_issue_asset(
    GitHubProjectsSource& source, const std::optional<api::Repository>& repository,
    const api::AssetWrite& write) {
  for (const api::AssetPayload& payload : write.assets) {
    if (auto valid = api::validate_asset_payload(payload); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  // A write without assets passes on any endpoint and returns an empty result; the emptiness test
  // also guards the front() below.
  if (!write.assets.empty() && !exchanges_attachments(source.endpoint)) {
    return std::unexpected(attachments_not_exchanged(source, write.assets.front().name.text()));
  }
  // The verification reads what it uploaded back whole: an asset too large
  // for it is refused before anything of the write is sent.
  for (const api::AssetPayload& payload : write.assets) {
    // A recorded asset is not sent or read back, so its size does not matter. The match needs both
    // name and sha256, so changed content under an old name counts as new.
    const bool recorded =
        write.recorded_assets &&
        api::recorded_upload_url(*write.recorded_assets, payload.name, payload.sha256) != nullptr;
    // A payload without bytes is let through here and dealt with in the sending loop. A size equal
    // to the limit is still accepted.
    if (recorded || !payload.bytes || payload.bytes->size() <= platform::kMaxHttpBody) continue;
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub asset {} holds {} bytes, more than the {} ({} bytes) this program reads of one "
        "answer, so reading it back could not verify an upload: it was not uploaded, and this "
        "write changed nothing; next: make the file smaller, or leave it out",
        payload.name.text(), payload.bytes->size(),
        platform::byte_size_text(platform::kMaxHttpBody), platform::kMaxHttpBody)));
  }
  api::AssetUploads uploads;
  // What a failure part-way leaves uploaded.
  std::vector<std::string> sent;
  // Reads `sent` at the moment of failure: if the third of three new assets fails, the error is
  // given the first two. When it was the read back that failed, upload_one has already added that
  // asset itself.
  const auto failed = [&](SourceError error) {
    return std::unexpected(api::with_uploads_left(std::move(error), sent));
  };
  for (const api::AssetPayload& payload : write.assets) {
    const std::string& asset = payload.name.text();
    const std::string* recorded =
        write.recorded_assets
            ? api::recorded_upload_url(*write.recorded_assets, payload.name, payload.sha256)
            : nullptr;
    if (recorded != nullptr) {
      // The recorded URL is checked against the present endpoint, although it is not fetched here.
      auto checked = check_attachment_url(source.endpoint, asset, *recorded);
      if (!checked) return failed(std::move(checked.error()));
      // The old entry is carried into the result but not into `sent`, because this call uploaded
      // nothing for it.
      uploads.insert_or_assign(payload.name, api::AssetUpload{payload.sha256, *recorded});
      continue;
    }
    // Missing bytes are acceptable only when a recorded upload matches, and that case has already
    // been handled.
    if (!payload.bytes) {
      return failed(SourceError::refused(
          fmt::format("asset {} has neither bytes nor a matching destination sha256", asset)));
    }
    // A repository is required only once something must really be uploaded, so a write whose
    // assets are all recorded passes without one.
    if (!repository) {
      return failed(SourceError::refused(fmt::format(
          "asset {} belongs to no issue repository; a draft cannot hold user attachments", asset)));
    }
    auto owner_name = parse_repository_name(*repository);
    if (!owner_name) return failed(std::move(owner_name.error()));
    auto url = upload_one(source, *owner_name, payload);
    if (!url) return failed(std::move(url.error()));
    uploads.insert_or_assign(payload.name, api::AssetUpload{payload.sha256, std::move(*url)});
    sent.push_back(asset);
  }
  return uploads;
}

std::vector<api::Asset> assets_from_uploads(const api::AssetUploads& uploads) {
  std::vector<api::Asset> assets;
  for (const auto& [name, upload] : uploads) {
    // The content type is worked out from the asset's name, not asked from GitHub.
    assets.push_back({name, upload.sha256, api::asset_content_type(name), std::nullopt});
  }
  return assets;
}

// Answers from the metadata alone and sends no request, so it also works on endpoints that do not
// exchange attachments.
std::expected<std::vector<api::Asset>, api::SourceError> list_attachments(const Resolved* record,
                                                                          AssetItemKind kind) {
  if (record == nullptr || !is_asked_kind(*record, kind)) return std::vector<api::Asset>{};
  auto uploads = recorded_uploads(*record);
  if (!uploads) return std::unexpected(std::move(uploads.error()));
  return assets_from_uploads(*uploads);
}

// An empty optional means there is no such attachment: no record, a record of the other kind, or
// no entry under that name. Errors are kept for unreadable metadata, an endpoint or URL that is
// not accepted, and a failed request.
std::expected<std::optional<std::string>, api::SourceError> read_attachment(
    GitHubProjectsSource& source, const Resolved* record, AssetItemKind kind,
    const api::AssetName& asset) {
  if (record == nullptr || !is_asked_kind(*record, kind)) return std::nullopt;
  auto uploads = recorded_uploads(*record);
  if (!uploads) return std::unexpected(std::move(uploads.error()));
  const auto entry = uploads->find(asset);
  if (entry == uploads->end()) return std::nullopt;
  // Tested after the lookup, so asking for an unrecorded asset gives no value instead of a refusal
  // about the endpoint.
  if (!exchanges_attachments(source.endpoint)) {
    return std::unexpected(attachments_not_exchanged(source, asset.text()));
  }
  // The URL comes out of stored metadata, so it is checked again before the token is sent to it.
  auto url = check_attachment_url(source.endpoint, asset.text(), entry->second.url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto body = send_asset_request(source, asset.text(),
                                 platform::HttpRequest(platform::HttpMethod::get, std::move(*url)),
                                 {AttachmentStep::Kind::read, {}});
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(*body);
}

}  // namespace veltrax::github
