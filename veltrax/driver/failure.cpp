#include "veltrax/driver/failure.hpp"

#include "platform/json_write.hpp"

namespace veltrax::driver {

int report_failure(const Failure& failure, OutputFormat output,
                   const cli::render::Console& console) {
  // A message may carry a source's own words, which must not drive a terminal.
  console.error_line(console.err_style().show(failure.message));
  if (output == OutputFormat::Text) return 1;
  // A failure to print the failure itself has nowhere left to be reported.
  (void)cli::render::print_rendered_json(
      console, platform::to_indented(core::FailureDocument{failure}), "the failure");
  return 1;
}

}  // namespace veltrax::driver
