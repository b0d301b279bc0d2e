// Hand-written task files against every single-field change: the file's
// lines outside the changed entry stay as written, the entry's new lines are
// exactly the expected ones, and the task reads back with only that field
// changed. And two threads changing two fields of one task at once: both
// changes land.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <barrier>
#include <functional>
#include <thread>

#include "veltrax-local-md/editors.hpp"
#include "veltrax-local-md/tests/in_place.hpp"
#include "veltrax-local-md/update.hpp"

namespace veltrax::local_md {
namespace {

using testing::metadata_key;
using testing::task_refs;
using testing::TempTree;

// A complete comments section, placed after the body and the template answers of one corpus file,
// so that a content change has something behind the body to leave alone.
constexpr std::string_view kCorpusComments =
    "## Comments\n\n"
    "<!-- veltrax:comment id=\"c\" created_at=\"2025-01-01T00:00:00Z\" "
    "updated_at=\"2025-01-01T00:00:00Z\" -->\n### x\n\nHi\n\n<!-- /veltrax:comment -->\n";

struct CorpusFile {
  std::string name;
  std::string text;
};

// Each file is a different way to write front matter by hand. `|+` keeps trailing empty lines, so
// the empty line after `Kept` is part of the title, and list items may start in the first column.
// The last file has no entries at all, only an empty line. All five have the one-line content
// `Body`, which the check of a content change relies on.
std::vector<CorpusFile> corpus() {
  return {
      {"comments and quoting",
       "---\n# leading comment\ntitle: \"Quoted: title\"   # trailing\nstatus: 'todo'\n"
       "priority: medium\nlabels: [ui, \"api\"]\nmetadata:\n  # note\n  team.owner: 'ada'\n"
       "  team.tags: [a, b]\n---\nBody\n"},
      {"block scalars and lists",
       "---\ntitle: |+\n  Kept\n\nstatus: todo\nlabels:\n- one\n-   two\nmetadata:\n"
       "  team.owner: |+\n    kept\n\n  team.fold: >\n    folded\n    text\n"
       "delivers: [\"md:x\", \"md:y\"]\n---\nBody\n"},
      {"crlf",
       "---\r\ntitle: Windows\r\nstatus: todo\r\npriority: low\r\nmetadata:\r\n  team.owner: 1\r\n"
       "---\r\nBody\r\n"},
      {"answers and comments",
       "---\ntitle: Templated\nstatus: todo\ndelivered_by: [md:p]\n---\nBody\n\n"
       "<!-- veltrax:template-answers\nname: x\n-->\n\n" +
           std::string(kCorpusComments)},
      {"bare", "---\n\n---\nBody\n"},
  };
}

struct Change {
  std::string name;
  // The top-level key, or the metadata key, whose lines change; empty for
  // the content.
  std::string field;
  bool metadata = false;
  // Makes the change through the source. ASSERT macros need a function returning void, and a
  // failure inside one ends only that function, not the test that called it.
  std::function<void(LocalMdSource&)> apply;
  std::function<void(api::Task&)> expect;
  // The lines the change writes, given whether the file has a metadata block.
  std::function<std::vector<std::string>(bool has_metadata)> lines;
};

std::vector<Change> changes() {
  const auto fixed = [](std::vector<std::string> lines) { return [lines](bool) { return lines; }; };
  // Turns a function that fills a TaskUpdate into an apply step. The captures are by value because
  // the returned closure is called after changes() has returned.
  const auto update = [](std::function<void(api::TaskUpdate&)> fill) {
    return [fill](LocalMdSource& source) {
      api::TaskUpdate update;
      fill(update);
      auto done = source.update_task("t", update);
      ASSERT_TRUE(done.has_value()) << done.error().display();
    };
  };
  // A file without a metadata block needs its `metadata:` line written as well: `crlf` gains one
  // line and `bare` gains two.
  const auto new_metadata = [](bool has_metadata) {
    std::vector<std::string> lines;
    if (!has_metadata) lines.emplace_back("metadata:");
    lines.emplace_back("  \"team.new\": \"v\"");
    return lines;
  };
  return {
      {"status", "status", false,
       [](LocalMdSource& s) { ASSERT_TRUE(s.set_task_status("t", api::StatusCategory::done)); },
       [](api::Task& t) {
         t.status = {api::StatusCategory::done, "done"};
       },
       fixed({"status: done"})},
      {"priority", "priority", false,
       [](LocalMdSource& s) { ASSERT_TRUE(s.set_task_priority("t", api::Priority::high)); },
       [](api::Task& t) { t.priority = api::Priority::high; }, fixed({"priority: high"})},
      {"no priority", "priority", false,
       [](LocalMdSource& s) { ASSERT_TRUE(s.set_task_priority("t", api::Priority::none)); },
       [](api::Task& t) { t.priority = api::Priority::none; }, fixed({})},
      {"content", "", false,
       [](LocalMdSource& s) { ASSERT_TRUE(s.set_task_content("t", "Changed")); },
       [](api::Task& t) { t.content = "Changed"; }, fixed({"Changed"})},
      {"delivered_by", "delivered_by", false,
       [](LocalMdSource& s) { ASSERT_TRUE(s.set_delivered_by("t", task_refs({"md:z"}))); },
       [](api::Task& t) { t.delivered_by = task_refs({"md:z"}); },
       fixed({"delivered_by: [\"md:z\"]"})},
      {"new metadata key", "team.new", true,
       [](LocalMdSource& s) {
         auto done = s.set_task_metadata("t", metadata_key("team.new"), "v");
         ASSERT_TRUE(done.has_value()) << done.error().display();
       },
       [](api::Task& t) { t.metadata["team.new"] = "v"; }, new_metadata},
      {"held metadata key", "team.owner", true,
       [](LocalMdSource& s) {
         auto done = s.set_task_metadata("t", metadata_key("team.owner"), 2);
         ASSERT_TRUE(done.has_value()) << done.error().display();
       },
       [](api::Task& t) { t.metadata["team.owner"] = 2; },
       [](bool has_metadata) {
         // Three of the files hold this key. The other two have no metadata block, so there the
         // change adds the key together with its `metadata:` line. The key is written in double
         // quotes however the file had it.
         return has_metadata ? std::vector<std::string>{"  \"team.owner\": 2"}
                             : std::vector<std::string>{"metadata:", "  \"team.owner\": 2"};
       }},
      {"title", "title", false, update([](api::TaskUpdate& u) { u.title = "New title"; }),
       [](api::Task& t) { t.title = "New title"; }, fixed({"title: New title"})},
      {"delivers", "delivers", false,
       update([](api::TaskUpdate& u) { u.delivers = task_refs({"md:q"}); }),
       [](api::Task& t) { t.delivers = task_refs({"md:q"}); }, fixed({"delivers: [\"md:q\"]"})},
      {"removed metadata key", "team.owner", true,
       update([](api::TaskUpdate& u) { u.metadata_remove = {metadata_key("team.owner")}; }),
       [](api::Task& t) { t.metadata.erase("team.owner"); }, fixed({})},
  };
}

// Splits at line feeds and drops a carriage return before each, so one set of expected lines
// serves LF and CRLF files. Text ending in a line feed gives a last empty line: `a` plus a line
// feed becomes `a` and an empty string.
std::vector<std::string> corpus_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// Whether `line` opens the entry the change names.
bool opens_entry(const Change& change, std::string_view line) {
  if (!change.metadata) return line.starts_with(change.field + ":");
  const std::size_t lead = line.find_first_not_of(' ');
  // A top-level key has no indentation, and an empty line or one of spaces has no key; neither can
  // open a metadata entry.
  if (lead == 0 || lead == std::string_view::npos) return false;
  const auto key = parse_block_key(line.substr(lead));
  return key && key->key == change.field;
}

// A leading dash counts because YAML lets the items of a list stand in the same column as its key,
// as under `labels:` in the block scalar file.
bool continues_entry(std::string_view line) {
  return line.empty() || line.starts_with(' ') || line.starts_with('\t') || line.starts_with('-');
}

// Runs each of the ten changes on each of the five files, in a fresh tree, and checks the result
// both as a task read back and as a line difference between the old and the new text.
TEST(LocalMdCorpus, EverySingleFieldChangeTouchesOnlyItsOwnLines) {
  for (const auto& file : corpus()) {
    for (const auto& change : changes()) {
      const std::string label = file.name + " / " + change.name;
      TempTree tree(label);
      auto source = testing::md_source(tree);
      tree.write("tasks/t.md", file.text);
      api::Task expected = source->get_task("t").value().value();
      // The line feed in front limits the search to keys in the first column. It works for the
      // first key too, since `---` stands above it.
      const bool had_entry =
          change.field.empty() ||
          (change.metadata ? expected.metadata.contains(change.field)
                           : file.text.find("\n" + change.field + ":") != std::string::npos);
      change.apply(*source);
      const std::string after = tree.read("tasks/t.md");

      // Only that field reads differently.
      change.expect(expected);
      const api::Task read = source->get_task("t").value().value();
      EXPECT_TRUE(same_task_but_version(read, expected)) << label << "\n" << after;

      // A file with CRLF line breaks keeps them on every line it had; a new
      // content is written with line feeds, as every rendered body is.
      if (file.text.starts_with("---\r\n") && !change.field.empty()) {
        // Each line feed must follow a carriage return, so an entry written with a bare line feed
        // into a CRLF file is caught here; corpus_lines drops the carriage returns and would hide
        // it.
        for (std::size_t i = after.find('\n'); i != std::string::npos;
             i = after.find('\n', i + 1)) {
          ASSERT_EQ(after[i - 1], '\r') << label << "\n" << after;
        }
      }

      // The lines that differ are the entry's own.
      const auto old_lines = corpus_lines(file.text);
      const auto new_lines = corpus_lines(after);
      // Equal lines are counted from the front, then from the back, and what is left between is
      // the change. Setting no priority in the first file leaves four equal lines in front, so
      // only `priority: medium` is removed.
      std::size_t prefix = 0;
      while (prefix < old_lines.size() && prefix < new_lines.size() &&
             old_lines[prefix] == new_lines[prefix]) {
        ++prefix;
      }
      std::size_t suffix = 0;
      // The suffix may only use lines the prefix hasn't taken. Going from a, b, b to a, b gives
      // prefix 2 and suffix 0, hence one removed b; without the bound the two would overlap and
      // the ranges below would run backwards.
      while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
             old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
        ++suffix;
      }
      const std::vector<std::string> removed(old_lines.begin() + prefix, old_lines.end() - suffix);
      const std::vector<std::string> added(new_lines.begin() + prefix, new_lines.end() - suffix);

      const bool has_metadata = file.text.find("\nmetadata:") != std::string::npos;
      const bool changes_nothing = !had_entry && added.empty();
      EXPECT_EQ(added, changes_nothing ? std::vector<std::string>{} : change.lines(has_metadata))
          << label << "\n"
          << after;
      if (change.field.empty()) {
        // The content: nothing before the body's first line or after its last.
        const std::size_t closing =
            std::find(old_lines.begin() + 1, old_lines.end(), "---") - old_lines.begin();
        // closing is the index of the second `---`, as the search skips the first line. A prefix
        // longer than it means the front matter is unchanged up to and including that delimiter:
        // for `bare`, closing is 2 and the prefix 3.
        EXPECT_GT(prefix, closing) << label;
        EXPECT_EQ(removed, std::vector<std::string>{"Body"}) << label;
      } else {
        // An empty front matter's one empty line gives way to the first entry;
        // the last metadata entry goes with its `metadata:` line.
        std::size_t first = 0;
        while (first < removed.size() && removed[first].empty()) ++first;
        if (first < removed.size()) {
          const bool opens = opens_entry(change, removed[first]) ||
                             (change.metadata && removed[first] == "metadata:");
          EXPECT_TRUE(opens) << label << ": " << removed[first];
        }
        for (std::size_t i = first + 1; i < removed.size(); ++i) {
          EXPECT_TRUE(continues_entry(removed[i])) << label << ": " << removed[i];
        }
      }
    }
  }
}

TEST(LocalMdCorpus, TwoThreadsChangingTwoFieldsOfOneTaskBothLand) {
  TempTree tree;
  auto source = testing::md_source(tree);
  tree.write("tasks/t.md", "---\ntitle: T0\nstatus: todo\nmetadata:\n  a.n: 0\n---\nBody\n");
  constexpr int kRounds = 40;
  // Holds each thread until the other arrives, so that their rounds can overlap instead of one
  // thread finishing before the other starts.
  std::barrier start(2);
  std::thread titles([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i) {
      api::TaskUpdate update;
      update.title = "T" + std::to_string(i);
      auto done = source->update_task("t", update);
      // A failed ASSERT returns from this lambda only, so the thread still ends and can be joined.
      ASSERT_TRUE(done.has_value()) << done.error().display();
    }
  });
  std::thread counts([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i) {
      auto done = source->set_task_metadata("t", metadata_key("a.n"), i);
      ASSERT_TRUE(done.has_value()) << done.error().display();
    }
  });
  titles.join();
  counts.join();
  // Each thread's last value must be in the file. If one change wrote back text it had read before
  // the other's last change, that other field would show an earlier round. `a.n` has gained quotes
  // from being rewritten, while the status line is as it was.
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T" + std::to_string(kRounds) +
                                         "\nstatus: todo\nmetadata:\n  \"a.n\": " +
                                         std::to_string(kRounds) + "\n---\nBody\n");
}

}  // namespace
}  // namespace veltrax::local_md
