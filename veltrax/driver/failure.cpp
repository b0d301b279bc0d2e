#include "veltrax/driver/failure.hpp"

#include <nlohmann/json.hpp>

#include "veltrax/driver/output.hpp"

namespace veltrax::driver {

Failure Failure::refused(std::string kind, std::string message) {
  return {FailureClass::refused, std::move(kind), std::nullopt, std::move(message), std::nullopt};
}

void write_error_line(std::FILE* err, std::string_view message) {
  std::string line = "veltrax: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

std::string render_failure_document(const Failure& failure) {
  nlohmann::ordered_json body;
  body["class"] = failure.failure_class == FailureClass::transient ? "transient" : "refused";
  body["kind"] = failure.kind;
  body["source"] = failure.source ? nlohmann::ordered_json(*failure.source) : nullptr;
  body["message"] = failure.message;
  body["retry_after_seconds"] =
      failure.retry_after_seconds ? nlohmann::ordered_json(*failure.retry_after_seconds) : nullptr;
  nlohmann::ordered_json document;
  document["failure"] = std::move(body);
  return render_json(document);
}

int report_failure(const Failure& failure, OutputFormat output, std::FILE* out, std::FILE* err) {
  write_error_line(err, failure.message);
  if (output == OutputFormat::Text) return 1;
  // A failure to print the failure itself has nowhere left to be reported.
  (void)print_rendered(out, render_failure_document(failure), "the failure");
  return 1;
}

}  // namespace veltrax::driver
