/*
 * Checks image asset names, content types and digests, and swaps the `./name` destinations of
 * Markdown images for upload URLs and back. Names pass through `validate_asset_name`, which the
 * later type lookup relies on. Both directions of the swap go through `scan_images`, which hands
 * over byte ranges in ascending order, so the rewriters can copy the text between them untouched.
 * The upload record kept in the metadata ties a name to a digest and a URL: `assets_to_upload`
 * uses it to skip what is already uploaded, and `write_asset_record` updates it together with the
 * content.
 */
#include "veltrax-plugin-api/asset.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/json_write.hpp"
#include "platform/markdown.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/asset_json.hpp"

namespace veltrax::api {
namespace {

// The template provenance record; only its `body_digest` is touched here.
constexpr std::string_view TEMPLATE_METADATA_KEY = "veltrax.template";

// Covers C0, DEL and C1; the type is unsigned, so the first range needs no lower bound.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Gives the first rule the name breaks, or nothing when it is acceptable. The reasons are views of
// string literals, so they stay valid after `text` is gone, and each is worded to follow the
// quoted name in the caller's message.
std::optional<std::string_view> name_refusal_reason(std::string_view text) {
  if (text.empty()) return "is empty";
  if (text.find_first_of("/\\") != std::string_view::npos) return "has a directory in it";
  // Two dots are refused anywhere, not just as a path step: `a..png` fails here.
  if (text.find("..") != std::string_view::npos) return "contains `..`";
  for (const platform::CodePoint& step : platform::Utf8CodePoints(text)) {
    if (platform::is_white_space(step.value) || is_control(step.value))
      return "contains whitespace or a control character";
  }
  // `destination_end` stops at the first `)`, so a name holding one would be cut short when the
  // content is scanned.
  if (text.find_first_of("()<>") != std::string_view::npos) {
    return "contains a parenthesis or an angle bracket";
  }
  if (!content_type_of_name(text)) {
    return "does not end in an accepted image extension after a non-empty stem";
  }
  return std::nullopt;
}

// Counts the unbroken run of backslashes just before `offset`. An odd count escapes the character:
// `\![` is escaped, while in `\\![` the two backslashes pair up and the image stands.
bool is_escaped(std::string_view text, std::size_t offset) {
  std::size_t backslashes = 0;
  while (offset > backslashes && text[offset - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

bool in_code(const std::vector<platform::TextRange>& ranges, std::size_t offset) {
  return std::ranges::any_of(ranges,
                             [offset](const platform::TextRange& r) { return r.contains(offset); });
}

std::size_t skip_spaces_and_tabs(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// Whether the image whose destination ends at `i` is closed: a `)`, or a
// title after a space or tab and then a `)`.
bool image_closes(std::string_view text, std::size_t i) {
  const std::size_t after_gap = skip_spaces_and_tabs(text, i);
  if (after_gap >= text.size()) return false;
  const char opener = text[after_gap];
  if (opener == ')') return true;
  if (opener != '"' && opener != '\'' && opener != '(') return false;
  // A title must be set off from the destination by at least one space or tab, and its opener
  // cannot be the last character.
  if (after_gap == i || after_gap + 1 >= text.size()) return false;
  const char closer = opener == '(' ? ')' : opener;
  for (std::size_t j = after_gap + 1; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '\\') {
      // A backslash escapes the next character but cannot carry the title
      // over a line feed.
      ++j;
      if (j < text.size() && text[j] == '\n') return false;
      continue;
    }
    // The title has to close on its own line, and a parenthesised title cannot hold an unescaped
    // `(`.
    if (c == '\n' || (opener == '(' && c == '(')) return false;
    if (c == closer) {
      // After the title only spaces and tabs may come before the `)`.
      const std::size_t end = skip_spaces_and_tabs(text, j + 1);
      return end < text.size() && text[end] == ')';
    }
  }
  return false;
}

// The end of a link destination starting at `start`: the first white space
// or `)`, or the end of the text.
std::size_t destination_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    if (text[i] == ')') return i;
    // Steps by whole code points so that white space of several bytes is recognised too.
    // Parentheses are not balanced: the first `)` ends the destination even after an inner `(`.
    const platform::CodePoint step = platform::code_point_at(text, i);
    if (platform::is_white_space(step.value)) return i;
    i = step.end();
  }
  return i;
}

}  // namespace

// `text` is moved into the name only once it has passed, so the refusal can still quote it.
std::expected<AssetName, std::string> validate_asset_name(std::string text) {
  if (auto reason = name_refusal_reason(text)) {
    return std::unexpected(fmt::format(
        "the asset name {} {}; an asset is a bare file name ending in .png, .jpg, .jpeg, .gif or "
        ".webp",
        platform::quoted_form(text), *reason));
  }
  return AssetName(std::move(text));
}

const std::string& display_asset_name(const AssetName& name) {
  return name.text();
}

// Goes by the last dot, ignoring ASCII case: `a.b.PNG` is a png. A name without a dot, or whose
// last dot is its first character, such as `.png`, has no type.
std::optional<AssetContentType> content_type_of_name(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = text.substr(dot + 1);
  if (platform::equals_ignoring_ascii_case(extension, "png")) return AssetContentType::png;
  if (platform::equals_ignoring_ascii_case(extension, "jpg") ||
      platform::equals_ignoring_ascii_case(extension, "jpeg")) {
    return AssetContentType::jpeg;
  }
  if (platform::equals_ignoring_ascii_case(extension, "gif")) return AssetContentType::gif;
  if (platform::equals_ignoring_ascii_case(extension, "webp")) return AssetContentType::webp;
  return std::nullopt;
}

// The throw marks a broken invariant, not bad input: `validate_asset_name` refuses a name without
// an accepted extension.
AssetContentType asset_content_type(const AssetName& name) {
  if (auto type = content_type_of_name(name.text())) return *type;
  throw std::logic_error("an `AssetName` ends in an accepted extension");
}

// Uppercase hex is refused, which lets digests be compared elsewhere as plain strings.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The digest and the type are taken before `bytes` and `name` are moved into the payload; reading
// them afterwards would see moved-from strings.
AssetPayload new_asset_payload(AssetName name, std::string bytes) {
  std::string digest = sha256_hex(bytes);
  const AssetContentType type = asset_content_type(name);
  return AssetPayload{std::move(name), std::move(digest), type, std::move(bytes)};
}

std::expected<void, SourceError> validate_asset_payload(const AssetPayload& payload) {
  const AssetContentType given = asset_content_type(payload.name);
  if (payload.content_type != given) {
    return std::unexpected(SourceError::refused(fmt::format(
        "the asset {} is sent as {}, which is not the content type its name gives it, {}",
        payload.name.text(), word(payload.content_type), word(given))));
  }
  if (!is_sha256_hex(payload.sha256)) {
    return std::unexpected(SourceError::refused(
        fmt::format("the asset {} carries the sha256 {}, which is not a lowercase hex SHA-256",
                    payload.name.text(), platform::quoted_form(payload.sha256))));
  }
  // Bytes are optional. Without them only the form of the digest has been checked, not that it
  // matches anything.
  if (payload.bytes && sha256_hex(*payload.bytes) != payload.sha256) {
    return std::unexpected(SourceError::refused(
        fmt::format("the asset {}'s bytes do not hash to the sha256 {} it carries; next: send the "
                    "bytes that digest names",
                    payload.name.text(), payload.sha256)));
  }
  return {};
}

SourceError refuse_image_assets(std::string_view plugin_kind) {
  return SourceError::refused(fmt::format("the {} plugin cannot store image assets", plugin_kind));
}

// Null when the name has no record or its record has another digest, so changed bytes under an old
// name count as not uploaded. The pointer leads into `uploads` and must not outlive that entry.
const std::string* recorded_upload_url(const AssetUploads& uploads, const AssetName& name,
                                       std::string_view sha256) {
  const auto found = uploads.find(name);
  if (found == uploads.end() || found->second.sha256 != sha256) return nullptr;
  return &found->second.url;
}

// Keeps the order of `write.assets`; with no record given, all of its names are returned.
std::vector<std::string> assets_to_upload(const AssetWrite& write) {
  std::vector<std::string> names;
  for (const AssetPayload& asset : write.assets) {
    const bool recorded = write.recorded_assets &&
                          recorded_upload_url(*write.recorded_assets, asset.name, asset.sha256);
    if (!recorded) names.push_back(asset.name.text());
  }
  return names;
}

// Puts `uploaded` ahead of the names the error already carries, keeping both.
SourceError with_uploads_left(SourceError error, const std::vector<std::string>& uploaded) {
  error.uploaded.insert(error.uploaded.begin(), uploaded.begin(), uploaded.end());
  return error;
}

namespace {

// The byte range of one inline image's link destination.
struct ImageDestination {
  // Half-open: in `![a](./b.png)` the destination runs from 5 to 12, the offset of the `)`.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every closed inline image of the content outside code, in the order they
// stand, handed to `take`, which answers whether the scan goes on after the
// destination (true) or from just after the image's `![`.
template <class Take>
void scan_images(std::string_view content, Take take) {
  if (content.find("![") == std::string_view::npos) return;
  const std::vector<platform::TextRange> code = platform::markdown_code_ranges(content);
  std::size_t search = 0;
  while (true) {
    const std::size_t bang = content.find("![", search);
    if (bang == std::string_view::npos) break;
    // Moved on before the checks, so each `continue` below makes progress.
    search = bang + 2;
    if (is_escaped(content, bang) || in_code(code, bang)) continue;
    const std::size_t bracket = content.find(']', bang + 2);
    // With no `]` in the rest of the text, no later image can close either, so the scan ends.
    if (bracket == std::string_view::npos) break;
    if (content.substr(bang + 2, bracket - bang - 2).find('\n') != std::string_view::npos) continue;
    if (bracket + 1 >= content.size() || content[bracket + 1] != '(') continue;
    const std::size_t begin = bracket + 2;
    if (begin >= content.size()) continue;
    const std::size_t end = destination_end(content, begin);
    if (end >= content.size()) continue;
    const bool closed = image_closes(content, end);
    // A code span may open inside the alt text and cover the destination, which the check at `![`
    // cannot see.
    if (in_code(code, begin)) continue;
    if (!closed) continue;
    // In `![x ![a](./b.png)` both `![` reach the same `]` and destination. Skipping to `end` after
    // a take keeps it from being handed over twice, which would put `begin` behind the rewriters'
    // `copied`.
    if (take(ImageDestination{begin, end})) search = end;
  }
}

}  // namespace

std::vector<AssetReference> scan_asset_references(std::string_view content) {
  std::vector<AssetReference> references;
  scan_images(content, [&](const ImageDestination& image) {
    const std::string_view destination = content.substr(image.begin, image.end - image.begin);
    // The range kept includes the `./`. A destination such as `./sub/a.png` fails the name check
    // and is not a reference.
    if (!destination.starts_with("./")) return false;
    auto name = validate_asset_name(std::string(destination.substr(2)));
    if (!name) return false;
    references.push_back(AssetReference{std::move(*name), image.begin, image.end});
    return true;
  });
  return references;
}

std::vector<AssetName> find_asset_references(std::string_view content) {
  std::vector<AssetName> names;
  std::set<std::string_view> seen;
  // `seen` holds views into these names, so they are copied out below rather than moved.
  const std::vector<AssetReference> references = scan_asset_references(content);
  for (const AssetReference& reference : references) {
    if (seen.insert(reference.name.text()).second) names.push_back(reference.name);
  }
  return names;
}

std::string rewrite_asset_references(std::string_view content,
                                     const std::map<AssetName, std::string>& urls) {
  std::string out;
  out.reserve(content.size());
  std::size_t copied = 0;
  for (const AssetReference& reference : scan_asset_references(content)) {
    const auto url = urls.find(reference.name);
    // A name without a URL keeps its `./name`, since `copied` stays put and the text goes out with
    // the next piece.
    if (url == urls.end()) continue;
    out.append(content.substr(copied, reference.begin - copied));
    out.append(url->second);
    copied = reference.end;
  }
  out.append(content.substr(copied));
  return out;
}

// The way back from `rewrite_asset_references`. A destination must equal a key of `names` in full,
// so a URL containing `)` or white space is not found again.
std::string restore_asset_references(std::string_view content,
                                     const std::map<std::string, AssetName>& names) {
  std::string out;
  std::size_t copied = 0;
  scan_images(content, [&](const ImageDestination& image) {
    const auto name = names.find(std::string(content.substr(image.begin, image.end - image.begin)));
    if (name == names.end()) return false;
    out.append(content.substr(copied, image.begin - copied));
    out.append("./");
    out.append(name->second.text());
    copied = image.end;
    return true;
  });
  out.append(content.substr(copied));
  return out;
}

// Empty when the metadata has no record, an error when the record is malformed. One bad entry
// refuses the whole record.
std::expected<std::optional<AssetUploads>, std::string> asset_uploads_from_metadata(
    const Metadata& metadata) {
  const auto stored = metadata.find(ASSETS_METADATA_KEY);
  if (stored == metadata.end()) return std::nullopt;
  auto uploads = read_asset_uploads(stored->second);
  if (!uploads) {
    return std::unexpected(fmt::format(
        "{} holds {}, which is not an object of asset names to {{\"sha256\", \"url\"}}: {}",
        ASSETS_METADATA_KEY, platform::to_compact(stored->second), uploads.error()));
  }
  for (const auto& [name, upload] : *uploads) {
    if (!is_sha256_hex(upload.sha256) || upload.url.empty()) {
      return std::unexpected(fmt::format(
          "{} records {} with sha256 {} and url {}; a record is a lowercase hex SHA-256 and a "
          "non-empty url",
          ASSETS_METADATA_KEY, name.text(), platform::quoted_form(upload.sha256),
          platform::quoted_form(upload.url)));
    }
  }
  return std::move(*uploads);
}

// Metadata without the record, or whose digest is absent or not a string, is left as it is.
void move_template_body_digest(Metadata& metadata, std::string_view before,
                               std::string_view after) {
  if (before == after) return;
  // The template's digest follows the content only when it still matched
  // it: a digest that already differed marks a body edited by hand.
  const auto provenance = metadata.find(TEMPLATE_METADATA_KEY);
  if (provenance != metadata.end() && provenance->second.is_object()) {
    const auto digest = provenance->second.find("body_digest");
    if (digest != provenance->second.end() && digest->is_string() &&
        digest->get_ref<const std::string&>() == "sha256:" + sha256_hex(before)) {
      *digest = "sha256:" + sha256_hex(after);
    }
  }
}

// Changes `metadata` in place and returns the content that belongs with it, so the two must be
// stored together. The digest move needs both the old and the rewritten text, so it follows the
// rewrite.
std::string write_asset_record(std::string_view content, Metadata& metadata,
                               const AssetUploads& uploads) {
  std::map<AssetName, std::string> urls;
  for (const auto& [name, upload] : uploads) urls.emplace(name, upload.url);
  std::string stored = rewrite_asset_references(content, urls);
  move_template_body_digest(metadata, content, stored);
  // With no uploads the key is removed, so a later read finds no record instead of an empty one.
  if (uploads.empty()) {
    if (const auto old = metadata.find(ASSETS_METADATA_KEY); old != metadata.end()) {
      metadata.erase(old);
    }
  } else {
    metadata.insert_or_assign(std::string(ASSETS_METADATA_KEY), write_asset_uploads_value(uploads));
  }
  return stored;
}

}  // namespace veltrax::api
