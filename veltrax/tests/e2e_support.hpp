// Running the built `veltrax` in a folder of its own: a fresh HOME,
// XDG_CONFIG_HOME and XDG_CACHE_HOME per test process, a working folder
// holding the test's `veltrax.yaml`, and the run's exit code, standard
// output and standard error captured whole.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/item_lock.hpp"

namespace veltrax::e2e {

// A value in a run's `env` that leaves the variable out of its environment.
inline const std::string kLeftOut{'\0'};

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The folder the program runs in; `veltrax.yaml` goes here.
  const std::filesystem::path& work() const { return work_; }
  void write_config(const std::string& yaml) const;
  // The user's own configuration, `$XDG_CONFIG_HOME/veltrax/config.yaml`,
  // which may hold what a project document may not (`write_policy`).
  void write_user_config(const std::string& yaml) const;

  // Runs the program with `args` in the working folder. `env` adds to or
  // replaces the sandbox's variables.
  Run run(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) const;

  // As `run`, with `input` on standard input (otherwise it is empty).
  Run run_with_input(const std::vector<std::string>& args, const std::string& input,
                     const std::map<std::string, std::string>& env = {}) const;

  // Starts every command of `commands` at once and waits for them all; the
  // runs in the order of `commands`.
  std::vector<Run> run_together(const std::vector<std::vector<std::string>>& commands,
                                const std::map<std::string, std::string>& env = {}) const;
  // The same, each command with variables of its own.
  struct Together {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Run> run_together(const std::vector<Together>& commands) const;

  // Runs the program under a hard limit of `limit` open files from now on.
  void limit_open_files(int limit) { open_file_limit_ = limit; }

  // The environment a run gets, as "NAME=value" entries, `env` added.
  std::vector<std::string> environment(const std::map<std::string, std::string>& env = {}) const;

  // As `run`, with standard output written to `stdout_file` (such as
  // /dev/full); the run's `out` stays empty.
  Run run_with_stdout(const std::filesystem::path& stdout_file,
                      const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) const;

  // As `run`, with standard output and standard error each on a
  // pseudo-terminal of its own, in raw mode so that bytes arrive as written.
  Run run_on_terminal(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) const;

  // Runs the program in `folder` from now on, rather than the working folder.
  void run_in(std::filesystem::path folder) { run_dir_ = std::move(folder); }

  // The user's configuration folder, `$XDG_CONFIG_HOME/veltrax`.
  std::filesystem::path user_config() const { return root_ / "config" / "veltrax"; }

  // Runs `program`, another program of this build, from now on.
  void use_program(std::string program) { program_ = std::move(program); }

  // The folder XDG_CACHE_HOME names.
  std::filesystem::path cache() const { return root_ / "cache"; }

  // The folder XDG_RUNTIME_DIR names.
  std::filesystem::path runtime() const { return root_ / "runtime"; }

  // The folder HOME names, which is also the home the runs' item locks go
  // under (`QZV_ITEM_LOCK_HOME`).
  std::filesystem::path home() const { return root_ / "home"; }

  // The folder that stands in for /tmp (`QZV_ITEM_LOCK_TMP`).
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // `text` with every occurrence of the working folder's path written
  // "{work}", so expectations do not depend on where the sandbox is.
  std::string scrub(std::string text) const;

 private:
  // The program's arguments and environment, as `execve` takes them.
  struct Command {
    std::vector<std::string> argv_text;
    std::vector<std::string> entries;
    std::vector<char*> argv;
    std::vector<char*> envp;
  };
  void prepare(Command& command, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) const;
  // Starts the program with its standard streams on these files; its pid.
  int start(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
            const std::filesystem::path& err_path, Command& command) const;
  // Runs the program with standard input read from `in_path` and standard
  // output written to `out_path`; the run's `out` stays empty.
  Run spawn(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
            const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) const;

  std::filesystem::path root_;
  std::filesystem::path work_;
  std::filesystem::path run_dir_;
  std::string program_;
  std::optional<int> open_file_limit_;
};

// The run as its golden file holds it: exit code, standard output, standard
// error, the working folder's path written "{work}".
std::string golden_transcript(const Run& run, const Sandbox& sandbox);

// Compares the run with `e2e_golden/<name>.txt` below the source tree; with
// VELTRAX_E2E_UPDATE set, writes the file afresh instead.
void check_golden(const std::string& name, const Run& run, const Sandbox& sandbox);

// What python3-jsonschema finds wrong with `document` against the root
// `root` of the bundle `veltrax schema` prints, one problem a line; empty
// when the document conforms.
std::string bundle_conformance_problems(const std::string& root, const std::string& document);

// Holds the lock of item `id` of a source of `kind` whose endpoint is
// `remote`, in this process, where the sandbox's runs look for it: as a
// writer in another process would.
api::ItemLock hold_item_lock(const Sandbox& sandbox, std::string_view kind, std::string_view remote,
                             std::string_view id);
// The same, for runs whose password database gives the home `home` (a
// folder, or `none`).
api::ItemLock hold_item_lock(const Sandbox& sandbox, std::string_view kind, std::string_view remote,
                             std::string_view id, const std::string& home);

// The JSON object between the last `opening` and the last `closing` of
// `text`: the metadata slot a hosted source keeps in an item's body. An
// empty object when there is none.
nlohmann::json slot_between(std::string_view text, std::string_view opening,
                            std::string_view closing);

// The `action` of each item of a copy's JSON report, in order.
std::vector<std::string> copy_actions(const nlohmann::json& report);

// Eight processes at once, each setting its own key `team.k<n>` of `item`
// (a qualified task id) to the round's number, twenty rounds; after each
// round, every key whose command reported it written holds its value in
// `metadata_now()`.
void check_concurrent_metadata_writers(const Sandbox& sandbox,
                                       const std::map<std::string, std::string>& env,
                                       const std::string& item,
                                       const std::function<nlohmann::json()>& metadata_now);

// One writer of `check_concurrent_metadata_writers`: the item as it names
// it, and the variables it runs with.
struct MetadataWriter {
  std::string item;
  std::map<std::string, std::string> env;
};

// The same, the writers taking turns at `writers`' ways of naming the item
// and environments: every key reported written holds its value whoever
// wrote the others.
void check_concurrent_metadata_writers(const Sandbox& sandbox,
                                       const std::vector<MetadataWriter>& writers,
                                       const std::function<nlohmann::json()>& metadata_now);

// The whole of the file at `path` as bytes ("" when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);
// Writes `text` to `path`, making the folders above it.
void write_file_bytes(const std::filesystem::path& path, const std::string& text);
// Every regular file below `folder` by its path relative to it, with its
// bytes; none when the folder is not there.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder);

}  // namespace veltrax::e2e
