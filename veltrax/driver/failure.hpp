// A command's failure as the driver reports it: the "veltrax: " lines on
// standard error, the failure document on standard output under JSON output,
// and exit code 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-core/config/shape.hpp"

namespace veltrax::driver {

enum class FailureClass { refused, transient };

struct Failure {
  FailureClass failure_class = FailureClass::refused;
  std::string kind;
  std::optional<std::string> source;
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;

  // A refusal of the driver's own: no source, no wait.
  static Failure refused(std::string kind, std::string message);

  bool operator==(const Failure&) const = default;
};

using core::config::OutputFormat;

// Writes "veltrax: " and the message on standard error (only the first line
// of a message carries the prefix), and under JSON output the failure
// document on standard output. Errors writing either are dropped. Answers 1.
int report_failure(const Failure& failure, OutputFormat output, std::FILE* out, std::FILE* err);

// The failure document, indented by two spaces, without a final line feed.
std::string render_failure_document(const Failure& failure);

// One "veltrax: {}" line on `err`; a failure to write it is ignored.
void write_error_line(std::FILE* err, std::string_view message);

}  // namespace veltrax::driver
