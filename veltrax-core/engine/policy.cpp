/*
 * Asks the user's configured commands about repository visibility and about public writes, and
 * reads their answers strictly. A question becomes compact JSON, is run as a child process on a
 * short-lived thread, and comes back as output plus exit status. The output counts only if it
 * parses, satisfies the pinned schema and repeats no member name; the exit status is then weighed
 * with it. Failures to run travel as error texts, while a finished check that gives no usable
 * answer becomes an unavailable verdict. The compiled schemas are the one piece of shared state,
 * built on first use.
 */
#include "veltrax-core/engine/policy.hpp"

#include <array>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"
#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/process.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core {

namespace {

namespace schema = platform::json_schema;

// 1 << 20 is 1,048,576 bytes, the 1 MiB named in the too_much_output text below, so the two must
// change together.
constexpr std::size_t kMaxPolicyOutput = std::size_t{1} << 20;
constexpr std::string_view kNoCheckCommand = "no write_policy.check_command is configured";

// "60 seconds", "1 second", "1.5 seconds".
std::string seconds_text(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  if (ms == 1000) return "1 second";
  // Whole seconds stay in integers, so 60000 gives "60 seconds"; 1500 falls through and is divided
  // as a double to give "1.5 seconds".
  if (ms % 1000 == 0) return fmt::format("{} seconds", ms / 1000);
  return fmt::format("{} seconds", platform::format_double(static_cast<double>(ms) / 1000));
}

// Needs a non-empty command, because the program name is read with front(); run_policy_command
// checks that before starting the thread.
std::expected<PolicyCommandOutput, std::string> run_on_this_thread(
    const config::PolicyCommand& command, const std::string& input,
    std::chrono::milliseconds deadline) {
  using Kind = platform::ProcessFailure::Kind;
  const std::string& program = command.front();
  // Not one variable of this process's environment reaches the command,
  // as none reaches a plug-in program: its credentials are not the
  // command's to see.
  auto run = platform::run_process(command, input, {deadline, kMaxPolicyOutput},
                                   std::vector<std::string>{});
  // A non-zero exit or a death by signal is still a result here; judging it is left to the
  // callers.
  if (run) return PolicyCommandOutput{std::move(run->output), run->exit.exited, run->exit.code};
  switch (run.error().kind) {
    case Kind::not_started:
      return std::unexpected(fmt::format("the command {} could not be started: {}", program,
                                         platform::os_error_text(run.error().error_number)));
    case Kind::not_read:
      return std::unexpected(fmt::format("the command {} could not be read: {}", program,
                                         platform::os_error_text(run.error().error_number)));
    case Kind::too_much_output:
      return std::unexpected(fmt::format(
          "the command {} could not be read: it wrote more than 1 MiB to standard output",
          program));
    case Kind::timed_out:
      return std::unexpected(
          fmt::format("the command {} did not answer within {}, the most a policy command is "
                      "given, and was stopped",
                      program, seconds_text(deadline)));
  }
  return std::unexpected(fmt::format("the command {} could not be read", program));
}

// The document, its four member schemas and their validators.
struct LoadedSchema {
  // Both containers are indexed by the numeric value of BoundarySchemaPart.
  std::array<nlohmann::json, 4> members;
  std::vector<schema::Validator> validators;
};

LoadedSchema load_schema() {
  auto document = platform::parse_json(pinned_boundary_schema_text());
  if (!document) throw std::logic_error("the pinned boundary schema is JSON");
  const auto version = document->find("schema_version");
  // The number must be stored as an unsigned integer, so 1 is accepted while 1.0 or "1" is
  // refused.
  if (version == document->end() || !version->is_number_unsigned() || *version != 1) {
    throw std::logic_error("the pinned boundary schema is the version this adapter speaks");
  }
  // The order must match the enumerators of BoundarySchemaPart: check_output has the value 3 and
  // so selects "/check/output". Reordering one side alone would validate answers against the wrong
  // schema.
  static constexpr std::array<std::string_view, 4> kPointers = {"/inspect/input", "/inspect/output",
                                                                "/check/input", "/check/output"};
  LoadedSchema loaded;
  for (std::size_t i = 0; i < kPointers.size(); ++i) {
    const nlohmann::json::json_pointer pointer{std::string(kPointers[i])};
    if (!document->contains(pointer)) throw std::logic_error("the pinned schema has it");
    loaded.members[i] = document->at(pointer);
    // Each member is compiled by itself, so a reference such as "#/$defs/Visibility" has to
    // resolve inside that member and not in the whole document.
    auto validator = schema::Validator::compile(loaded.members[i]);
    if (!validator) throw std::logic_error("the pinned boundary schema compiles");
    loaded.validators.push_back(std::move(*validator));
  }
  return loaded;
}

const LoadedSchema& loaded_schema() {
  // The language makes this initialisation happen once even when threads race to it. If loading
  // throws, the static stays uninitialised and the next call tries again.
  static const LoadedSchema loaded = load_schema();
  return loaded;
}

// Whether the value at the scanner names a member twice in one object,
// anywhere inside it. The text is known to read.
bool repeats_a_member(platform::JsonScanner& scanner, bool& repeated) {
  // The return value says only whether the scanner got through the value; the finding is left in
  // `repeated`. A caller has to test both.
  const int next = scanner.peek_nonspace();
  if (next == '{') {
    if (!scanner.begin_container()) return false;
    std::set<std::string> names;
    bool first = true;
    std::string name;
    while (true) {
      bool more = false;
      if (!scanner.next_member(first, more, name)) return false;
      if (!more) break;
      // The set belongs to one object, so {"a":1,"b":{"a":2}} repeats nothing while {"a":1,"a":2}
      // does. The scan goes on after a repeat.
      if (!names.insert(name).second) repeated = true;
      if (!repeats_a_member(scanner, repeated)) return false;
    }
    return scanner.end_object();
  }
  if (next == '[') {
    if (!scanner.begin_container()) return false;
    bool first = true;
    while (true) {
      bool more = false;
      if (!scanner.next_element(first, more)) return false;
      if (!more) break;
      if (!repeats_a_member(scanner, repeated)) return false;
    }
    return scanner.end_array();
  }
  return scanner.skip_value();
}

// One JSON value and nothing but white space after it, accepted by `part`.
// An answer naming a member twice is no answer: read as a tree, its last
// value would count, which need not be what the command meant.
std::optional<nlohmann::json> validated_answer(std::string_view output, BoundarySchemaPart part) {
  auto value = platform::parse_json(output);
  // The tree alone would not be enough: {"verdict":"refuse","surface":"text","verdict":"pass"}
  // reads as a pass that the schema accepts, and only the scan below rejects it. Parsing first
  // also means the scanner sees text already known to be JSON.
  if (!value || !boundary_validator(part).accepts(*value)) return std::nullopt;
  platform::JsonScanner scanner(output);
  bool repeated = false;
  if (!repeats_a_member(scanner, repeated) || repeated) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::expected<PolicyCommandOutput, std::string> run_policy_command(
    const config::PolicyCommand& command, const nlohmann::json& input,
    std::chrono::milliseconds deadline) {
  if (command.empty()) return std::unexpected(std::string("the command is empty"));
  const std::string& program = command.front();
  // The thread holds `bytes` and `command` by reference, which holds good because it is joined
  // before this function returns.
  std::string bytes = platform::to_compact(input);
  // The promise is the thread's own: should the thread end without setting
  // it, the caller's future reports the promise broken.
  std::promise<std::expected<PolicyCommandOutput, std::string>> promise;
  // The future must be taken before the promise is moved into the thread.
  auto answer = promise.get_future();
  std::thread runner;
  try {
    runner = std::thread(
        [&command, &bytes, deadline](auto channel) {
          // Linux limits a thread name to 15 characters, and this one has 14; a longer name would
          // be rejected and not set.
          pthread_setname_np(pthread_self(), "veltrax-policy");
          try {
            channel.set_value(run_on_this_thread(command, bytes, deadline));
          } catch (...) {
            // The caller hears of it as a runner that stopped without an answer.
          }
        },
        std::move(promise));
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("the command {} could not be run: {}", program,
                                       platform::os_error_text(error.code().value())));
  }
  // After the join the future is already settled, by a value or by a broken promise, so get() does
  // not wait.
  runner.join();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the command's runner stopped without an answer"));
  }
}

WriteVerdict read_write_verdict(const PolicyCommandOutput& output) {
  using Word = WriteVerdict::Word;
  if (auto answer = validated_answer(output.output, BoundarySchemaPart::check_output)) {
    // Indexing without a lookup relies on the schema: it requires `verdict`, plus `reason` for
    // unavailable and `surface` for refuse, all of them strings.
    const std::string& verdict = (*answer)["verdict"].get_ref<const std::string&>();
    if (verdict == "unavailable") {
      return {Word::unavailable, fmt::format("the check could not decide ({})",
                                             (*answer)["reason"].get_ref<const std::string&>())};
    }
    // Word and exit code must agree. A "pass" with exit code 1 matches neither branch and ends
    // below as "exited 1 without a verdict this store believes".
    if (verdict == "pass" && output.exited && output.code == 0) return {Word::pass, ""};
    if (verdict == "refuse" && output.exited && output.code == 1) {
      return {Word::refuse, fmt::format("it carries a term of a private repository in its {}",
                                        (*answer)["surface"].get_ref<const std::string&>())};
    }
  }
  const std::string how =
      output.exited ? fmt::format("exited {}", output.code) : std::string("was stopped");
  return {Word::unavailable,
          fmt::format("the check command {} without a verdict this store believes", how)};
}

std::expected<api::RepositoryVisibility, std::string> repository_visibility(
    const WritePolicy& policy, std::string_view repository) {
  if (!policy.commands || !policy.commands->visibility_command) {
    return api::RepositoryVisibility::unknown;
  }
  const config::PolicyCommand& command = *policy.commands->visibility_command;
  nlohmann::json request = {{"repository", std::string(repository)}};
  auto run = run_policy_command(command, request);
  if (!run) return std::unexpected(std::move(run.error()));
  // An empty command has already failed inside run_policy_command, so command[0] exists whenever
  // this text is built.
  if (!run->exited || run->code != 0) {
    return std::unexpected(fmt::format("the visibility command {} did not answer", command[0]));
  }
  if (auto answer = validated_answer(run->output, BoundarySchemaPart::inspect_output)) {
    // The schema admits the three words alone.
    if (auto visibility = api::read_value<api::RepositoryVisibility>((*answer)["visibility"])) {
      return *visibility;
    }
  }
  return std::unexpected(fmt::format(
      "the visibility command {} answered something the boundary schema refuses", command[0]));
}

std::expected<WriteVerdict, std::string> check_public_write(const WritePolicy& policy,
                                                            const PublicWriteInput& input) {
  using Word = WriteVerdict::Word;
  if (!policy.commands || !policy.commands->check_command) {
    return WriteVerdict{Word::unavailable, std::string(kNoCheckCommand)};
  }
  const nlohmann::json request = public_write_input_to_json(input);
  // The request is checked before the process starts, so one the schema refuses is never sent and
  // yields an unavailable verdict, not an error.
  if (!boundary_validator(BoundarySchemaPart::check_input).accepts(request)) {
    return WriteVerdict{Word::unavailable,
                        "the write could not be put in the shape the boundary schema reads"};
  }
  auto run = run_policy_command(*policy.commands->check_command, request);
  if (!run) return std::unexpected(std::move(run.error()));
  return read_write_verdict(*run);
}

const nlohmann::json& boundary_schema(BoundarySchemaPart part) {
  // The reference points into the process-wide static, so it stays valid after the call.
  return loaded_schema().members[static_cast<std::size_t>(part)];
}

const platform::json_schema::Validator& boundary_validator(BoundarySchemaPart part) {
  return loaded_schema().validators[static_cast<std::size_t>(part)];
}

}  // namespace veltrax::core
