// Image assets: the files an item's Markdown content shows as `./<name>`.
//
// Names and their content types, the payload a write carries, the uploads a
// hosted source records under `veltrax.assets`, the scan that finds image
// references in a content and the rewrite that points them at uploaded URLs.
// Everything here is a plain function of its arguments.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// A bare file name ending in an accepted image extension, held exactly as
// written. Only `validate_asset_name` makes one, so every value obeys the
// name rules.
class AssetName {
 public:
  const std::string& text() const { return text_; }

  bool operator==(const AssetName&) const = default;
  std::strong_ordering operator<=>(const AssetName& other) const {
    return text_.compare(other.text_) <=> 0;
  }

 private:
  friend std::expected<AssetName, std::string> validate_asset_name(std::string text);
  explicit AssetName(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The name holding `text` unchanged, or the refusal text of the name rules.
std::expected<AssetName, std::string> validate_asset_name(std::string text);

// The name's text, unquoted.
const std::string& display_asset_name(const AssetName& name);

// Decided by the name's extension alone; declared in word order.
enum class AssetContentType { png, jpeg, gif, webp };

// `image/png`, `image/jpeg`, `image/gif` or `image/webp`.
std::string_view word(AssetContentType type);

// The content type the extension after the last full stop gives (ASCII case
// ignored), or nothing when there is none or the stem before it is empty.
std::optional<AssetContentType> content_type_of_name(std::string_view text);

AssetContentType asset_content_type(const AssetName& name);

using platform::sha256_hex;

// Whether `text` is exactly 64 characters of `0`-`9` and `a`-`f`.
bool is_sha256_hex(std::string_view text);

// One asset a record holds, as a read reports it.
struct Asset {
  AssetName name;
  std::string sha256;
  AssetContentType content_type = AssetContentType::png;
  // Where its bytes are on this machine; absent for a hosted source.
  std::optional<std::string> path;

  bool operator==(const Asset&) const = default;
};

// One asset a create or an update carries to a destination. `bytes` is
// absent exactly when the destination already records this name with this
// sha256.
struct AssetPayload {
  AssetName name;
  std::string sha256;
  AssetContentType content_type = AssetContentType::png;
  std::optional<std::string> bytes;

  bool operator==(const AssetPayload&) const = default;
};

// A payload carrying `bytes`, with its sha256 and content type filled in.
AssetPayload new_asset_payload(AssetName name, std::string bytes);

// Nothing when the payload's content type is the one its name gives, its
// sha256 is lowercase hex and any bytes it carries hash to it; otherwise the
// `refused` error naming what is wrong.
std::expected<void, SourceError> validate_asset_payload(const AssetPayload& payload);

// The `refused` error of a source kind that stores no image assets.
SourceError refuse_image_assets(std::string_view plugin_kind);

// What a hosted source uploaded for one asset of one record.
struct AssetUpload {
  std::string sha256;
  std::string url;

  bool operator==(const AssetUpload&) const = default;
};

// The value of `veltrax.assets`: uploads by asset name, in name order.
using AssetUploads = std::map<AssetName, AssetUpload>;

// The assets a create or an update of one task or document carries: the
// record's whole asset set once the write lands, and the destination's
// existing `veltrax.assets` record when it has one.
struct AssetWrite {
  std::vector<AssetPayload> assets;
  std::optional<AssetUploads> recorded_assets;

  bool operator==(const AssetWrite&) const = default;
};

// What an asset-carrying write answers: where the record now is and the
// content the destination stored.
struct AssetsWritten {
  NativeId id;
  std::optional<std::string> content;
  // The images the write uploaded to the service, by name, in uploading
  // order: what stays there even when the record is deleted again. Empty for
  // a source that stores its images with the record.
  std::vector<std::string> uploaded = {};

  bool operator==(const AssetsWritten&) const = default;
};

// The URL the uploads record for `name` when they record it with exactly
// this sha256; null otherwise. The pointer borrows from `uploads`.
const std::string* recorded_upload_url(const AssetUploads& uploads, const AssetName& name,
                                       std::string_view sha256);

// The names of the write's assets its recorded uploads do not already hold
// with the same digest, in order: those an uploading source sends.
std::vector<std::string> assets_to_upload(const AssetWrite& write);

// `error` naming `uploaded` (first) among the images its failed write left
// uploaded.
SourceError with_uploads_left(SourceError error, const std::vector<std::string>& uploaded);

// One image reference of a content: the name and the byte range of its link
// destination `./<name>` (from the `.` to just after the name).
struct AssetReference {
  AssetName name;
  std::size_t begin = 0;
  std::size_t end = 0;

  bool operator==(const AssetReference&) const = default;
};

// The inline images whose destination is `./<asset name>`, in the order they
// stand, repeats included. Images inside code are not references.
std::vector<AssetReference> scan_asset_references(std::string_view content);

// The names the content references, each once, in order of first reference.
std::vector<AssetName> find_asset_references(std::string_view content);

// The content with each reference whose name `urls` holds pointed at its URL;
// everything else is copied unchanged.
std::string rewrite_asset_references(std::string_view content,
                                     const std::map<AssetName, std::string>& urls);

// The inverse: the content with each image whose destination is a URL
// `names` holds pointed back at that asset, `./<name>`; everything else is
// copied unchanged.
std::string restore_asset_references(std::string_view content,
                                     const std::map<std::string, AssetName>& names);

// The metadata key of the upload record.
inline constexpr std::string_view ASSETS_METADATA_KEY = "veltrax.assets";

// The uploads recorded under `veltrax.assets`: nothing when the key is
// absent, or a failure text when the record is damaged.
std::expected<std::optional<AssetUploads>, std::string> asset_uploads_from_metadata(
    const Metadata& metadata);

// The content of an item changed from `before` to `after` by pointing its
// images elsewhere: `veltrax.template`'s `body_digest` moves along when it
// matched `before`.
void move_template_body_digest(Metadata& metadata, std::string_view before, std::string_view after);

// Records `uploads` on an item: rewrites the content's references to the
// uploaded URLs, moves `veltrax.template`'s `body_digest` along when it
// matched the old content, and sets `veltrax.assets` (removing it when
// `uploads` is empty). Gives the content as stored.
std::string write_asset_record(std::string_view content, Metadata& metadata,
                               const AssetUploads& uploads);

}  // namespace veltrax::api
