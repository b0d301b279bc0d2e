// The write policy's two questions, answered by the user's `write_policy`
// commands: whether a repository is public (`visibility_command`), and
// whether a write bound for a public destination carries anything private
// (`check_command`). The write boundary (boundary.hpp) is the only caller.
//
// A policy is the engine's `WritePolicy` record: with commands configured it
// runs them; without (the empty policy) every repository reads `unknown` and
// every check answers `unavailable`, and nothing is run. Nothing is cached:
// every question runs its command once.
//
// Each question is one child process on a thread of its own named
// "veltrax-policy": compact JSON on its standard input, one JSON answer on
// its standard output, its exit status read alongside, its standard error
// discarded. Requests and answers are held to the pinned boundary schema, a
// document shared with the tool the commands usually are.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// What one finished run of a policy command gave.
struct PolicyCommandOutput {
  // The bytes it wrote to standard output.
  std::string output;
  // It exited by itself: it was not ended by a signal.
  bool exited = false;
  // Its exit code when it exited (0 to 255); the signal's number otherwise.
  int code = 0;

  bool operator==(const PolicyCommandOutput&) const = default;
};

// How long a policy command may take, from its start until it has exited
// and its output is read.
inline constexpr std::chrono::seconds kPolicyCommandDeadline{60};

// Runs `command` (the program, then its arguments, never through a shell)
// with `input` as compact JSON text on its standard input, keys in byte
// order and no final line feed, in this process's working directory and
// with an empty environment (the program is still found on this process's
// `PATH`). A command that does not read its input is no error. Fails with
// a text naming the program when it cannot be started, when its output
// cannot be read, when it writes more than 1 MiB, or when it has not
// finished within `deadline` (it is killed with everything it started).
std::expected<PolicyCommandOutput, std::string> run_policy_command(
    const config::PolicyCommand& command, const nlohmann::json& input,
    std::chrono::milliseconds deadline = kPolicyCommandDeadline);

// What the check decided about one write. A reason says where the check
// stopped, never what it found, so it can be shown wherever the write was
// asked for.
struct WriteVerdict {
  enum class Word { pass, refuse, unavailable };
  Word word = Word::pass;
  // Empty for a pass.
  std::string reason;

  bool operator==(const WriteVerdict&) const = default;
};

// The verdict a finished check command gave. Only a validated answer (one
// JSON value naming no member twice) carries a verdict, and only with the
// exit status it needs: `pass` with
// exit code 0, `refuse` (and its surface) with exit code 1, `unavailable`
// (and its reason) after any exit or signal. Anything else is `unavailable`.
WriteVerdict read_write_verdict(const PolicyCommandOutput& output);

// The visibility of one repository (`host/owner/name`): `unknown` without a
// visibility command; otherwise the command's answer, or a failure text
// (the command could not run, did not exit 0, or answered something the
// schema refuses, or a member twice). A caller treats a failure as private.
std::expected<api::RepositoryVisibility, std::string> repository_visibility(
    const WritePolicy& policy, std::string_view repository);

// The check command's verdict on one write; `unavailable` without a check
// command (nothing is run then), or a failure text when the command could
// not run at all, which a caller treats as `unavailable` with that reason.
std::expected<WriteVerdict, std::string> check_public_write(const WritePolicy& policy,
                                                            const PublicWriteInput& input);

// ---- The pinned boundary schema ------------------------------------------------

// The four member schemas, by their pointers in the document.
enum class BoundarySchemaPart { inspect_input, inspect_output, check_input, check_output };

// The document as compiled into the program.
std::string_view pinned_boundary_schema_text();

// The member schema and its validator, compiled once per process on first
// use. A document that does not load is a defect of the build: the first use
// throws `std::logic_error` naming the condition it breaks.
const nlohmann::json& boundary_schema(BoundarySchemaPart part);
const platform::json_schema::Validator& boundary_validator(BoundarySchemaPart part);

platform::json_schema::TypeDef write_verdict_schema();

}  // namespace veltrax::core
