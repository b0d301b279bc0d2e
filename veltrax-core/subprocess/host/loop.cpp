/*
 * Serves one source to an engine over lines of JSON: input bytes are cut into lines, and an object
 * line with a string id gets one answer line. `run_host_loop` drives a `HostLoop`, which takes
 * each line from `HostLineReader`, parses it, has `settle` work out the answer and writes it
 * before reading on. Until `connection_` is filled, `settle` lets only `initialize` through, which
 * builds the source by way of `parse_hosted_settings` and `build_hosted_source`; after that,
 * requests go to `dispatch_request`. A refused handshake leaves `connection_` empty, so the engine
 * may try again unless the refusal was about the protocol version.
 */
#include "veltrax-core/subprocess/host/loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/secrets.hpp"
#include "veltrax-core/subprocess/handshake.hpp"
#include "veltrax-core/subprocess/host/dispatch.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/request.hpp"
#include "veltrax-plugin-api/response.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess::host {

namespace {

using nlohmann::json;

bool read_hosted_kind(api::JsonReader& in, config::PluginKind& out) {
  std::string word;
  if (!read_json(in, word)) return false;
  auto kind = config::find_builtin_kind(word);
  if (!kind) return in.fail(kind.error());
  out = *kind;
  return true;
}

// `text` joined onto `dir` with one slash between them; nothing else of
// either is touched, "." and ".." segments included.
std::string joined_path(std::string_view dir, std::string_view text) {
  // "/srv/docs" and "/srv/docs/" both give "/srv/docs/tasks" for the text "tasks".
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += text;
  return out;
}

// The relative path held at the dotted `setting`, when the walk down to it
// meets only objects and ends on a non-empty relative text; none otherwise.
json* relative_path_setting(json& settings, std::string_view setting) {
  // For "store.path" the first pass takes "store" and moves `start` to 6; the second finds no
  // further dot, takes "path" and leaves the loop.
  json* at = &settings;
  std::size_t start = 0;
  while (true) {
    const auto dot = setting.find('.', start);
    const auto name = setting.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Settings that are null, as when the handshake gave none, stop here and reach the plug-in
    // unchanged.
    if (!at->is_object()) return nullptr;
    const auto member = at->find(name);
    if (member == at->end()) return nullptr;
    // Points into the caller's tree rather than at a copy, so the caller can replace the setting
    // in place.
    at = &*member;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!at->is_string()) return nullptr;
  const auto& text = at->get_ref<const std::string&>();
  if (text.empty() || text.starts_with('/')) return nullptr;
  return at;
}

// An empty text counts as blank. `run` checks the line for valid UTF-8 before it asks, since the
// text is walked by code point here.
bool is_blank_line(std::string_view line) {
  for (const auto& c : platform::Utf8CodePoints(line)) {
    if (!platform::is_white_space(c.value)) return false;
  }
  return true;
}

// Whether JSON text that reads as a value holds an object (rather than an
// array, whose request form carries no id the loop answers).
bool is_object_text(std::string_view text) {
  // These four characters are the only white space JSON allows before a value.
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// One line of input as the loop meets it.
struct InputLine {
  // The default is `end`, so a plain `InputLine{}` reports the end of input.
  enum class What { line, end, over_long } what = What::end;
  std::string text;  // its line end included
};

// Standard input in 8192-byte reads, cut into lines of at most the limit.
class HostLineReader {
 public:
  explicit HostLineReader(HostStreams& streams) : streams_(streams) {}

  // Hands out lines already held before it reads again, so one read that brings three requests
  // serves three calls.
  std::expected<InputLine, std::string> next() {
    while (true) {
      // Starting at `scanned_` means the bytes of a long line are searched once, not again after
      // each read.
      const auto end = pending_.find('\n', scanned_);
      // A line end at index 16777215 closes a line of exactly 16777216 bytes, which is allowed;
      // one index later the line falls through to `over_long`.
      if (end != std::string::npos && end < kHostLineLimit) {
        InputLine line{InputLine::What::line, pending_.substr(0, end + 1)};
        pending_.erase(0, end + 1);
        // What is left after the cut has not been searched by itself yet, so the next scan must
        // begin at its first byte.
        scanned_ = 0;
        return line;
      }
      // With this many bytes held and no line end among them in range, nothing still to come could
      // make the line fit.
      if (pending_.size() >= kHostLineLimit) return InputLine{InputLine::What::over_long, {}};
      scanned_ = pending_.size();
      // Input ending inside a line ends the connection too: an engine ends
      // every line it sends, so a fragment is no request.
      if (ended_) return InputLine{};
      char buffer[8192];
      auto count = streams_.read(buffer);
      if (!count) return std::unexpected(std::move(count).error());
      if (*count == 0) {
        // The next pass finds nothing new to scan and reports the end; the flag also keeps later
        // calls from reading a finished stream.
        ended_ = true;
      } else {
        pending_.append(buffer, *count);
      }
    }
  }

 private:
  HostStreams& streams_;
  std::string pending_;
  // How much of `pending_` is known to hold no line end.
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

class HostLoop {
 public:
  HostLoop(HostStreams& streams, const api::PluginRegistry& plugins,
           std::optional<config::PluginKind> kind)
      : streams_(streams), plugins_(plugins), kind_(kind) {}

  // Returns success for an orderly end and the text of the failure when a stream fails or the
  // input is not UTF-8. A request that cannot be met is neither: it is answered, and the loop goes
  // on.
  std::expected<void, std::string> run() {
    HostLineReader reader(streams_);
    while (true) {
      auto input = reader.next();
      if (!input) return std::unexpected(std::move(input).error());
      if (input->what == InputLine::What::end) return {};
      if (input->what == InputLine::What::over_long) {
        streams_.diagnose(fmt::format(
            "veltrax-source: a request ran past {} bytes without ending its line; closing the "
            "connection\n",
            kHostLineLimit));
        return {};
      }
      const std::string& line = input->text;
      if (!platform::is_valid_utf8(line)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
      }
      if (is_blank_line(line)) continue;
      // A line that reads as a request object needs no second parse for its
      // id; only a refused one is looked at again.
      auto request = api::read_request(line);
      // An array-form request parses but is no object, so it goes to `request_id_of`, which finds
      // no id, and the line is ignored. The id is copied here because `settle` still needs the
      // whole request.
      auto id = request && is_object_text(line) ? std::optional(request->id) : request_id_of(line);
      if (!id) {
        // The line itself is not shown: an `initialize` line carries
        // credentials, and the engine quotes this stream in its messages.
        streams_.diagnose(fmt::format(
            "veltrax-source: ignoring a line with no request id: {} bytes, not shown because a "
            "request line can carry credentials\n",
            line.size()));
        continue;
      }
      api::Response response{.id = std::move(*id), .result = {}, .error = {}};
      auto answer = settle(std::move(request));
      if (answer) {
        response.result = std::move(*answer);
      } else {
        response.error = std::move(answer).error();
      }
      auto written = streams_.write(api::write_response_envelope(response) + "\n");
      if (!written) return std::unexpected(std::move(written).error());
      // Tested only after the write, so that the engine receives the reason before the connection
      // ends.
      if (is_protocol_version_refusal(response)) return {};
    }
  }

 private:
  // Checks the envelope first, then the state of the connection, so a broken envelope gets the
  // same error before and after the handshake.
  api::SourceResult<json> settle(std::expected<api::Request, std::string> request) {
    if (!request) {
      return std::unexpected(api::SourceError::malformed(
          fmt::format("that is not a request envelope: {}", request.error())));
    }
    if (!connection_) {
      if (request->method != "initialize") {
        return std::unexpected(api::SourceError::malformed(
            fmt::format("{} arrived before the handshake", request->method)));
      }
      return handshake(std::move(request->params));
    }
    // The source already built stays in place and goes on serving.
    if (request->method == "initialize") {
      return std::unexpected(
          api::SourceError::malformed("this connection was already initialized"));
    }
    return dispatch_request(*connection_, request->method, std::move(request->params));
  }

  api::SourceResult<json> handshake(json value) {
    auto params = api::read_value<api::InitializeParams>(std::move(value));
    if (!params) {
      return std::unexpected(api::SourceError::config(
          fmt::format("that is not an initialize request: {}", params.error().message)));
    }
    // Compared before the source is built, so a version mismatch is not hidden behind an error
    // about the settings. `is_protocol_version_refusal` knows this answer by its kind and its
    // first words; changing either here would leave the connection open.
    if (params->protocol_version != api::kProtocolVersion) {
      return std::unexpected(api::SourceError::config(
          fmt::format("protocol version {} is not supported by this plugin; it speaks version {}",
                      params->protocol_version, api::kProtocolVersion)));
    }
    // Must be worked out before `params` is moved into the next call.
    const bool queued_listed = api::statuses_include_queued(params->statuses);
    auto source = parse_hosted_settings(*std::move(params), kind_, plugins_);
    if (!source) return std::unexpected(std::move(source).error());
    auto kind = api::check_plugin_kind((*source)->kind());
    if (!kind) {
      return std::unexpected(api::SourceError::malformed(
          fmt::format("the hosted plugin reported an invalid kind: {}", kind.error())));
    }
    InitializeResult result;
    result.protocol_version = api::kProtocolVersion;
    result.kind = std::move(*kind);
    result.capabilities = (*source)->capabilities();
    result.writes = (*source)->writes();
    const auto metering = (*source)->metering();
    // A source that fails to tell its metering is reported as having none; the handshake does not
    // fail for it.
    result.meters = metering && metering->has_value();
    result.statuses = api::all_status_words();
    // Claimed for any hosted source without asking it.
    result.task_updates = result.metadata_updates = result.content_updates =
        result.targeted_updates = result.ends_commands = result.comment_copies =
            result.task_details = result.comment_batches = true;
    result.deletes = (*source)->deletes_items();
    // Reached only when everything before has succeeded, and after the last question to `*source`,
    // which is moved from here.
    connection_.emplace(HostConnection{
        .source = std::move(*source),
        .queued_listed = queued_listed,
    });
    return write_initialize_result(result);
  }

  HostStreams& streams_;
  const api::PluginRegistry& plugins_;
  std::optional<config::PluginKind> kind_;
  // Empty until a handshake succeeds; once filled it is never replaced.
  std::optional<HostConnection> connection_;
};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

bool read_json(api::JsonReader& in, HostedSettings& out) {
  // Clears whatever a reused `out` held, so an omitted `config` reads as null.
  out.config = nullptr;
  return api::RecordReader(in, "HostedSettings")
      .required("kind", out.kind, read_hosted_kind)
      .defaulted("config", out.config)
      .read();
}

std::expected<HostedSettings, std::string> read_hosted_settings(json value) {
  auto read = api::read_value<HostedSettings>(std::move(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return *std::move(read);
}

api::SourceResult<std::unique_ptr<api::TaskSource>> parse_hosted_settings(
    api::InitializeParams params, std::optional<config::PluginKind> kind,
    const api::PluginRegistry& plugins) {
  // Takes the settings out of `params` without copying them; the factory then sees `params` with a
  // null `config`.
  json config = std::exchange(params.config, nullptr);
  if (kind) return build_hosted_source(params, *kind, std::move(config), plugins);
  auto settings = read_hosted_settings(std::move(config));
  if (!settings) {
    return std::unexpected(api::SourceError::config(
        fmt::format("this host serves a plugin of this build, and its settings must name one as "
                    "{{\"kind\": \u2026, \"config\": \u2026}}: {}",
                    settings.error())));
  }
  return build_hosted_source(params, settings->kind, std::move(settings->config), plugins);
}

api::SourceResult<std::unique_ptr<api::TaskSource>> build_hosted_source(
    const api::InitializeParams& params, config::PluginKind kind, json settings,
    const api::PluginRegistry& plugins) {
  auto name = api::SourceName::create(params.source_name);
  if (!name) return std::unexpected(std::move(name).error());
  const auto word = config::plugin_kind_word(kind);
  // A kind can be known by its word and still be absent from the registry passed in.
  const auto* plugin = plugins.find(word);
  if (plugin == nullptr) {
    return std::unexpected(api::SourceError::config(
        fmt::format("no plugin named {} is built into this binary", platform::quoted_form(word))));
  }
  for (const auto& setting : plugin->path_settings()) {
    json* relative = relative_path_setting(settings, setting);
    if (relative == nullptr) continue;
    // Refers to the very text that is replaced below; `joined_path` finishes a new string before
    // the assignment, so the reference is not used once it is stale.
    const auto& text = relative->get_ref<const std::string&>();
    // Measured from the document that set it, never from where this host
    // happens to run.
    if (!params.document_dir) {
      return std::unexpected(api::SourceError::config(fmt::format(
          "the {} setting {} is the relative path {}, and the handshake names no document_dir "
          "to measure it from; next: give {} an absolute path, or send the folder it is "
          "measured from as document_dir",
          word, setting, platform::quoted_form(text), setting)));
    }
    *relative = joined_path(*params.document_dir, text);
  }
  // Shared because the lookup may be copied and may outlive this call: the map lives as long as
  // some copy of the lookup does. Values are revealed only when a credential is asked for.
  auto secrets = std::make_shared<std::map<std::string, Secret, std::less<>>>();
  for (const auto& [credential, value] : params.secrets) secrets->emplace(credential, value);
  const api::CredentialLookup lookup = [secrets](std::string_view credential) {
    auto secret = handshake_credential_lookup(*secrets, credential);
    return secret ? std::optional<std::string>(secret->reveal()) : std::nullopt;
  };
  return plugin->build(name->str(), settings, lookup);
}

// Parses the line again by itself, so it can find the id of a request whose envelope was refused.
// A numeric id, as in {"id":7}, gives none.
std::optional<std::string> request_id_of(std::string_view line) {
  auto value = platform::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto id = value->find("id");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_protocol_version_refusal(const api::Response& response) {
  if (!response.error || response.error->kind != api::SourceErrorKind::config) return false;
  const auto& message = response.error->message;
  return message && message->size() > 16 && message->starts_with("protocol version ");
}

HostStreams standard_host_streams() {
  HostStreams streams;
  streams.read = [](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // A signal that interrupts the read before any byte arrives is no failure, so the read is
    // tried again.
    while (true) {
      const auto count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) {
        return std::unexpected("could not read standard input: " + errno_text(errno));
      }
    }
  };
  // Returns 0 once all the text is out, otherwise the error number, saved before another call can
  // change `errno`.
  const auto write_all = [](int fd, std::string_view text) -> int {
    while (!text.empty()) {
      const auto count = ::write(fd, text.data(), text.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A pipe may take only part of the text: if 60 of 100 bytes go out, the next pass writes the
      // other 40.
      text.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
  };
  streams.write = [write_all](std::string_view text) -> std::expected<void, std::string> {
    if (const int error = write_all(STDOUT_FILENO, text)) {
      return std::unexpected("could not write an answer to standard output: " + errno_text(error));
    }
    return {};
  };
  streams.diagnose = [write_all](std::string_view text) { write_all(STDERR_FILENO, text); };
  return streams;
}

std::expected<void, std::string> run_host_loop(HostStreams& streams,
                                               const api::PluginRegistry& plugins,
                                               std::optional<config::PluginKind> kind) {
  // The loop object lives for this one call, so the hosted source is destroyed before the caller
  // gets the outcome.
  return HostLoop(streams, plugins, kind).run();
}

}  // namespace veltrax::core::subprocess::host
