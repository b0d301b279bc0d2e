// The qualified id: an item's native id together with the configured source
// it lives in, written `<source>:<native>`.
//
// Sources deal only in their own native ids; the engine files every row a
// source returns under the source's configured name, and reads every id a
// user types or a record holds with `GlobalId::from_str`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::core {

struct GlobalId {
  // A configured source name.
  std::string source;
  // The source's own id, unchanged; it may hold colons.
  api::NativeId native;

  // Reads `<source>:<native>`, split at the first colon. Refuses, each as a
  // `config` source error: a text without a colon, a text whose only colon
  // ends it, and a source part that breaks the source-name rule.
  static std::expected<GlobalId, api::SourceError> from_str(std::string_view text);

  // `<source>:<native>`.
  std::string to_string() const;

  friend bool operator==(const GlobalId&, const GlobalId&) = default;
  friend auto operator<=>(const GlobalId&, const GlobalId&) = default;
};

// The JSON string `<source>:<native>`.
void write_json(platform::JsonWriter& w, const GlobalId& id);

// A newtype string: the form is stated, and enforced where an id is read.
platform::json_schema::TypeDef global_id_schema();

}  // namespace veltrax::core
