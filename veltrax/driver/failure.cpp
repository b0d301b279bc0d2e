#include "veltrax/driver/failure.hpp"

#include <mutex>
#include <utility>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::driver {
namespace {

// The one expected write a failing command carries to its failure document.
struct SentWriteSlot {
  std::mutex lock;
  std::optional<core::ExpectedWrite> write;
};

SentWriteSlot& sent_write_slot() {
  static SentWriteSlot slot;
  return slot;
}

}  // namespace

void keep_sent_write(core::ExpectedWrite write) {
  auto& slot = sent_write_slot();
  std::lock_guard guard(slot.lock);
  slot.write = std::move(write);
}

std::optional<core::ExpectedWrite> take_kept_sent_write() {
  auto& slot = sent_write_slot();
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.write, std::nullopt);
}

Failure command_failure(const core::Engine& engine, const core::EngineError& error) {
  if (auto write = core::take_last_expected_write(engine)) keep_sent_write(std::move(*write));
  return core::failure_from_engine_error(error);
}

int report_failure(const Failure& failure, OutputFormat output,
                   const cli::render::Console& console) {
  // A message may carry a source's own words, which must not drive a terminal.
  console.error_line(console.err_style().show(failure.message));
  if (output == OutputFormat::Text) return 1;
  core::FailureDocument document{failure, take_kept_sent_write().value_or(core::ExpectedWrite{})};
  // A failure to print the failure itself has nowhere left to be reported.
  (void)cli::render::print_rendered_json(console, platform::to_indented(document), "the failure");
  return 1;
}

}  // namespace veltrax::driver
