// The records of the plug-in protocol's requests: the envelope the engine
// sends a plug-in program, one per line, and the parameters of its
// `initialize` handshake. How ids are counted, lines framed and a handshake
// answered is the protocol's; these are the records and their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

struct Request {
  // The request id: decimal text.
  std::string id;
  std::string method;
  // The method's parameter record, as a value tree.
  nlohmann::json params;

  friend bool operator==(const Request&, const Request&) = default;
};

// `id`, `method`, `params`; the parameters print in ascending name order,
// whatever order they were set in.
void write_json(platform::JsonWriter& w, const Request& request);
// Object or three-element array form; all three members required, `params`
// may be any value, `null` too.
bool read_json(JsonReader& in, Request& out);

// One protocol line (a line end left on it is white space), or the refusal
// text with its position.
std::expected<Request, std::string> read_request(std::string_view line);

// The protocol version both sides speak.
inline constexpr std::uint32_t kProtocolVersion = 2;

// Who sends a handshake.
struct EngineIdentity {
  std::string name;
  std::string version;

  friend bool operator==(const EngineIdentity&, const EngineIdentity&) = default;
};

// The parameters of the `initialize` request.
struct InitializeParams {
  std::uint32_t protocol_version = kProtocolVersion;
  EngineIdentity engine;
  // The configured source's name, checked by the host when it builds.
  std::string source_name;
  // The source's settings, verbatim; null when the configuration gives none.
  nlohmann::json config;
  // Credential name to value, for the credentials the source names. Never
  // shown or logged.
  std::map<std::string, std::string> secrets;
  // The status words the plug-in may use.
  std::optional<std::vector<std::string>> statuses;
  // The absolute folder of the document that set the settings.
  std::optional<std::string> document_dir;

  friend bool operator==(const InitializeParams&, const InitializeParams&) = default;
};

// Object or two-element array form; both members required.
bool read_json(JsonReader& in, EngineIdentity& out);
void write_json(platform::JsonWriter& w, const EngineIdentity& identity);
// Object or seven-element array form. `secrets` is required and maps names
// to strings only; `document_dir` must be an absolute path.
bool read_json(JsonReader& in, InitializeParams& out);
// Members in order; `statuses` and `document_dir` left out when absent.
void write_json(platform::JsonWriter& w, const InitializeParams& params);

}  // namespace veltrax::api
