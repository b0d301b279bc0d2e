// Asset uploads, and the writes that carry assets or regenerate an item in
// place from its template.
#include "veltrax-linear/assets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/errors.hpp"
#include "veltrax-linear/item_writes.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/task_writes.hpp"
#include "veltrax-linear/transport.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// The metadata key regeneration stores its provenance under. regenerated_parts replaces the value
// at this key, so with a changed string an item already written would keep its old entry beside
// the new one.
constexpr std::string_view kLinearTemplateKey = "veltrax.template";

// A URL on a loopback host is used only on the endpoint's own loopback
// origin: a grant cannot point the key at another local service.
SourceResult<void> check_configured_loopback(const platform::Url& url,
                                             const platform::Url& endpoint,
                                             const api::AssetName& asset, std::string_view detail) {
  if (url.host().empty() || !url.is_loopback_ip_literal()) return {};
  if (endpoint.is_loopback_ip_literal() && platform::same_origin(url, endpoint)) return {};
  return std::unexpected(asset_step_failure(asset, AssetUploadStep::mutation, detail));
}

// One upload call: its client, and the waits it has slept so far.
struct LinearUploadCall {
  // Held by reference, so the source has to outlive the call. upload_linear_asset builds one on
  // its stack and drops it before returning.
  const LinearSource& source;
  const LinearTransport transport;
  platform::HttpClient client;
  // One running total for grants, puts and read backs of every asset in the write, because a
  // single call object serves the whole loop. Resetting it per asset would turn the bound on the
  // write into a bound on each asset.
  api::Duration waited{};

  // Wall-clock time, needed to turn a retry header into a length of time. The transport may supply
  // its own clock; sleeping goes through the source's clock instead.
  std::chrono::system_clock::time_point utc_now() const {
    return transport.utc_now ? transport.utc_now() : std::chrono::system_clock::now();
  }

  SourceResult<void> wait(const api::AssetName& asset, AssetUploadStep step,
                          std::string_view limiter, std::optional<api::Duration> wait) {
    return linear_rate_limit_wait(*source.clock(), waited, asset, step, limiter, wait);
  }

  // The wait a 429 answer's headers ask for.
  std::optional<api::Duration> header_wait(const platform::HttpResponse& response) const {
    // No usable header gives nullopt, which linear_rate_limit_wait turns into its one second
    // default.
    auto wait = retry_after_from_headers(response.headers, utc_now());
    if (!wait) return std::nullopt;
    return api::Duration::from_chrono(*wait);
  }

  // Asks Linear where to put the asset, repeating the mutation while the answer is a rate limit
  // and the wait budget lasts. The bytes pointer is dereferenced for the size, so callers must
  // have ruled out null first, as upload_linear_asset does.
  SourceResult<UploadFile> grant(const api::AssetPayload& asset) {
    const nlohmann::json variables{{"contentType", api::word(asset.content_type)},
                                   {"filename", api::display_asset_name(asset.name)},
                                   {"size", asset.bytes->size()}};
    // Checked ahead of the mutation, so a source that fails it asks for no grant.
    if (auto team = require_configured_team(source); !team) {
      return std::unexpected(std::move(team.error()));
    }
    for (;;) {
      GraphqlOutcome outcome = linear_graphql(transport, asset_upload_mutation, variables);
      if (auto* failure = std::get_if<SourceError>(&outcome)) {
        // A rate limit is the one failure worth repeating; any other ends the grant at once,
        // reported under the mutation step.
        if (failure->kind != api::SourceErrorKind::rate_limited) {
          return std::unexpected(
              asset_step_failure(asset.name, AssetUploadStep::mutation, failure->display()));
        }
        const std::optional<api::Duration> asked =
            failure->retry_after_seconds
                ? std::optional(api::Duration{*failure->retry_after_seconds, 0})
                : std::nullopt;
        // On success the wait has already been slept and counted, so the loop goes straight to the
        // next attempt. An error here means the budget would be exceeded, and it ends the upload.
        auto waited_out = wait(asset.name, AssetUploadStep::mutation,
                               failure->message.value_or("Linear rate limiter"), asked);
        if (!waited_out) return std::unexpected(std::move(waited_out.error()));
        continue;
      }
      if (auto* error = std::get_if<GqlError>(&outcome)) {
        const SourceError refusal = refusal_from_graphql_error(std::move(*error));
        // The error came inside a GraphQL answer rather than as a failed request, hence the HTTP
        // 200 prefix. It is not retried.
        return std::unexpected(asset_step_failure(asset.name, AssetUploadStep::mutation,
                                                  "HTTP 200: " + refusal.display()));
      }
      // Both failure alternatives have returned or continued by now, so the outcome holds the JSON
      // data that std::get asks for.
      return granted_upload(source.endpoint(), asset.name, std::get<nlohmann::json>(outcome));
    }
  }

  // Sends `request` until it is answered other than 429.
  SourceResult<platform::HttpResponse> send(const api::AssetName& asset, AssetUploadStep step,
                                            const platform::HttpRequest& request,
                                            std::string_view failure_prefix) {
    for (;;) {
      auto response = client.send(request);
      // A request that got no answer is not repeated, unlike a 429. The prefix goes on this
      // message alone: it is empty for the put and the asset URL for the read back.
      if (!response) {
        return std::unexpected(asset_step_failure(
            asset, step, std::string(failure_prefix) + response.error().message));
      }
      // Other error statuses come back as a normal response, so a 403 or 500 is a success of this
      // method. Callers must check for the 2xx range themselves.
      if (response->status != 429) return std::move(*response);
      auto waited_out = wait(asset, step, "HTTP " + platform::http_status_text(response->status),
                             header_wait(*response));
      if (!waited_out) return std::unexpected(std::move(waited_out.error()));
    }
  }

  // Takes one asset through grant, put and read back, and returns the URL it is served from. A
  // failure before the put is accepted leaves nothing of this asset to report; a later one names
  // it as left uploaded.
  SourceResult<std::string> upload(const api::AssetPayload& asset) {
    auto granted = grant(asset);
    if (!granted) return std::unexpected(std::move(granted.error()));

    platform::HttpRequest put(platform::HttpMethod::put, granted->upload_url);
    put.headers.push_back({"Content-Type", api::word(asset.content_type)});
    put.headers.push_back({"Cache-Control", "public, max-age=31536000"});
    // The grant's headers go out as given, after the two fixed ones. The API key is not added to
    // this request; it is set on the read back below.
    for (const UploadHeader& header : granted->headers) {
      put.headers.push_back({header.key, std::string_view(header.value)});
    }
    put.body = *asset.bytes;
    // An image on a slow link takes longer than a GraphQL answer; a server
    // trickling a byte a second never trips the stall limit, so this ends it.
    put.limits.whole = source.upload_time_limit();
    auto stored = send(asset.name, AssetUploadStep::put, put, "");
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A 403 here, for instance, ends the upload without naming the asset as left behind, since the
    // put was not accepted.
    if (stored->status < 200 || stored->status > 299) {
      return std::unexpected(asset_step_failure(
          asset.name, AssetUploadStep::put, "HTTP " + platform::http_status_text(stored->status)));
    }

    // Refers into the grant, which lives until this method returns; the return at the end copies
    // the string out.
    const std::string& served = granted->asset_url.text();
    platform::HttpRequest get(platform::HttpMethod::get, granted->asset_url);
    // This request carries the API key to the asset URL, which is why granted_upload checks that
    // URL as well as the upload URL.
    get.headers.push_back({"Authorization", source.api_key()});
    // The stored file stands, whatever its read back answers.
    const std::vector<std::string> stood{asset.name.text()};
    auto read = send(asset.name, AssetUploadStep::verifying_read, get, served + ": ");
    if (!read) return std::unexpected(api::with_uploads_left(std::move(read.error()), stood));
    if (read->status < 200 || read->status > 299) {
      return std::unexpected(api::with_uploads_left(
          asset_step_failure(
              asset.name, AssetUploadStep::verifying_read,
              fmt::format("{}: HTTP {}", served, platform::http_status_text(read->status))),
          stood));
    }
    return served;
  }
};

}  // namespace

// Sleeps for the asked wait, or one second if none was asked, and adds it to `waited`. A wait that
// does not fit in what is left of the bound is refused at once, without sleeping part of it.
SourceResult<void> linear_rate_limit_wait(api::Clock& clock, api::Duration& waited,
                                          const api::AssetName& asset, AssetUploadStep step,
                                          std::string_view limiter,
                                          std::optional<api::Duration> wait) {
  const api::Duration shortest{0, 1'000'000};
  api::Duration sleep = wait.value_or(api::Duration{1, 0});
  // A zero wait is raised to this floor so that every retry uses up some of the budget. Without
  // it, a limiter that keeps asking for zero would keep the callers' retry loops running without
  // end.
  if (sleep <= shortest) sleep = shortest;
  const auto bound = kLinearUploadWaitBound.total_nanoseconds();
  const auto spent = waited.total_nanoseconds();
  // Clamped at zero, so a total that has reached the bound leaves no room instead of a negative or
  // wrapped difference.
  const auto room = spent >= bound ? 0 : bound - spent;
  // A wait that fills the room exactly is allowed. With a 60 second bound and 50 spent, a wait of
  // 10 is slept and brings the total to 60; the next one, however short, is refused.
  if (sleep.total_nanoseconds() > room) {
    return std::unexpected(asset_step_failure(
        asset, step,
        fmt::format("RATELIMITED: Linear limiter returned {} and exceeds the 60 second total wait "
                    "bound",
                    limiter)));
  }
  const auto total = spent + sleep.total_nanoseconds();
  // The cast loses nothing: the check above keeps the total within the bound, and 60 seconds is
  // 60,000,000,000 nanoseconds, far below the 64-bit limit.
  waited = api::Duration::from_nanoseconds(static_cast<std::uint64_t>(total));
  clock.sleep_for(sleep);
  return {};
}

// Turns the mutation's data into a grant in a fixed order: success flag, then shape, then both
// URLs. Nothing is sent here, so a grant refused at any of these points causes no put.
SourceResult<UploadFile> granted_upload(const platform::Url& endpoint, const api::AssetName& asset,
                                        const nlohmann::json& data) {
  const nlohmann::json* payload = nullptr;
  if (data.is_object()) {
    if (auto found = data.find("fileUpload"); found != data.end()) payload = &*found;
  }
  // The object test must come first, because value() throws on other JSON types. Comparing with
  // JSON true means that a missing flag, a null, the number 1 or the string "true" all count as
  // failure.
  const bool succeeded = payload && payload->is_object() &&
                         payload->value("success", nlohmann::json()) == nlohmann::json(true);
  // The whole answer goes into the message. The replace handler matters because dump() throws on
  // invalid UTF-8 by default.
  if (!succeeded) {
    return std::unexpected(asset_step_failure(
        asset, AssetUploadStep::mutation,
        "HTTP 200: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  const auto file = payload->find("uploadFile");
  // A missing uploadFile is passed on as JSON null, so that absent and malformed files end in the
  // same error path.
  auto grant = read_upload_file(file == payload->end() ? nlohmann::json() : *file);
  if (!grant) {
    return std::unexpected(asset_step_failure(asset, AssetUploadStep::mutation,
                                              "HTTP 200: malformed upload: " + grant.error()));
  }
  if (auto checked = check_configured_loopback(
          grant->upload_url, endpoint, asset,
          fmt::format("untrusted upload destination {} is outside the configured loopback",
                      grant->upload_url.text()));
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_configured_loopback(
          grant->asset_url, endpoint, asset,
          fmt::format("untrusted asset URL {} is outside the configured loopback",
                      grant->asset_url.text()));
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*grant);
}

// Returns an upload entry for each asset, reusing the recorded URL where one matches and uploading
// the rest in order. The first failure stops the loop, and its error carries the names of the
// assets uploaded before it.
SourceResult<api::AssetUploads> upload_linear_asset(const LinearSource& source,
                                                    const api::AssetWrite& write) {
  api::AssetUploads uploads;
  // Returns before a client is created, so a write without assets cannot fail on client setup. It
  // also makes front() below valid.
  if (write.assets.empty()) return uploads;
  auto client = platform::HttpClient::create();
  if (!client) {
    return std::unexpected(asset_step_failure(write.assets.front().name, AssetUploadStep::mutation,
                                              "client setup: " + client.error().message));
  }
  // The verifying read reads what it uploaded back whole: an asset too large
  // for it is refused before anything of the write is sent.
  for (const api::AssetPayload& asset : write.assets) {
    // Looked up by name and hash together, so new bytes under an old name do not count as
    // recorded. Recorded assets skip the size limit because they are not sent again, and null
    // bytes are left for the second loop to judge.
    const bool recorded =
        write.recorded_assets &&
        api::recorded_upload_url(*write.recorded_assets, asset.name, asset.sha256) != nullptr;
    if (!recorded && asset.bytes && asset.bytes->size() > platform::kMaxHttpBody) {
      return std::unexpected(asset_too_large_failure(asset.name, asset.bytes->size()));
    }
  }
  LinearUploadCall call{source, source.transport(), std::move(*client)};
  // What a failure part-way leaves uploaded.
  std::vector<std::string> sent;
  // Captures the list by reference, so each error reports the names present when it happens, not
  // when the lambda was made.
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(api::with_uploads_left(std::move(error), sent));
  };
  for (const api::AssetPayload& asset : write.assets) {
    if (auto valid = api::validate_asset_payload(asset); !valid) {
      return failed(std::move(valid.error()));
    }
    const std::string* recorded =
        write.recorded_assets
            ? api::recorded_upload_url(*write.recorded_assets, asset.name, asset.sha256)
            : nullptr;
    // Nothing is sent for a recorded asset, so it joins the result but not `sent`. Its URL still
    // has to parse and meet the same loopback rule as a fresh grant.
    if (recorded) {
      auto url = platform::Url::parse(*recorded);
      if (!url)
        return failed(asset_step_failure(asset.name, AssetUploadStep::mutation, url.error()));
      if (auto checked =
              check_configured_loopback(*url, source.endpoint(), asset.name,
                                        "recorded asset URL is outside the configured loopback");
          !checked) {
        return failed(std::move(checked.error()));
      }
      uploads.insert_or_assign(asset.name, api::AssetUpload{asset.sha256, *recorded});
      continue;
    }
    // Null bytes are acceptable for a recorded asset, which has already continued. From here on
    // the bytes are dereferenced.
    if (!asset.bytes) {
      return failed(asset_step_failure(asset.name, AssetUploadStep::mutation,
                                       "missing bytes for a new asset"));
    }
    auto served = call.upload(asset);
    if (!served) return failed(std::move(served.error()));
    uploads.insert_or_assign(asset.name, api::AssetUpload{asset.sha256, std::move(*served)});
    sent.push_back(asset.name.text());
  }
  return uploads;
}

namespace {

// An item's id as read and the raw description or content its slot sits in.
struct LinearHeldText {
  // Later writes address the item by this id, not by the one the caller passed in.
  api::NativeId id;
  std::optional<std::string> text;
};

// Has three outcomes: an error if the read failed, an empty optional if there is no such item, and
// the held text otherwise. Tasks keep their slot in the description, projects and documents in the
// content.
SourceResult<std::optional<LinearHeldText>> read_held_text(const LinearSource& source,
                                                           api::RenderedItemKind kind,
                                                           const api::NativeId& id) {
  if (kind == api::RenderedItemKind::task) {
    auto read = read_issue_by_id(source, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    return LinearHeldText{(*read)->task.id, std::move((*read)->description)};
  }
  if (kind == api::RenderedItemKind::project) {
    auto read = read_project_by_id(source, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    return LinearHeldText{(*read)->project.id, std::move((*read)->content)};
  }
  // Any kind other than task or project is read as a document. write_held_text maps kinds the same
  // way, and the two must stay in step or text would be written to a different kind of item than
  // it came from.
  auto read = read_document_by_id(source, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return LinearHeldText{(*read)->document.id, std::move((*read)->content)};
}

SourceResult<void> write_held_text(const LinearSource& source, api::RenderedItemKind kind,
                                   const api::NativeId& id,
                                   const std::optional<std::string>& text) {
  if (kind == api::RenderedItemKind::task) return write_issue_description(source, id, text);
  return write_item_content(
      source,
      kind == api::RenderedItemKind::project ? ContentItemKind::project : ContentItemKind::document,
      id, text);
}

// The held text split at its slot, with the provenance recorded.
SourceResult<SplitDescription> regenerated_parts(const LinearHeldText& held,
                                                 const api::Regeneration& regeneration) {
  auto split = split_metadata_slot(held.text);
  if (!split) return std::unexpected(std::move(split.error()));
  // Just this key is set, so the other metadata in the slot survives regeneration, while the old
  // content is replaced whole. A slot that cannot be split fails above, before anything is
  // written.
  split->metadata.insert_or_assign(std::string(kLinearTemplateKey), regeneration.provenance);
  split->content = regeneration.content;
  return std::move(*split);
}

// False means there is no such item; true means it now holds the regenerated text, whether or not
// a write was needed.
SourceResult<bool> regenerate_linear_item(const LinearSource& source, api::RenderedItemKind kind,
                                          const api::NativeId& id,
                                          const api::Regeneration& regeneration) {
  // Declared at function scope so that whatever locks read_held leaves here last until the write
  // is answered. In a narrower scope they would be released between the read and the write.
  std::vector<api::ItemLock> locks;
  auto held = source.read_held(
      id, locks, [&] { return read_held_text(source, kind, id); },
      [](const LinearHeldText& text) { return text.id; });
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return false;
  auto parts = regenerated_parts(**held, regeneration);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const std::optional<std::string> text =
      compose_linear_description(parts->content, parts->metadata);
  // Text identical to what was read needs no write, so repeating a regeneration that composes the
  // same text leaves the item untouched.
  if (text == (*held)->text) return true;
  if (auto written = write_held_text(source, kind, (*held)->id, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

// Reads and splits the item before uploading, so a missing item or a slot that cannot be split
// costs no upload. An empty optional means there was no item.
SourceResult<std::optional<api::AssetsWritten>> regenerate_linear_item_with_assets(
    const LinearSource& source, api::RenderedItemKind kind, const api::NativeId& id,
    const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  std::vector<api::ItemLock> locks;
  auto held = source.read_held(
      id, locks, [&] { return read_held_text(source, kind, id); },
      [](const LinearHeldText& text) { return text.id; });
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto parts = regenerated_parts(**held, regeneration);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto uploads = upload_linear_asset(source, assets);
  if (!uploads) return std::unexpected(std::move(uploads.error()));
  const std::vector<std::string> sent = api::assets_to_upload(assets);
  // Must run before the text is composed, because the upload record has to be in the metadata that
  // goes into the slot. The content it returns is used both for the text and for the answer.
  std::string content = api::write_asset_record(regeneration.content, parts->metadata, *uploads);
  const std::optional<std::string> text = compose_linear_description(content, parts->metadata);
  // By now the images are stored, so a failed write has to name them. The earlier error paths need
  // no such step, since upload_linear_asset adds the names itself.
  if (auto written = write_held_text(source, kind, (*held)->id, text); !written) {
    return std::unexpected(api::with_uploads_left(std::move(written.error()), sent));
  }
  return api::AssetsWritten{(*held)->id, std::move(content), sent};
}

// The item's content and metadata with the uploads recorded; content stays
// absent when there is none.
template <class Item>
SourceResult<Item> with_uploads(const LinearSource& source, Item item,
                                const api::AssetWrite& assets) {
  // Uploading comes first and can end the whole operation, so the item is not written with a
  // record of images that failed to upload.
  auto uploads = upload_linear_asset(source, assets);
  if (!uploads) return std::unexpected(std::move(uploads.error()));
  // Absent content is passed as an empty string so that the uploads are still recorded in the
  // metadata. The returned content is then kept only if the item had some, so an absent field does
  // not turn into an empty one.
  std::string content = api::write_asset_record(item.content.value_or(""), item.metadata, *uploads);
  if (item.content) item.content = std::move(content);
  return item;
}

// The answer of an asset-carrying write whose uploads went before it: the
// images it uploaded are named whether the write landed or not.
SourceResult<api::AssetsWritten> written_with_uploads(SourceResult<api::NativeId> id,
                                                      std::optional<std::string> content,
                                                      const api::AssetWrite& assets) {
  std::vector<std::string> sent = api::assets_to_upload(assets);
  if (!id) return std::unexpected(api::with_uploads_left(std::move(id.error()), sent));
  return api::AssetsWritten{std::move(*id), std::move(content), std::move(sent)};
}

}  // namespace

SourceResult<bool> LinearSource::regenerate_task_in_place(const api::NativeId& id,
                                                          const api::Regeneration& regeneration) {
  return regenerate_linear_item(*this, api::RenderedItemKind::task, id, regeneration);
}

SourceResult<bool> LinearSource::regenerate_document_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate_linear_item(*this, api::RenderedItemKind::document, id, regeneration);
}

SourceResult<bool> LinearSource::regenerate_project_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return regenerate_linear_item(*this, api::RenderedItemKind::project, id, regeneration);
}

// Uploads, then writes the task with the record in it, then builds the answer. The template
// answers are accepted but not used.
SourceResult<api::AssetsWritten> LinearSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>&) {
  auto task = with_uploads(*this, write.item, assets);
  if (!task) return std::unexpected(std::move(task.error()));
  // The task is copied into the write, not moved, because its content is still needed for the
  // answer on the next line.
  auto id = write_task({*task, write.target, write.depends_on});
  return written_with_uploads(std::move(id), std::move(task->content), assets);
}

SourceResult<api::AssetsWritten> LinearSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>&) {
  auto document = with_uploads(*this, write.item, assets);
  if (!document) return std::unexpected(std::move(document.error()));
  // Copied for the same reason as in the task version: the content is moved into the answer
  // afterwards.
  auto id = write_document({*document, write.target, write.depends_on});
  return written_with_uploads(std::move(id), std::move(document->content), assets);
}

SourceResult<std::optional<api::AssetsWritten>> LinearSource::regenerate_task_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return regenerate_linear_item_with_assets(*this, api::RenderedItemKind::task, id, regeneration,
                                            assets);
}

SourceResult<std::optional<api::AssetsWritten>> LinearSource::regenerate_document_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return regenerate_linear_item_with_assets(*this, api::RenderedItemKind::document, id,
                                            regeneration, assets);
}

}  // namespace veltrax::linear
