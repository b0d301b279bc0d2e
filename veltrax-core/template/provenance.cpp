/*
 * Builds, writes and reads the record that ties an item to the template it was rendered from.
 * `provenance_of_rendering` makes the record, `provenance_json` turns it into the metadata value,
 * and `read_provenance` takes it back out, checking the form of each digest on the way. The path
 * helpers work on text alone and make a template's path absolute before it is recorded.
 */
#include "veltrax-core/template/provenance.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::core {

namespace {

// The text is stored before its form is checked, so after a failure `out` may hold something that
// is not a digest.
bool read_digest_text(api::JsonReader& in, std::string& out) {
  if (!api::read_json(in, out)) return false;
  auto digest = parse_digest(out);
  return digest || in.fail(digest.error());
}

std::optional<std::string> working_directory() {
  // The form taking an error code reports a failure here instead of throwing, for example when the
  // directory has been removed.
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return dir.string();
}

// The root a path keeps: one slash, or exactly two.
std::string_view root_of(std::string_view path) {
  // An empty result marks a relative path, and both forms of `template_reference` rely on that.
  // `/a` gives `/`, `//a` gives `//` and `///a` gives `/` again.
  if (!path.starts_with('/')) return {};
  if (path.starts_with("//") && !path.starts_with("///")) return "//";
  return "/";
}

// Appends the path's components to `parts`, dropping empty and "." ones.
void add_components(std::string_view path, std::vector<std::string_view>& parts) {
  // The parts are views into `path`, whose text must outlive them. `a//./b/` yields a and b.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void write_json(platform::JsonWriter& w, const TemplateProvenance& provenance) {
  w.begin_object();
  w.member("template", provenance.template_);
  w.member("digest", provenance.digest);
  w.member("body_digest", provenance.body_digest);
  w.member("answers_digest", provenance.answers_digest);
  w.end_object();
}

bool read_json(api::JsonReader& in, TemplateProvenance& out) {
  return api::RecordReader(in, "TemplateProvenance")
      .required("template", out.template_)
      .required("digest", out.digest, read_digest_text)
      .required("body_digest", out.body_digest, read_digest_text)
      .required("answers_digest", out.answers_digest, read_digest_text)
      .closed()
      .read();
}

nlohmann::json provenance_json(const TemplateProvenance& provenance) {
  return platform::to_value(provenance);
}

std::expected<std::optional<TemplateProvenance>, std::string> read_provenance(
    const api::Metadata& metadata) {
  const auto entry = metadata.find(kTemplateMetadataKey);
  if (entry == metadata.end()) return std::nullopt;
  auto read = api::read_value<TemplateProvenance>(entry->second);
  if (!read) {
    return std::unexpected(
        fmt::format("its `{}` entry is not a template reference and three digests: {}",
                    kTemplateMetadataKey, read.error().message));
  }
  return std::move(*read);
}

std::string template_reference(std::string_view file) {
  // The working directory is asked for only when the path is relative; an absolute path passes
  // none, which the other form then does not look at.
  return template_reference(file, root_of(file).empty() ? working_directory() : std::nullopt);
}

std::string template_reference(std::string_view file,
                               const std::optional<std::string>& working_directory) {
  std::string_view root = root_of(file);
  std::vector<std::string_view> parts;
  if (root.empty()) {
    if (!working_directory) return platform::lossy_utf8(file);
    // A relative path takes over the root and components of the working directory: `t/./x.md`
    // under `/srv/w` becomes `/srv/w/t/x.md`.
    root = root_of(*working_directory);
    add_components(*working_directory, parts);
  }
  add_components(file, parts);
  std::string path(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The root brings its own slash, so a separator is due only from the second component on.
    if (i > 0) path.push_back('/');
    path += parts[i];
  }
  return platform::lossy_utf8(path);
}

std::expected<TemplateProvenance, TemplateError> provenance_of_rendering(
    std::string reference, std::string_view body, std::string_view chain_digest,
    const std::map<std::string, nlohmann::json>& answers) {
  // The chain digest is the only one handed in as text and so the only one to check; the other two
  // are computed below.
  auto digest = parse_digest(chain_digest);
  if (!digest) {
    return std::unexpected(template_error::Malformed{
        .name = std::move(reference), .reason = std::move(digest).error(), .key = "digest"});
  }
  return TemplateProvenance{.template_ = std::move(reference),
                            .digest = std::move(*digest),
                            .body_digest = sha256_digest(body),
                            .answers_digest = answers_digest(answers)};
}

EngineError no_such_item_error(api::RenderedItemKind kind, std::string_view source,
                               const api::NativeId& native) {
  std::string id = fmt::format("{}:{}", source, native);
  switch (kind) {
    case api::RenderedItemKind::document:
      return engine_error::NoSuchDocument{std::move(id)};
    case api::RenderedItemKind::project:
      return engine_error::NoSuchProject{std::move(id)};
    case api::RenderedItemKind::task:
      break;
  }
  return engine_error::NoSuchTask{std::move(id)};
}

}  // namespace veltrax::core
