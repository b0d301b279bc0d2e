// A command's failure as the driver reports it: the "veltrax: " lines on
// standard error, the failure document on standard output under JSON output,
// and exit code 1.
#pragma once

#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::driver {

using core::Failure;
using core::config::OutputFormat;

// Writes "veltrax: " and the message on standard error (only the first line
// of a message carries the prefix), and under JSON output the failure
// document on standard output. Errors writing either are dropped. Answers 1.
int report_failure(const Failure& failure, OutputFormat output,
                   const cli::render::Console& console);

}  // namespace veltrax::driver
