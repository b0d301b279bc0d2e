// The host loop: one built-in source served to an engine over the plug-in
// protocol, one request line read, settled, answered and flushed at a time.
//
// `veltrax-source` runs it with no kind, and the handshake's `config` names
// the kind to host and its settings as a `HostedSettings`; `veltrax
// plugin-serve <KIND>` runs it with that kind, and the handshake's `config`
// is the source's own settings. Either way the source is built through the
// kind's factory on the system clock, with only the credentials the
// handshake carries and its relative path settings joined onto the
// handshake's `document_dir`, never onto the working directory.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/paths.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::api {
struct InitializeParams;
struct Response;
}  // namespace veltrax::api

namespace veltrax::core::subprocess::host {

// What `veltrax-source` expects as the handshake's `config`.
struct HostedSettings {
  config::PluginKind kind = config::PluginKind::InMemory;
  // The hosted source's own settings; null when not given.
  nlohmann::json config;

  friend bool operator==(const HostedSettings&, const HostedSettings&) = default;
};

// Object form, or an array of the kind and optionally the settings.
bool read_json(api::JsonReader& in, HostedSettings& out);
std::expected<HostedSettings, std::string> read_hosted_settings(nlohmann::json value);

// The hosted source the handshake asks for: of kind `kind` when one is
// given, else of the kind its `config` names.
// (Taken by value: the settings may hold a source's every item, and are
// handed on rather than copied.)
api::SourceResult<std::unique_ptr<api::TaskSource>> parse_hosted_settings(
    api::InitializeParams params, std::optional<config::PluginKind> kind,
    const api::PluginRegistry& plugins);

// A source of `kind` built from `settings` for the handshake `params`.
api::SourceResult<std::unique_ptr<api::TaskSource>> build_hosted_source(
    const api::InitializeParams& params, config::PluginKind kind, nlohmann::json settings,
    const api::PluginRegistry& plugins);

// The string `id` of a line that is one JSON object; none otherwise.
std::optional<std::string> request_id_of(std::string_view line);

// Whether the answer refuses the engine's protocol version (which ends the
// connection once written).
bool is_protocol_version_refusal(const api::Response& response);

// The longest request line, its line end included.
inline constexpr std::size_t kHostLineLimit = 16777216;

// The loop's three streams. Each failure is the text the loop ends with.
struct HostStreams {
  // Up to `buffer.size()` bytes of input; 0 at its end.
  std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)> read;
  // One whole answer line, written and flushed.
  std::function<std::expected<void, std::string>(std::string_view text)> write;
  // Diagnostics (standard error); a failure to write them is not reported.
  std::function<void(std::string_view text)> diagnose;
};

// The process's standard input, output and error.
HostStreams standard_host_streams();

// Serves requests until input ends, a line runs past the limit or a refused
// protocol version was answered (success), or until a read or write fails
// (its text).
std::expected<void, std::string> run_host_loop(HostStreams& streams,
                                               const api::PluginRegistry& plugins,
                                               std::optional<config::PluginKind> kind);

}  // namespace veltrax::core::subprocess::host
