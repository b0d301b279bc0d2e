// Every read verb run over the shipped example and over a configuration
// with a source that cannot be built, in text and JSON, each run compared
// whole (exit code, standard output, standard error) with its golden file
// in e2e_golden/. Run with VELTRAX_E2E_UPDATE=1 to write the files afresh,
// then read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/yaml.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

const std::filesystem::path kSource = VELTRAX_SOURCE_DIR;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  std::string name;
  std::string fixture;  // a path below the source tree
  std::vector<std::string> args;
};

std::string fmt_task(const std::string& source, int i) {
  const auto id = source + "-" + std::to_string(i);
  return "        - {id: " + id + ", title: Task " + id +
         ", status: {category: todo, name: Todo}, labels: []}\n";
}

std::string example() {
  return "examples/veltrax.yaml";
}
std::string partial() {
  return "veltrax/tests/e2e_fixtures/partial.yaml";
}

// The configuration, with the example's Markdown folder beside it.
void write_fixture(const Sandbox& sandbox, const std::string& fixture) {
  sandbox.write_config(read_text(kSource / fixture));
  if (fixture == example()) {
    std::filesystem::copy(kSource / "examples/notes", sandbox.work() / "notes",
                          std::filesystem::copy_options::recursive);
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const auto both = [&](std::string name, std::string fixture, std::vector<std::string> args) {
    out.push_back({name + "-text", fixture, args});
    args.insert(args.begin(), "--json");
    out.push_back({name + "-json", std::move(fixture), std::move(args)});
  };
  both("task-list", example(), {"task", "list"});
  both("task-list-filtered", example(), {"task", "list", "--label", "backend", "--status", "done"});
  both("task-list-project", example(), {"task", "list", "--project", "work:launch", "--explain"});
  both("task-list-members-unqualified", example(),
       {"task", "list", "--members", "--project", "other:launch", "--source", "Bad"});
  both("task-list-bad-source", example(), {"task", "list", "--source", "work", "--source", "Bad"});
  both("task-show", example(), {"task", "show", "work:ENG-2"});
  both("task-show-no-comments", example(), {"task", "show", "work:ENG-2", "--no-comments"});
  both("task-show-missing", example(), {"task", "show", "work:ENG-99"});
  both("task-show-bare-id", example(), {"task", "show", "ENG-1"});
  both("task-show-many", example(), {"task", "show-many", "work:ENG-1", "ops:OPS-1", "work:ENG-3"});
  both("task-show-many-unknown", example(), {"task", "show-many", "work:ENG-1", "nowhere:X-1"});
  both("task-deps", example(), {"task", "deps", "work:ENG-3"});
  both("task-deps-reverse", example(),
       {"task", "deps", "work:ENG-1", "--direction", "depended-on-by"});
  both("project-list", example(), {"project", "list"});
  both("project-show", example(), {"project", "show", "work:launch"});
  both("project-show-markdown", example(), {"project", "show", "notes:guide"});
  both("project-deps", example(), {"project", "deps", "work:launch"});
  both("project-graph", example(), {"project", "graph", "work:launch"});
  out.push_back({"project-graph-format-json",
                 example(),
                 {"project", "graph", "work:launch", "--format", "json"}});
  both("task-show-markdown", example(), {"task", "show", "notes:write-the-guide"});
  both("task-deps-markdown", example(),
       {"task", "deps", "notes:write-the-guide", "--direction", "depended-on-by"});
  both("task-show-many-markdown", example(),
       {"task", "show-many", "notes:set-up-the-site", "notes:review/check-links"});
  out.push_back({"project-graph-markdown", example(), {"project", "graph", "notes:guide"}});
  out.push_back({"project-graph-markdown-format-json",
                 example(),
                 {"project", "graph", "notes:guide", "--format", "json"}});
  both("document-list", example(), {"document", "list"});
  both("document-show-markdown", example(), {"document", "show", "notes:style"});
  both("document-show", example(), {"document", "show", "work:beta-notes"});
  both("label-list", example(), {"label", "list"});
  both("search", example(), {"search", "cache"});
  both("search-markdown", example(), {"search", "guide", "--source", "notes"});
  both("search-projects", example(), {"search", "beta", "--kind", "project"});
  both("sources-list", example(), {"sources", "list"});
  both("bad-page-token", example(), {"task", "list", "--page", "not-a-token"});
  both("partial-task-list", partial(), {"task", "list"});
  both("partial-task-list-allowed", partial(), {"task", "list", "--allow-partial"});
  both("partial-label-list", partial(), {"label", "list", "--source", "broken"});
  both("broken-task-show", partial(), {"task", "show", "broken:B-1"});
  both("broken-sources-list", partial(), {"sources", "list"});
  return out;
}

class E2eGolden : public testing::TestWithParam<Case> {};

TEST_P(E2eGolden, MatchesItsGoldenFile) {
  const auto& c = GetParam();
  Sandbox sandbox;
  write_fixture(sandbox, c.fixture);
  check_golden(c.name, sandbox.run(c.args), sandbox);
}

INSTANTIATE_TEST_SUITE_P(Reads, E2eGolden, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (auto& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The same cases with every source of the fixture served by a host program
// as a `subprocess` source: `veltrax-source`, or `veltrax plugin-serve
// <KIND>`. The answers are the golden ones, but for the kind shown for a
// source that cannot be built (the program's kind, as its handshake never
// answered) and the stored assets of a Markdown document, which the
// protocol does not carry.
struct RelayedCase {
  Case golden;
  std::string relay;
};

// The fixture as JSON (which is YAML), each source's kind and settings
// handed to the relay.
std::string relayed_config(const std::string& yaml, const std::string& relay) {
  auto config = platform::parse_yaml_json(yaml);
  EXPECT_TRUE(config && *config) << (config ? "no document" : config.error());
  nlohmann::json out = config && *config ? **config : nlohmann::json::object();
  for (auto& [name, source] : out["sources"].items()) {
    const auto kind = source["plugin"].get<std::string>();
    nlohmann::json settings = source.value("config", nlohmann::json());
    source["plugin"] = "subprocess";
    if (relay == "veltrax_source") {
      source["config"] = {{"command", VELTRAX_SOURCE_BIN},
                          {"settings", {{"kind", kind}, {"config", settings}}}};
    } else {
      source["config"] = {
          {"command", VELTRAX_BIN}, {"args", {"plugin-serve", kind}}, {"settings", settings}};
    }
  }
  return out.dump(2) + "\n";
}

// What may differ, taken out of both transcripts: the broken source's kind
// (with the padding a longer kind word brings), and the asset listing of a
// Markdown document.
std::string without_allowed_differences(std::string text, const std::string& name) {
  const auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  if (name.starts_with("broken-sources-list")) {
    replace_all("subprocess", "in-memory");
    replace_all("  ", " ");
    replace_all("  ", " ");
  }
  if (name.starts_with("document-show-markdown")) {
    // The text form's listing runs up to standard error's header.
    if (const auto at = text.find("\nassets: "); at != std::string::npos) {
      text.erase(at, text.find("\n--- stderr") - at);
    }
    // The JSON form's list, empty or not.
    if (const auto at = text.find("\"assets\": ["); at != std::string::npos) {
      const auto end = text.compare(at + 11, 1, "]") == 0 ? at + 12 : text.find("\n  ]", at) + 4;
      text.erase(at, end - at);
    }
    replace_all("\n\n\n", "\n\n");
  }
  return text;
}

class E2eGoldenRelayed : public ::testing::TestWithParam<RelayedCase> {};

TEST_P(E2eGoldenRelayed, AnswersAsTheSourcesThemselves) {
  const auto& c = GetParam().golden;
  Sandbox sandbox;
  write_fixture(sandbox, c.fixture);
  sandbox.write_config(relayed_config(read_text(kSource / c.fixture), GetParam().relay));
  // A project document may start a program only once it is trusted.
  std::filesystem::create_directories(sandbox.user_config());
  std::ofstream(sandbox.user_config() / "trusted-projects")
      << std::filesystem::canonical(sandbox.work() / "veltrax.yaml").string() << "\n";
  const auto expected = read_text(kSource / "veltrax/tests/e2e_golden" / (c.name + ".txt"));
  EXPECT_EQ(without_allowed_differences(golden_transcript(sandbox.run(c.args), sandbox), c.name),
            without_allowed_differences(expected, c.name));
}

std::vector<RelayedCase> relayed_cases() {
  std::vector<RelayedCase> out;
  for (const auto* relay : {"veltrax_source", "plugin_serve"}) {
    for (auto c : cases()) out.push_back({std::move(c), relay});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Relayed, E2eGoldenRelayed, ::testing::ValuesIn(relayed_cases()),
                         [](const ::testing::TestParamInfo<RelayedCase>& info) {
                           std::string name = info.param.relay + "_" + info.param.golden.name;
                           for (auto& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The token of a text page's next-page hint; empty without one.
std::string next_page_token(const std::string& out) {
  constexpr std::string_view kHint = "next page: --page ";
  const auto at = out.find(kHint);
  if (at == std::string::npos) return "";
  const auto start = at + kHint.size();
  return out.substr(start, out.find('\n', start) - start);
}

// The first page's token, given back, yields the rest; the same token
// after a change of query is refused.
TEST(E2ePaging, ResumesWithTheTokenItPrinted) {
  Sandbox sandbox;
  write_fixture(sandbox, example());
  const auto first = sandbox.run({"task", "list", "--limit", "2"});
  check_golden("paging-first", first, sandbox);
  const auto token = next_page_token(first.out);
  ASSERT_FALSE(token.empty()) << first.out;

  check_golden("paging-second", sandbox.run({"task", "list", "--limit", "2", "--page", token}),
               sandbox);
  check_golden("paging-second-json",
               sandbox.run({"--json", "task", "list", "--limit", "2", "--page", token}), sandbox);
  check_golden("paging-other-query",
               sandbox.run({"task", "list", "--limit", "2", "--page", token, "--status", "todo"}),
               sandbox);
}

std::string two_sources(int a_tasks) {
  std::string yaml = "sources:\n";
  for (const auto& [name, count] : {std::pair{"a", a_tasks}, std::pair{"b", 3}}) {
    yaml += std::string("  ") + name +
            ":\n    plugin: in-memory\n    config:\n      capabilities: {max_page_size: 1}\n"
            "      tasks:\n";
    for (int i = 1; i <= count; ++i) {
      yaml += fmt_task(name, i);
    }
  }
  return yaml;
}

// A source that no longer holds the rows a token resumes refuses the
// token's cursor; the other source still answers, and the answer is partial.
TEST(E2ePaging, ASourceRefusingItsCursorLeavesAPartialAnswer) {
  Sandbox sandbox;
  sandbox.write_config(two_sources(3));
  const auto first = sandbox.run({"task", "list", "--limit", "2"});
  check_golden("refusal-first", first, sandbox);
  const auto token = next_page_token(first.out);
  ASSERT_FALSE(token.empty()) << first.out;

  sandbox.write_config(two_sources(1));
  check_golden("refusal-second", sandbox.run({"task", "list", "--limit", "2", "--page", token}),
               sandbox);
  check_golden("refusal-second-json",
               sandbox.run({"--json", "task", "list", "--limit", "2", "--page", token}), sandbox);
}

}  // namespace
}  // namespace veltrax::e2e
