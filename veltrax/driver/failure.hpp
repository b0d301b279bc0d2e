// A command's failure as the driver reports it: the "veltrax: " lines on
// standard error, the failure document on standard output under JSON output,
// and exit code 1.
//
// A write verb whose failure may come after its write was sent reports what
// that write had already done: `command_failure` keeps the engine's expected
// write in one process-wide slot, and `report_failure` moves it into the
// failure document.
#pragma once

#include <optional>

#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::core {
struct Engine;
}

namespace veltrax::driver {

using core::Failure;
using core::config::OutputFormat;

// Writes "veltrax: " and the message on standard error (only the first line
// of a message carries the prefix), and under JSON output the failure
// document on standard output, with the write kept in the slot, which it
// empties. Errors writing either are dropped. Answers 1.
int report_failure(const Failure& failure, OutputFormat output,
                   const cli::render::Console& console);

// The command's failure for an engine error of a write verb: the most
// recent expected write the engine's caches recorded, if any, replaces what
// the slot held, then the error is converted as every engine error is.
Failure command_failure(const core::Engine& engine, const core::EngineError& error);

// Replaces what the slot holds.
void keep_sent_write(core::ExpectedWrite write);
// What the slot holds, moved out; none when it is empty.
std::optional<core::ExpectedWrite> take_kept_sent_write();

}  // namespace veltrax::driver
