// A source served by an external plug-in program (kind `subprocess`): its
// settings, the factory of the kind, and the source itself.
//
// The configuration builds each such source with `prepare_subprocess_source`,
// handing it the folder of the document that set its settings: the settings
// are read and the credentials resolved then, and the program is started and
// handshaken when a command first needs it, so that a command that uses
// other sources never waits for it. The factory's own builds know no folder
// and start the program at once, so a source they build is one whose program
// answered. The source answers its kind, capabilities and write support from the
// handshake (change tokens, their caveat and the cache hooks keep the
// contract's answers); every other operation the protocol carries is a
// request to the program, checked before it is sent against what the
// handshake declared and read back no further than its declared shape.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/subprocess/connection.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::subprocess {

// The program that serves a source: a name that is not blank, kept as
// written.
struct Program {
  std::string text;

  friend bool operator==(const Program&, const Program&) = default;
};

struct SubprocessConfig {
  Program command;
  std::vector<std::string> args;
  // The credentials whose values the handshake forwards, by name.
  std::vector<std::string> secrets;
  // Handed to the program verbatim.
  nlohmann::json settings;
  // The deadline of the handshake and of every request; never 0.
  std::uint64_t deadline_ms = 30'000;

  friend bool operator==(const SubprocessConfig&, const SubprocessConfig&) = default;
};

// A blank text is refused, naming the `command` member.
bool read_json(api::JsonReader& in, Program& out);
// Object form, or an array of one to five members in order; members of
// other names are refused.
bool read_json(api::JsonReader& in, SubprocessConfig& out);

// The settings from a parsed value, or the reader's refusal text.
std::expected<SubprocessConfig, std::string> read_subprocess_config(nlohmann::json value);

// The published schemas: `SubprocessConfig` is the kind's `config` schema.
platform::json_schema::TypeDef program_schema();
platform::json_schema::TypeDef subprocess_config_schema();

// Whether `method` changes what the plug-in holds. `end_command` is not
// counted: its failure has advice of its own.
bool is_write_method(std::string_view method);

class SubprocessSource final : public api::TaskSource {
 public:
  // A source whose program `launch` starts on first use.
  explicit SubprocessSource(PluginLaunch launch);
  // A source over a handshaken connection. `source_name`: the configured
  // source, as messages suggest reading it.
  explicit SubprocessSource(std::unique_ptr<PluginConnection> connection,
                            std::string source_name = {});
  // Releases the connection, if the program was started: it is killed and
  // reaped.
  ~SubprocessSource() override;

  // Starts the program and handshakes it, once, under a lock; every
  // operation that needs the program calls it first. A failure is kept and
  // answered again: every request then fails with it, and the handshake's
  // answers are those of a plug-in that declared nothing (the engine never
  // gets that far: it reports such a source as one that could not be
  // built). A source never started has no command to end.
  api::SourceResult<void> start() override;

  // The one way operations reach the program. A write that failed once the
  // plug-in may have acted on it says that what became of it is unknown and
  // where to look, since running it again could apply it twice.
  api::SourceResult<nlohmann::json> send_request(std::string_view method, nlohmann::json params);
  // Where a user sees what a write of `method` with `params` changed: the
  // command that shows it ("with `veltrax task show plug:T-1`").
  std::string where_write_shows(std::string_view method, const nlohmann::json& params) const;
  // `failure` of a write that may have landed all the same, saying so and
  // where to look (`where`, as above) before running it again.
  static api::SourceError write_outcome_unknown(api::SourceError failure, std::string_view where);
  // What the handshake answered; starts the program first.
  const KeptHandshake& handshake();

  std::string kind() override;
  api::Capabilities capabilities() override;
  api::WriteSupport writes() override;

  api::SourceResult<api::Health> health() override;
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId& id) override;
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override;
  api::SourceResult<std::optional<api::Project>> get_project(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                            const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override;
  api::SourceResult<api::NativeId> write_task(const api::TaskWrite& write) override;
  api::SourceResult<api::NativeId> write_project(const api::ProjectWrite& write) override;
  api::SourceResult<std::optional<api::Status>> set_task_status(
      const api::NativeId& id, api::StatusCategory category) override;
  api::SourceResult<std::optional<api::Priority>> set_task_priority(
      const api::NativeId& id, api::Priority priority) override;
  api::SourceResult<std::optional<api::NativeId>> set_task_content(
      const api::NativeId& id, const std::string& content) override;
  api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
      const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) override;
  api::SourceResult<std::optional<api::Task>> set_task_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
      const api::NativeId& id, const api::TaskUpdate& update) override;
  api::SourceResult<std::optional<api::Project>> set_project_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<std::optional<api::Document>> set_document_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override;
  api::SourceResult<void> delete_task(const api::NativeId& id) override;
  bool deletes_items() override;
  api::SourceResult<void> delete_project(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Document>> get_document(const api::NativeId& id) override;
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override;
  api::SourceResult<api::NativeId> write_document(const api::DocumentWrite& write) override;
  api::SourceResult<void> delete_document(const api::NativeId& id) override;
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override;
  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override;
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override;
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override;
  api::SourceResult<std::optional<api::Comment>> write_comment_copy(
      const api::NativeId& task, const std::optional<api::NativeId>& existing,
      const api::CommentCopy& copy) override;
  // One `write_comment_copies` request to a plug-in that declares
  // `comment_batches`; else one request a step.
  api::CommentCopiesDone write_comment_copies(
      const api::NativeId& task, const std::vector<api::CommentCopyStep>& steps) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> task_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> document_answers(
      const api::NativeId& id) override;
  api::SourceResult<std::optional<api::TemplateAnswers>> project_answers(
      const api::NativeId& id) override;
  api::SourceResult<api::NativeId> write_templated_task(
      const api::TaskWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::NativeId> write_templated_document(
      const api::DocumentWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<api::NativeId> write_templated_project(
      const api::ProjectWrite& write, const api::TemplateAnswers& answers) override;
  api::SourceResult<bool> regenerate_task_in_place(const api::NativeId& id,
                                                   const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_document_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<bool> regenerate_project_in_place(
      const api::NativeId& id, const api::Regeneration& regeneration) override;
  api::SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  api::SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const api::NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override;
  api::SourceResult<std::optional<api::Metering>> metering() override;
  api::SourceResult<void> end_command() override;
  bool holds_writes_until_end() override;

 private:
  // The body the plug-in stores for `comment`, as it stores it; none when it
  // holds no such task or comment.
  api::SourceResult<std::optional<std::string>> stored_comment_body(const api::NativeId& task,
                                                                    const api::NativeId& comment);
  // The read-modify-write road of `update_task`, for a plug-in that does not
  // apply updates itself.
  api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task_by_write(
      const api::NativeId& id, const api::TaskUpdate& update);
  // Every depends-on edge of a task, page by page.
  api::SourceResult<std::vector<api::DependencyEdge>> collect_dependencies(const api::NativeId& id);

  std::mutex start_mutex_;
  // What starts the program, until it is started or could not be.
  std::optional<PluginLaunch> launch_;
  std::optional<api::SourceError> start_failure_;
  // Set, once the connection is in place, with release order.
  std::atomic<bool> started_{false};
  std::unique_ptr<PluginConnection> connection_;
  std::string source_name_;
  // Whether the command under way has sent the plug-in a write, and whether
  // it has sent it anything, since the command's end was last told.
  std::atomic<bool> wrote_{false};
  std::atomic<bool> asked_{false};
  bool ended_once_ = false;
};

// Starts the program and handshakes it: the ready source, or why not.
api::SourceResult<std::unique_ptr<SubprocessSource>> spawn_plugin_program(
    const PluginLaunch& launch);

// Reads the settings and resolves every credential `secrets` names: the
// source, whose program starts on first use, or why it cannot be built
// (`document_dir`: the folder of the document that set the settings, when
// one did).
api::SourceResult<std::unique_ptr<SubprocessSource>> prepare_subprocess_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials,
    const std::optional<config::DocumentDir>& document_dir);

// The same, then starts the program and handshakes it at once.
api::SourceResult<std::unique_ptr<SubprocessSource>> build_subprocess_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials,
    const std::optional<config::DocumentDir>& document_dir);

// The factory of the kind `subprocess`.
std::shared_ptr<const api::Plugin> subprocess_plugin();

}  // namespace veltrax::core::subprocess
