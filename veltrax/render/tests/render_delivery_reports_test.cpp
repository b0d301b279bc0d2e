// The reports of the writes that keep delivered tasks in step (status set,
// task update): their JSON and text forms with the delivered lines, and the
// trailer that names each delivered task that could not be kept in step.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "veltrax/render/write_reports.hpp"

namespace veltrax::cli::render::delivery_reports_test {

using api::StatusCategory;

// The kind can stay the same for all failures here, because the expected texts show only the
// message.
core::Failure failure_of(std::string message) {
  core::Failure failure;
  failure.kind = "unknown-source";
  failure.message = std::move(message);
  return failure;
}

// Each entry is delivered by work:T-1. The ticket and the pruned ids are dereferenced unchecked,
// so they must parse as ids.
core::Delivered entry(std::string ticket, core::DeliveryOutcome outcome,
                      std::vector<std::string> pruned = {}) {
  core::Delivered delivered{
      *core::GlobalId::from_str(ticket), {"work", "T-1"}, std::move(outcome), {}};
  for (const auto& id : pruned) delivered.pruned.push_back(*core::GlobalId::from_str(id));
  return delivered;
}

// Tests below pick entries by index, 0 for the written one and 2 for the one left alone, so the
// order must hold. The two failures differ in having a status or none, and in their line endings.
std::vector<core::Delivered> every_outcome() {
  using O = core::DeliveryOutcome;
  return {
      entry("ops:O-1", O{O::Written{StatusCategory::todo, StatusCategory::in_progress}},
            {"ops:O-8", "ops:O-9"}),
      entry("ops:O-2", O{O::Unchanged{StatusCategory::queued}}),
      entry("ops:O-3", O{O::Left{StatusCategory::done}}),
      entry("ops:O-4", O{O::Failed{StatusCategory::todo, failure_of("first\r\nsecond")}}),
      entry("ghost:G-1", O{O::Failed{std::nullopt, failure_of("no source\nnext: add one")}}),
  };
}

// A failed line keeps only the first line of its message, cut cleanly at either line ending, and
// drops the "at" part when no status is known.
TEST(DeliveredLines, ShowEachOutcomeAndWhatWasPruned) {
  EXPECT_EQ(render_delivered_lines(every_outcome(), TextStyle::plain()),
            "delivered ops:O-1 by work:T-1: written from todo to in-progress; pruned ops:O-8, "
            "ops:O-9\n"
            "delivered ops:O-2 by work:T-1: unchanged at queued\n"
            "delivered ops:O-3 by work:T-1: left at done\n"
            "delivered ops:O-4 by work:T-1: failed at todo: first\n"
            "delivered ghost:G-1 by work:T-1: failed: no source\n");
}

TEST(DeliveryReportText, StatusSetAndUpdateEndWithTheirDeliveredLines) {
  const api::Status doing{StatusCategory::in_progress, "Doing"};
  // With nothing delivered, a status set says so in a row of its own; once there are entries,
  // their lines take the place of that row.
  EXPECT_EQ(render_status_set_text({{"work", "T-1"}, doing, {}, {}}, TextStyle::plain()),
            "id:      work:T-1\nstatus:  in-progress (Doing)\ndelivered: none\n");
  const auto left = std::vector<core::Delivered>{every_outcome()[2]};
  EXPECT_EQ(render_status_set_text({{"work", "T-1"}, doing, left, {}}, TextStyle::plain()),
            "id:      work:T-1\nstatus:  in-progress (Doing)\n"
            "delivered ops:O-3 by work:T-1: left at done\n");

  // Starts with nothing written and nothing delivered. The status is still shown, but unlike a
  // status set there is no "delivered: none" row.
  core::TaskUpdated updated;
  updated.id = {"work", "T-1"};
  updated.task.status = doing;
  EXPECT_EQ(render_task_updated_text(updated, TextStyle::plain()),
            "id:       work:T-1\nwritten:  nothing: every field named already held that value\n"
            "status:   in-progress (Doing)\n");
  // Given as depends-on, title, status but printed as title, status, depends-on: the report uses a
  // fixed field order, not that of the vector.
  updated.written = {api::UpdatedField::depends_on, api::UpdatedField::title,
                     api::UpdatedField::status};
  updated.delivered = left;
  EXPECT_EQ(render_task_updated_text(updated, TextStyle::plain()),
            "id:       work:T-1\nwritten:  title, status, depends-on\n"
            "status:   in-progress (Doing)\ndelivered ops:O-3 by work:T-1: left at done\n");
}

// Needs ordered_json, which keeps members as they stand in the text; plain nlohmann::json sorts
// its keys, and the order checks would then compare sorted names.
std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  const auto document = nlohmann::ordered_json::parse(json);
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

TEST(DeliveryReportJson, MembersComeInTheirOrder) {
  // Its spent of 9 requests is reported by the status set, but must give way to the update's own
  // figure further down.
  const core::ExpectedWrite sent{core::WriteResult{"v2", {}}, core::WriteFallback{"cold cache"},
                                 core::Spent{9, {}}};
  const api::Status done{StatusCategory::done, "Done"};
  EXPECT_EQ(render_report_json(core::TaskStatusSet{{"w", "T-1"}, done, {}, {}}),
            "{\n  \"id\": \"w:T-1\",\n  \"status\": {\n    \"category\": \"done\",\n    \"name\": "
            "\"Done\"\n  },\n  \"delivered\": []\n}");
  EXPECT_EQ(keys_of(render_report_json(core::TaskStatusSet{{"w", "T-1"}, done, {}, sent})),
            (std::vector<std::string>{"id", "status", "delivered", "result", "fallback", "spent"}));

  core::TaskUpdated updated;
  updated.id = {"w", "T-1"};
  updated.written = {api::UpdatedField::delivers, api::UpdatedField::content};
  EXPECT_EQ(keys_of(render_report_json(updated)),
            (std::vector<std::string>{"id", "task", "written", "delivered"}));
  // The figures 1 and 9 differ so that the last check can tell which spent was written.
  updated.spent = core::Spent{1, {}};
  updated.expected_write = sent;
  const std::string json = render_report_json(updated);
  // The meter's `spent` comes before the expected write's own members, and
  // the expected write's `spent` is not reported.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"id", "task", "written", "delivered", "spent",
                                                     "result", "fallback"}));
  // Plain json is enough here, since arrays keep their order in either type. The fields were given
  // as delivers, content, so this also shows the fixed order.
  EXPECT_EQ(nlohmann::json::parse(json)["written"], nlohmann::json({"content", "delivers"}));
  EXPECT_EQ(nlohmann::json::parse(json)["spent"]["requests"], 1);
}

// Lets unique_ptr close the stream when a test ends early; it is not called for a null pointer.
struct ClosesStream {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The rewind is required as well as useful: C forbids reading straight after writing on the same
// stream without a flush or reposition. Reading on to end of file leaves the position there, so
// later output is appended and a second call returns everything written so far.
std::string read_back(std::FILE* file) {
  std::rewind(file);
  std::string out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
    out.append(buffer, got);
  }
  return out;
}

TEST(WriteTrailer, NamesEachTaskThatCouldNotBeKeptInStepThenExitsFour) {
  std::unique_ptr<std::FILE, ClosesStream> err(std::tmpfile());
  // The console gets a bare pointer while err keeps ownership, so err must outlive every use of
  // the console.
  Console console{stdout, err.get(), false, false};

  // Written and left are not failures, so the trailer prints nothing and returns 0.
  EXPECT_EQ(write_trailer(console, {every_outcome()[0], every_outcome()[2]}), 0);
  EXPECT_EQ(read_back(err.get()), "");

  EXPECT_EQ(write_trailer(console, every_outcome()), 4);
  // Unlike the delivered lines, the trailer prints the whole message. The carriage return comes
  // out as a visible backslash and r, while the newline stays a real one. The closing advice
  // appears once, however many tasks failed.
  EXPECT_EQ(read_back(err.get()),
            "veltrax: task ops:O-4 could not be kept in step with work:T-1: first\\r\nsecond\n"
            "veltrax: task ghost:G-1 could not be kept in step with work:T-1: no source\n"
            "next: add one\n"
            "veltrax: next: the write itself landed; fix what each task above names, then run "
            "the same command again — every write of the task re-evaluates what it delivers.\n");
}

}  // namespace veltrax::cli::render::delivery_reports_test
