// Where an item's content came from: the `TemplateProvenance` an item
// rendered from a template keeps under its `veltrax.template` metadata key.
// It names the template and holds three digests: of the template chain, of
// the content as written and of the answers it was rendered with.
// Regeneration reads it back to find the template again and to tell whether
// the answers stored beside the item are still the ones it was rendered with.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/template/failure.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::platform {
class JsonWriter;
}
namespace veltrax::api {
class JsonReader;
}

namespace veltrax::core {

class EngineError;

inline constexpr std::string_view kTemplateMetadataKey = "veltrax.template";

struct TemplateProvenance {
  // The member `template`: the absolute path of a template file, or a loader
  // document's `reference` verbatim.
  std::string template_;
  // The chain digest the content was rendered with.
  std::string digest;
  // Of the content exactly as written.
  std::string body_digest;
  // Of the resolved answers: every declared variable, defaults applied.
  std::string answers_digest;

  friend bool operator==(const TemplateProvenance&, const TemplateProvenance&) = default;
};

// The four members in order, all strings.
void write_json(platform::JsonWriter& w, const TemplateProvenance& provenance);
// Exactly the four members, each a digest text but `template`; object or
// array form.
bool read_json(api::JsonReader& in, TemplateProvenance& out);

// The value kept under `veltrax.template`.
nlohmann::json provenance_json(const TemplateProvenance& provenance);

// None when the metadata holds no `veltrax.template` entry; the record; or,
// for an entry that does not read as one, "its `veltrax.template` entry is
// not a template reference and three digests: " and the reader's text.
std::expected<std::optional<TemplateProvenance>, std::string> read_provenance(
    const api::Metadata& metadata);

// What a rendering from a template file records as `template`: its path made
// absolute against the working directory without touching the file system
// ("." components and repeated separators dropped, ".." kept, symbolic
// links not resolved), any bytes that are not UTF-8 replaced. A path of one
// or of exactly two leading slashes keeps its root. When the working
// directory cannot be read the path is used as given. (A loader document's
// rendering records its `reference` exactly as the document states it.)
std::string template_reference(std::string_view file);
// The same against a given working directory, none standing for one that
// cannot be read.
std::string template_reference(std::string_view file,
                               const std::optional<std::string>& working_directory);

// The record of a rendering, from the template reference, the rendered body,
// the chain digest and the resolved answers; `Malformed` (key `digest`) when
// the chain digest is not a digest text.
std::expected<TemplateProvenance, TemplateError> provenance_of_rendering(
    std::string reference, std::string_view body, std::string_view chain_digest,
    const std::map<std::string, nlohmann::json>& answers);

// "no task with the id {}" (or document, or project) for the qualified id
// `source:native`.
EngineError no_such_item_error(api::RenderedItemKind kind, std::string_view source,
                               const api::NativeId& native);

// `sha256:` and 64 lower-case hex digits, the form of every digest recorded.
platform::json_schema::TypeDef sha256_digest_schema();
platform::json_schema::TypeDef template_provenance_schema();

}  // namespace veltrax::core
