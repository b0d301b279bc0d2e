/*
 * Runs a task source out of a child program: a configuration block becomes a launch, the launch
 * becomes a connection, and requests travel over that connection. A prepared source holds its
 * launch until something first needs the child, and start() then trades it for either a connection
 * or a remembered failure. The building and spawning functions start the child at once, so a
 * failure to start reaches their caller. Requests that write are told apart from reads, because a
 * write that fails after it may have reached the child has an unknown outcome and its error must
 * say how to check.
 */
#include "veltrax-core/subprocess/source.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"

namespace veltrax::core::subprocess {

namespace js = platform::json_schema;

namespace {

constexpr std::string_view kSubprocessKind = "subprocess";

// A longer deadline is taken as this one, which no run reaches and the
// monotonic clock can still add to its time.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000;

// A missing member, a member that is not a string and a value that is not an object all give an
// empty string, so callers test only for emptiness.
std::string text_member(const nlohmann::json& value, std::string_view name) {
  const auto found = value.find(name);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The command that shows what a write of `method` with `params` changed:
// the item it names, the comments of the task, or, for a create, the list
// of the kind.
std::string where_a_write_shows(std::string_view source, std::string_view method,
                                const nlohmann::json& params) {
  // The id is joined to its source before quoting, so the pair stays one shell word: source `work`
  // and id `7` make the argument `work:7`.
  const auto shown = [&](std::string_view verb, const std::string& id) {
    return fmt::format("with `veltrax {} {}`", verb,
                       platform::shell_word(fmt::format("{}:{}", source, id)));
  };
  // The kind is named anywhere in the method: `write_project`, and
  // `set_project_metadata` too.
  const std::string_view kind = method.find("project") != std::string_view::npos    ? "project"
                                : method.find("document") != std::string_view::npos ? "document"
                                                                                    : "task";
  // Tested before the kind is used, since comment methods name no project or document and would
  // otherwise fall to "task" and look for an `id`. They carry the task they belong to in `task`.
  if (method.find("comment") != std::string_view::npos) {
    return shown("task comment list", text_member(params, "task"));
  }
  // The `write_` methods keep their item in `write.target`, unlike the others, which have a
  // top-level `id`. For source `work`, `write_project` with target `7` leads to `project show` on
  // `work:7`; with no target there is no id to show yet, so it leads to `project list --source
  // work`.
  if (method.starts_with("write_")) {
    const auto write = params.find("write");
    const std::string target =
        write != params.end() && write->is_object() ? text_member(*write, "target") : "";
    if (target.empty()) {
      return fmt::format("with `veltrax {} list --source {}`", kind, platform::shell_word(source));
    }
    return shown(fmt::format("{} show", kind), target);
  }
  return shown(fmt::format("{} show", kind), text_member(params, "id"));
}

}  // namespace

// Matches whole names, not prefixes. A new method that changes anything has to be added here, or
// send_request handles it as a read: wrote_ stays unset and a failure part way carries no warning
// that the write may have been applied.
bool is_write_method(std::string_view method) {
  static constexpr std::string_view kWrites[] = {
      "write_task",           "write_project",         "write_document",      "set_task_status",
      "set_task_priority",    "set_task_content",      "set_delivered_by",    "set_task_metadata",
      "set_project_metadata", "set_document_metadata", "update_task",         "delete_task",
      "delete_project",       "delete_document",       "add_comment",         "edit_comment",
      "delete_comment",       "write_comment_copy",    "write_comment_copies"};
  return std::ranges::find(kWrites, method) != std::end(kWrites);
}

// Trimming serves only the test for blankness; the text is kept just as it was given, surrounding
// spaces included.
bool read_json(api::JsonReader& in, Program& out) {
  if (!api::read_json(in, out.text)) return false;
  // Refused here rather than at the start, so that the message names the
  // member to fill in instead of a program with an empty name.
  if (platform::trim_white_space(out.text).empty()) {
    return in.fail("`command` must name the program that serves this source");
  }
  return true;
}

// The member names, and which of them may be left out, have to agree with
// subprocess_config_schema, which describes the same record to users.
bool read_json(api::JsonReader& in, SubprocessConfig& out) {
  return api::RecordReader(in, "SubprocessConfig")
      .closed()
      .required("command", out.command)
      .defaulted("args", out.args)
      .defaulted("secrets", out.secrets)
      .defaulted("settings", out.settings)
      .defaulted("deadline_ms", out.deadline_ms, api::read_nonzero_u64)
      .read();
}

// Keeps only the message of a read error; prepare_subprocess_source adds the name of the source to
// it.
std::expected<SubprocessConfig, std::string> read_subprocess_config(nlohmann::json value) {
  auto config = api::read_value<SubprocessConfig>(std::move(value));
  if (!config) return std::unexpected(std::move(config.error().message));
  return *std::move(config);
}

// The schema itself says only that this is text. The rule against blank names is in the
// description here and is enforced by read_json for Program.
js::TypeDef program_schema() {
  return {"Program", [] {
            return js::newtype(
                js::text(),
                "The program that serves a source: a name that is not blank.\n\nA type of its own "
                "rather than a string checked on the way past, because the check has to hold "
                "wherever a program name comes from: a blank command is not a source that fails "
                "later but a source that was never configured, and the difference is a message "
                "naming the member to fill in rather than a failure to start a program with an "
                "empty path.");
          }};
}

// The defaults given here are published but not passed to the reader, so a changed default has to
// be changed for both.
js::TypeDef subprocess_config_schema() {
  return {"SubprocessConfig", [] {
            return js::record(
                       "How to run a plugin that speaks `docs/plugin-protocol.md`.\n\n`settings` "
                       "is what keeps this one plugin kind general: it is handed to the child as "
                       "its `config` block verbatim, so what any particular plugin program needs "
                       "is that child's business rather than a member of this schema. For the same "
                       "reason the credentials a child may see are named here, in `secrets`, "
                       "rather than inherited: the protocol document's §3.1 forbids a plugin to "
                       "read credentials from its own environment, and forwarding the engine's "
                       "whole environment would hand every plugin every secret on the host.")
                .closed()
                .required("command", js::ref(program_schema()), "The program to run.")
                .defaulted("args", js::array(js::text()), "Arguments to run it with.",
                           js::json::array())
                .defaulted("secrets", js::array(js::ref(credential_name_schema())),
                           "The environment variables whose resolved values the handshake "
                           "forwards.",
                           js::json::array())
                .defaulted("settings", js::any(),
                           "This source's own settings, handed to the child verbatim.",
                           js::json(nullptr))
                .defaulted("deadline_ms", js::positive_u64(),
                           "Defaults to 30 seconds and cannot be zero.", js::json(30'000));
          }};
}

// The name is copied in the initializer, before the body moves the launch away, because it is
// still needed after start() has dropped the launch.
SubprocessSource::SubprocessSource(PluginLaunch launch) : source_name_(launch.source_name) {
  launch_.emplace(std::move(launch));
}

// Takes a connection that is already running. With started_ true from the outset, start() returns
// at once and never looks for the launch, which is absent here.
SubprocessSource::SubprocessSource(std::unique_ptr<PluginConnection> connection,
                                   std::string source_name)
    : started_(true), connection_(std::move(connection)), source_name_(std::move(source_name)) {}

SubprocessSource::~SubprocessSource() = default;

// Safe to call repeatedly and from several threads: the child is launched at most once. The
// acquire load pairs with the release store at the end, so a thread that sees started_ true also
// sees connection_ set.
api::SourceResult<void> SubprocessSource::start() {
  if (started_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(start_mutex_);
  // Checked again under the lock, since another thread may have finished starting while this one
  // waited.
  if (connection_) return {};
  // No launch and no connection means an earlier attempt failed. There is no second attempt; each
  // later call gets a copy of that first error.
  if (!launch_) return std::unexpected(*start_failure_);
  auto connection = PluginConnection::start(*launch_);
  // The credentials it holds are needed no more.
  launch_.reset();
  if (!connection) {
    // Copied before the next statement moves the error out, so that later calls still have it to
    // return.
    start_failure_ = connection.error();
    return std::unexpected(std::move(connection.error()));
  }
  connection_ = std::move(*connection);
  started_.store(true, std::memory_order_release);
  return {};
}

// May start the child, and so may kind(), capabilities() and writes(), which read through it. A
// failure to start is not reported here; it shows up from start() or send_request.
const KeptHandshake& SubprocessSource::handshake() {
  // A plug-in that could not start declared nothing, and has the kind word
  // of its configuration.
  static const KeptHandshake kUnstarted = [] {
    KeptHandshake unstarted;
    unstarted.kind = std::string(kSubprocessKind);
    return unstarted;
  }();
  return start() ? connection_->handshake() : kUnstarted;
}

// started_ is read first so that asking this question does not launch a child. A source that has
// not started answers false.
bool SubprocessSource::holds_writes_until_end() {
  return started_.load(std::memory_order_acquire) && handshake().ends_commands;
}

api::SourceResult<nlohmann::json> SubprocessSource::send_request(std::string_view method,
                                                                 nlohmann::json params) {
  if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
  const bool writes = is_write_method(method);
  asked_ = true;
  if (!writes) return connection_->send_request(method, std::move(params));
  // Set before sending, so a write that fails still counts as one.
  wrote_ = true;
  // Worked out now because the send below moves params away.
  const std::string where = where_write_shows(method, params);
  bool reached = false;
  auto result = connection_->send_request(method, std::move(params), &reached);
  // If the request never reached the plugin, the error passes through unchanged, as nothing can
  // have been applied.
  if (!result && reached) {
    return std::unexpected(write_outcome_unknown(std::move(result.error()), where));
  }
  return result;
}

std::string SubprocessSource::where_write_shows(std::string_view method,
                                                const nlohmann::json& params) const {
  return where_a_write_shows(source_name_, method, params);
}

api::SourceError SubprocessSource::write_outcome_unknown(api::SourceError failure,
                                                         std::string_view where) {
  failure.message =
      failure.message.value_or(std::string()) +
      fmt::format(
          "; the request may have reached the plugin, so whether it applied it is unknown; "
          "next: see {} whether it did before running the command again",
          where);
  return failure;
}

std::string SubprocessSource::kind() {
  return handshake().kind;
}

api::Capabilities SubprocessSource::capabilities() {
  return handshake().capabilities;
}

api::WriteSupport SubprocessSource::writes() {
  return handshake().writes;
}

// Leaves the caller's launch intact, so it can be used again.
api::SourceResult<std::unique_ptr<SubprocessSource>> spawn_plugin_program(
    const PluginLaunch& launch) {
  auto connection = PluginConnection::start(launch);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<SubprocessSource>(std::move(*connection), launch.source_name);
}

api::SourceResult<std::unique_ptr<SubprocessSource>> prepare_subprocess_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials,
    const std::optional<config::DocumentDir>& document_dir) {
  auto settings = read_subprocess_config(config);
  if (!settings) return std::unexpected(api::config_block_error(source_name, settings.error()));

  PluginLaunch launch;
  // Every credential is resolved before anything is started.
  for (const auto& name : settings->secrets) {
    auto value = credentials(name);
    if (!value) {
      return std::unexpected(api::SourceError::auth(
          fmt::format("source {}: nothing defines {}, which this source's `secrets` names; export "
                      "it, or add it to the credentials file",
                      source_name, name)));
    }
    // A name listed twice simply stores its value again.
    launch.secrets.insert_or_assign(name, Secret::take(*value));
  }
  launch.command = std::move(settings->command.text);
  launch.args = std::move(settings->args);
  launch.source_name = std::string(source_name);
  launch.settings = std::move(settings->settings);
  // The limit is applied to the unsigned count before conversion, so a huge setting cannot turn
  // negative. 30,000 stays 30 seconds, while 5,000,000,000,000 becomes 1,000,000,000,000 ms, about
  // 31.7 years.
  launch.handshake_deadline =
      std::chrono::milliseconds(std::min(settings->deadline_ms, kLongestDeadlineMs));
  launch.request_deadline = launch.handshake_deadline;
  if (document_dir) launch.document_dir = document_dir->path;

  return std::make_unique<SubprocessSource>(std::move(launch));
}

api::SourceResult<std::unique_ptr<SubprocessSource>> build_subprocess_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials,
    const std::optional<config::DocumentDir>& document_dir) {
  auto source = prepare_subprocess_source(source_name, config, credentials, document_dir);
  if (!source) return source;
  if (auto started = (*source)->start(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return source;
}

namespace {

// Holds no state, so one instance can build many sources. Its build starts the child before
// returning, and rewraps the result because the interface speaks of the base TaskSource.
class SubprocessPlugin final : public api::Plugin {
 public:
  std::string kind() const override { return std::string(kSubprocessKind); }
  nlohmann::json config_schema() const override {
    return js::root_schema(subprocess_config_schema());
  }
  // No folder is known here; the configuration builds its sources with one.
  // The clock is never used: deadlines run on the monotonic clock.
  api::SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& credentials) const override {
    auto source = build_subprocess_source(source_name, config, credentials, std::nullopt);
    if (!source) return std::unexpected(std::move(source.error()));
    return std::unique_ptr<api::TaskSource>(std::move(*source));
  }
};

}  // namespace

std::shared_ptr<const api::Plugin> subprocess_plugin() {
  return std::make_shared<const SubprocessPlugin>();
}

}  // namespace veltrax::core::subprocess
