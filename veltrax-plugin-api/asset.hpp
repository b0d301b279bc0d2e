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
enum class AssetContentType { Png, Jpeg, Gif, Webp };

// `image/png`, `image/jpeg`, `image/gif` or `image/webp`.
std::string_view asset_content_type_word(AssetContentType type);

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
  AssetContentType content_type = AssetContentType::Png;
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
  AssetContentType content_type = AssetContentType::Png;
  std::optional<std::string> bytes;

  bool operator==(const AssetPayload&) const = default;
};

// A payload carrying `bytes`, with its sha256 and content type filled in.
AssetPayload new_asset_payload(AssetName name, std::string bytes);

// What a hosted source uploaded for one asset of one record.
struct AssetUpload {
  std::string sha256;
  std::string url;

  bool operator==(const AssetUpload&) const = default;
};

// The value of `veltrax.assets`: uploads by asset name, in name order.
using AssetUploads = std::map<AssetName, AssetUpload>;

// The URL the uploads record for `name` when they record it with exactly
// this sha256; null otherwise. The pointer borrows from `uploads`.
const std::string* recorded_upload_url(const AssetUploads& uploads, const AssetName& name,
                                       std::string_view sha256);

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

}  // namespace veltrax::api
