// The single-item write verbs run end to end over in-memory sources (each
// run starts from the seeded state): every verb's report in text and JSON,
// one table of refusals in check order, and the public boundary with a
// check command from the user's configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::write_verbs {
namespace {

constexpr const char* kWorld = R"(sources:
  work:
    plugin: in-memory
    config:
      capabilities: {comments: native, documents: native, unwritable_metadata_keys: [locked.key]}
      projects:
        - {id: P-1, title: Launch, status: {category: todo, name: Todo}, labels: []}
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Todo}, priority: low, labels: [], project: P-1}
      comments:
        - {task: T-1, comment: {id: C-1, author: ann, created_at: "2026-01-02T03:04:05Z", body: "First."}}
        - {task: T-1, comment: {id: C-2, body: "Second.\n", url: "https://example.com/c2"}}
      documents:
        - {id: D-1, title: Notes, labels: []}
  frozen:
    plugin: in-memory
    config:
      capabilities: {comments: native, priority: unsupported, writes: unsupported}
      tasks:
        - {id: F-1, title: Frozen, status: {category: todo, name: Todo}, labels: []}
  plain:
    plugin: in-memory
    config:
      capabilities: {priority: unsupported}
      tasks:
        - {id: N-1, title: Plain, status: {category: todo, name: Todo}, labels: []}
)";

// The in-memory source stamps a comment it writes with the time of day.
std::string without_times(const std::string& text) {
  static const std::regex now(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)");
  return std::regex_replace(text, now, "{now}");
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;  // standard input
  std::string out;    // text output; the JSON form is checked separately
};

class WriteVerbRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kWorld);
    std::ofstream(sandbox_.work() / "body.md") << "Edited.\n";
    std::ofstream(sandbox_.work() / "content.md") << "New content\n";
  }
  e2e::Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input);
  }
  Sandbox sandbox_;
};

// Every verb answers its report and exits 0, in text and in JSON.
TEST_F(WriteVerbRuns, EachVerbPrintsItsReport) {
  const std::vector<Case> text = {
      {"comment list",
       {"task", "comment", "list", "work:T-1"},
       "",
       "comment:  C-1\nauthor:   ann\ncreated:  2026-01-02T03:04:05Z\n\nFirst.\n\ncomment:  C-2\n"
       "url:      https://example.com/c2\n\nSecond.\n\n"},
      {"comment add",
       {"task", "comment", "add", "work:T-1", "--author", "bob"},
       "Looks good.",
       "comment:  C-3\nauthor:   bob\ncreated:  {now}\nupdated:  {now}\n\nLooks good.\n\n"},
      {"comment edit",
       {"task", "comment", "edit", "work:T-1", "C-2", "--body-file", "body.md"},
       "",
       "comment:  C-2\nupdated:  {now}\nurl:      https://example.com/c2\n\nEdited.\n\n"},
      {"comment delete",
       {"task", "comment", "delete", "work:T-1", "C-1"},
       "",
       "deleted comment C-1\n\n"},
      {"task metadata set",
       {"task", "metadata", "set", "work:T-1", "team.owner", R"({"name":"ann","dir":"a/b"})"},
       "",
       "id:     work:T-1\nkey:    team.owner\nvalue:  {\"dir\":\"a/b\",\"name\":\"ann\"}\n\n"},
      {"project metadata set",
       {"project", "metadata", "set", "work:P-1", "team.size", "3"},
       "",
       "id:     work:P-1\nkey:    team.size\nvalue:  3\n\n"},
      {"document metadata set",
       {"document", "metadata", "set", "work:D-1", "team.tags", R"(["x"])"},
       "",
       "id:     work:D-1\nkey:    team.tags\nvalue:  [\"x\"]\n\n"},
      {"priority set",
       {"task", "priority", "set", "work:T-1", "none"},
       "",
       "id:        work:T-1\npriority:  none\n\n"},
      {"content set",
       {"task", "content", "set", "work:T-1", "--file", "content.md"},
       "",
       "id:  work:T-1\n\n"},
  };
  for (const auto& c : text) {
    const auto r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(without_times(r.out), c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(WriteVerbRuns, EachVerbPrintsItsReportAsJson) {
  const std::vector<Case> json = {
      {"comment list",
       {"task", "comment", "list", "work:T-1"},
       "",
       R"({"comments":[{"id":"C-1","author":"ann","created_at":"2026-01-02T03:04:05Z","updated_at":null,"body":"First.","url":null},{"id":"C-2","author":null,"created_at":null,"updated_at":null,"body":"Second.\n","url":"https://example.com/c2"}]})"},
      {"comment add",
       {"task", "comment", "add", "work:T-1"},
       "Looks good.\n",
       R"({"id":"C-3","author":null,"created_at":"{now}","updated_at":"{now}","body":"Looks good.\n","url":null})"},
      {"comment edit",
       {"task", "comment", "edit", "work:T-1", "C-2", "--body-file", "body.md"},
       "",
       R"({"id":"C-2","author":null,"created_at":null,"updated_at":"{now}","body":"Edited.\n","url":"https://example.com/c2"})"},
      {"comment delete",
       {"task", "comment", "delete", "work:T-1", "C-1"},
       "",
       R"({"deleted":"C-1"})"},
      {"task metadata set",
       {"task", "metadata", "set", "work:T-1", "team.owner", R"({"name":"ann","dir":"a/b"})"},
       "",
       R"({"id":"work:T-1","key":"team.owner","value":{"dir":"a/b","name":"ann"}})"},
      {"project metadata set",
       {"project", "metadata", "set", "work:P-1", "team.size", "3"},
       "",
       R"({"id":"work:P-1","key":"team.size","value":3})"},
      {"document metadata set",
       {"document", "metadata", "set", "work:D-1", "team.tags", R"(["x"])"},
       "",
       R"({"id":"work:D-1","key":"team.tags","value":["x"]})"},
      {"priority set",
       {"task", "priority", "set", "work:T-1", "high"},
       "",
       R"({"id":"work:T-1","priority":"high"})"},
      {"content set",
       {"task", "content", "set", "work:T-1", "--file", "content.md"},
       "",
       R"({"id":"work:T-1"})"},
  };
  for (const auto& c : json) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const auto r = run(args, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    // The document is indented; its members keep the report's order.
    EXPECT_EQ(without_times(nlohmann::ordered_json::parse(r.out).dump()), c.out) << c.name;
    EXPECT_EQ(r.out.substr(0, 4), "{\n  ") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string kind;
  std::string first_line;  // of the message
};

// Each run holds several faults; the first in the verb's order is reported.
TEST_F(WriteVerbRuns, RefusalsComeInCheckOrder) {
  const std::vector<Refusal> cases = {
      // Comments: body, id, --expect, source, write side, the source's answer.
      {"an empty body before a bad id",
       {"task", "comment", "add", "Bad", "--expect", "v1"},
       "",
       "comment-body",
       "the comment body on standard input is empty, and a comment has to say something"},
      {"a body that is not UTF-8",
       {"task", "comment", "edit", "Bad", "C-1"},
       "caf\xe9",
       "comment-body",
       "the comment body on standard input is not UTF-8 text: invalid UTF-8 sequence of 1 byte at "
       "byte offset 3"},
      {"a bad id after the body was read",
       {"task", "comment", "add", "Bad", "--expect", "v1"},
       "hi",
       "invalid-id",
       "\"Bad\" is not a qualified id; write it as "
       "<source>:<id>, for example work:ENG-1"},
      {"--expect naming an unknown source",
       {"task", "comment", "add", "nowhere:T-1", "--expect", "v1"},
       "hi",
       "unknown-source",
       "no source named \"nowhere\" is configured"},
      {"--expect on a source without a cache",
       {"task", "comment", "add", "plain:N-1", "--expect", "v1"},
       "hi",
       "not-cached",
       "source plain keeps no cache, so a write cannot take what it needs from one: its plugin is "
       "in-memory, which is never cached"},
      {"a source without comments",
       {"task", "comment", "add", "plain:N-1"},
       "hi",
       "no-comments",
       "source plain has no comments: it is an in-memory source whose `capabilities.comments` is "
       "`unsupported`, so its tasks hold none"},
      {"list reads no body and still needs comments",
       {"task", "comment", "list", "plain:N-1", "--pin", "v1"},
       "",
       "no-comments",
       "source plain has no comments: it is an in-memory source whose `capabilities.comments` is "
       "`unsupported`, so its tasks hold none"},
      {"a source without a write side",
       {"task", "comment", "delete", "frozen:F-1", "C-1"},
       "",
       "not-writable",
       "source frozen cannot be written: it is an in-memory source whose `capabilities.writes` is "
       "`unsupported`, so its comments can be read but not added to, edited or removed"},
      {"a missing task",
       {"task", "comment", "add", "work:T-9"},
       "hi",
       "no-such-item",
       "no task with the id work:T-9"},
      {"a missing comment on an existing task",
       {"task", "comment", "edit", "work:T-1", "C-9"},
       "hi",
       "no-such-comment",
       "task work:T-1 has no comment with the id C-9"},
      {"a missing task, not a missing comment",
       {"task", "comment", "delete", "work:T-9", "C-1"},
       "",
       "no-such-item",
       "no task with the id work:T-9"},
      // Metadata: id, key, value, --expect, source, write side, documents,
      // the source's answer.
      {"a bad id before a reserved key",
       {"task", "metadata", "set", "Bad", "veltrax.x", "yes"},
       "",
       "invalid-id",
       "\"Bad\" is not a qualified id; write it as "
       "<source>:<id>, for example work:ENG-1"},
      {"a reserved key before a value that is not JSON",
       {"task", "metadata", "set", "work:T-1", "veltrax.copies", "yes"},
       "",
       "invalid-metadata-key",
       "the metadata key \"veltrax.copies\" is in the `veltrax.` namespace, which this product "
       "owns and keeps in step itself; next: name the key under a namespace of your own"},
      {"a key without a namespace",
       {"task", "metadata", "set", "work:T-1", "x", "1"},
       "",
       "invalid-metadata-key",
       "the metadata key \"x\" has no namespace: a key is `<namespace>.<name>`, two or more "
       "non-empty segments separated by dots; next: name it under a namespace of your own, such "
       "as `myapp.x`"},
      {"a value that is YAML, not JSON",
       {"project", "metadata", "set", "work:P-1", "team.x", "2026-01-01", "--expect", "v1"},
       "",
       "invalid-metadata-value",
       "the value \"2026-01-01\" is not JSON: trailing characters at line 1 column 5"},
      {"--expect on a project",
       {"project", "metadata", "set", "nowhere:P-1", "team.x", "1", "--expect", "v1"},
       "",
       "expect-one-task",
       "--expect names the version of a task, and a project's or a document's metadata is "
       "written without one"},
      {"--expect on a task of a source without a cache",
       {"task", "metadata", "set", "frozen:F-1", "team.x", "1", "--expect", "v1"},
       "",
       "not-cached",
       "source frozen keeps no cache, so a write cannot take what it needs from one: its plugin is "
       "in-memory, which is never cached"},
      {"a project of a source without a write side",
       {"project", "metadata", "set", "frozen:P-1", "team.x", "1"},
       "",
       "not-writable",
       "source frozen cannot write a project's metadata: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`"},
      {"a document of a source without documents",
       {"document", "metadata", "set", "plain:D-1", "team.x", "1"},
       "",
       "no-documents",
       "source plain has no documents: it is an in-memory source whose `capabilities.documents` "
       "is `unsupported`"},
      {"a missing project",
       {"project", "metadata", "set", "work:P-9", "team.x", "1"},
       "",
       "no-such-item",
       "no project with the id work:P-9"},
      {"a key the source refuses",
       {"task", "metadata", "set", "work:T-1", "locked.key", "1"},
       "",
       "refused",
       "source work could not do it: the source refused the request: cannot carry the metadata "
       "key(s) locked.key; next: remove them from the item being copied, or copy into a source "
       "that holds them"},
      // Priority: id, --expect, source, write side, capabilities, the answer.
      {"an unknown source",
       {"task", "priority", "set", "nowhere:T-1", "high"},
       "",
       "unknown-source",
       "no source named \"nowhere\" is configured"},
      {"the write side before the priority support",
       {"task", "priority", "set", "frozen:F-1", "high"},
       "",
       "not-writable",
       "source frozen cannot write a priority: it is an in-memory source whose "
       "`capabilities.writes` "
       "is `unsupported`"},
      {"priority none where none is held",
       {"task", "priority", "set", "plain:N-1", "none"},
       "",
       "no-priority",
       "source plain cannot hold the field priority, so plain:N-1's priority none cannot be "
       "written to it: its plugin is in-memory, which declares priority unsupported"},
      {"a missing task's priority",
       {"task", "priority", "set", "work:T-9", "low"},
       "",
       "no-such-item",
       "no task with the id work:T-9"},
      // Content: id, file, --expect, source, write side, the answer.
      {"a bad id before the file",
       {"task", "content", "set", "Bad", "--file", "missing.md"},
       "",
       "invalid-id",
       "\"Bad\" is not a qualified id; write it as "
       "<source>:<id>, for example work:ENG-1"},
      {"the file before --expect",
       {"task", "content", "set", "work:T-1", "--file", "missing.md", "--expect", "v1"},
       "",
       "content-file",
       "--file missing.md: could not read it: No such file or directory"},
      {"content of a source without a write side",
       {"task", "content", "set", "frozen:F-1", "--file", "content.md"},
       "",
       "not-writable",
       "source frozen cannot write a task's content: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`"},
      {"a missing task's content",
       {"task", "content", "set", "work:T-9", "--file", "content.md"},
       "",
       "no-such-item",
       "no task with the id work:T-9"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const auto r = run(args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    const auto document = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.name << "\n" << r.out;
    const auto& failure = document.at("failure");
    EXPECT_EQ(failure.at("kind"), c.kind) << c.name;
    const std::string message = failure.at("message");
    EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line) << c.name;
    EXPECT_EQ(r.err, "veltrax: " + message + "\n") << c.name;
    // A write made without a cache carries nothing of an expected write.
    EXPECT_EQ(document.size(), 1u) << c.name;
  }
}

TEST(E2eWriteVerbs, NoSourceAndABrokenSourceAreRefusedAsTheLookupSays) {
  Sandbox empty;
  empty.write_config("sources: {}\n");
  auto r = empty.run({"--json", "task", "comment", "list", "x:T-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out).at("failure").at("kind"), "no-sources") << r.out;

  Sandbox partial;
  partial.write_config(R"(sources:
  broken:
    plugin: in-memory
    config:
      tasks:
        - {id: B-1, title: First, status: {category: todo, name: Todo}, labels: []}
        - {id: B-1, title: Again, status: {category: todo, name: Todo}, labels: []}
)");
  r = partial.run({"--json", "task", "metadata", "set", "broken:B-1", "team.x", "1"});
  EXPECT_EQ(r.exit_code, 1);
  const auto failure = nlohmann::json::parse(r.out).at("failure");
  EXPECT_EQ(failure.at("kind"), "config");
  EXPECT_EQ(failure.at("source"), "broken");
}

// ---- The public boundary -------------------------------------------------------------

// `work` declared public, and a check command that logs each request it is
// given, one a line, and answers what `answer` last set.
class PublicBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string world = kWorld;
    world.replace(world.find("    plugin: in-memory\n"), 0, "    visibility: public\n");
    sandbox_.write_config(world);
    const auto dir = sandbox_.work();
    std::ofstream(dir / "check.sh")
        << "cat >> \"" << (dir / "check.log").string() << "\"\necho >> \""
        << (dir / "check.log").string() << "\"\ncat \"" << (dir / "answer").string()
        << "\"\nexit \"$(cat \"" << (dir / "code").string() << "\")\"\n";
    std::ofstream(dir / "content.md") << "New content\n";
    answer(R"({"verdict":"pass"})", 0);
  }
  void use_check_command() const {
    sandbox_.write_user_config("write_policy:\n  check_command: [sh, \"" +
                               (sandbox_.work() / "check.sh").string() + "\"]\n");
  }
  void answer(const std::string& verdict, int code) const {
    std::ofstream(sandbox_.work() / "answer") << verdict;
    std::ofstream(sandbox_.work() / "code") << code;
  }
  std::vector<nlohmann::json> checks() const {
    std::ifstream in(sandbox_.work() / "check.log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  e2e::Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input);
  }
  Sandbox sandbox_;
};

TEST_F(PublicBoundary, TheCheckRefusesEveryPublishingWriteWhileADeletionPasses) {
  use_check_command();
  answer(R"({"verdict":"refuse","surface":"text"})", 1);
  const std::vector<std::pair<std::vector<std::string>, std::string>> writes = {
      {{"task", "comment", "add", "work:T-1", "--author", "bob"}, "hi"},
      {{"task", "comment", "edit", "work:T-1", "C-1"}, "hi"},
      {{"task", "metadata", "set", "work:T-1", "team.k", "\"v\""}, ""},
      {{"task", "priority", "set", "work:T-1", "high"}, ""},
      {{"task", "content", "set", "work:T-1", "--file", "content.md"}, ""},
  };
  for (const auto& [args, input] : writes) {
    const auto r = run(args, input);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.err,
              "veltrax: work:T-1 was not written to source work, which is not verified private: "
              "it carries a term of a private repository in its text\nnext: take what names a "
              "private repository out of it, or write it to a source declared private.\n")
        << args[1];
  }
  ASSERT_EQ(checks().size(), writes.size());
  EXPECT_EQ(checks()[0].at("metadata"), nlohmann::json::parse(R"(["bob"])"));
  EXPECT_EQ(checks()[4].at("text"), nlohmann::json::parse(R"(["New content\n"])"));

  const auto deleted = run({"task", "comment", "delete", "work:T-1", "C-1"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted comment C-1\n\n");
  EXPECT_EQ(checks().size(), writes.size());
}

TEST_F(PublicBoundary, TheCheckIsGivenTheTermScopeOfTheCommand) {
  use_check_command();
  const std::vector<std::string> write = {"task", "priority", "set", "work:T-1", "high"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = write;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  for (const auto& args :
       {write, with({"--term-scope-empty"}),
        with({"--term-scope", "github.com/b/y", "--term-scope", "github.com/a/x"})}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const auto seen = checks();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].contains("scope"));
  EXPECT_EQ(seen[1].at("scope"), nlohmann::json::array());
  EXPECT_EQ(seen[2].at("scope"), nlohmann::json::parse(R"(["github.com/b/y","github.com/a/x"])"));
}

TEST_F(PublicBoundary, WithoutACheckCommandTheBoundaryIsUnavailable) {
  const auto r = run({"--json", "task", "comment", "add", "work:T-1"}, "hi");
  EXPECT_EQ(r.exit_code, 1);
  const auto failure = nlohmann::json::parse(r.out).at("failure");
  EXPECT_EQ(failure.at("kind"), "boundary-unavailable");
  EXPECT_EQ(failure.at("message"),
            "the public boundary check is unavailable, so work:T-1 was not written to source "
            "work: no write_policy.check_command is configured\nnext: configure "
            "`write_policy.check_command`, or repair what it reports, then write again.");
  EXPECT_EQ(run({"task", "comment", "delete", "work:T-1", "C-1"}).exit_code, 0);
}

}  // namespace
}  // namespace veltrax::e2e::write_verbs
