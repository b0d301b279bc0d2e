// Renders the corpus of templates, each case to its expected output or
// failure; template_oracle.py renders the same corpus with Jinja2 and
// compares.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/template/template.hpp"

namespace veltrax::platform::templating {
namespace {

using nlohmann::json;

struct Case {
  std::string name;
  std::map<std::string, std::string> templates;
  json context = json::object();
  std::string output;
  bool has_output = false;
  // "KIND TEMPLATE:LINE EXPRESSION", as `failure_line` writes it.
  std::string error;
};

// The corpus format: "=== NAME" opens a case, "--- TEMPLATE" a template of
// it (lines up to the next header, without the newline before that header),
// "--- context" its context as JSON, "--- output" the text it renders and
// "--- error" how it fails. Lines before the first case are comments.
std::vector<Case> read_corpus() {
  std::ifstream file(VELTRAX_SOURCE_DIR "/platform/tests/data/template_corpus.txt",
                     std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  if (text.ends_with("\n")) text.pop_back();
  std::vector<Case> cases;
  std::string* body = nullptr;
  std::string context_text;
  bool first_line = true;
  auto finish_context = [&] {
    if (!cases.empty() && !context_text.empty()) cases.back().context = json::parse(context_text);
    context_text.clear();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("=== ")) {
      finish_context();
      cases.push_back(Case{});
      cases.back().name = line.substr(4);
      body = nullptr;
      continue;
    }
    if (line.starts_with("--- ") && !cases.empty()) {
      finish_context();
      const std::string name = line.substr(4);
      Case& c = cases.back();
      if (name == "context") {
        body = &context_text;
      } else if (name == "output") {
        body = &c.output;
        c.has_output = true;
      } else if (name == "error") {
        body = &c.error;
      } else {
        body = &c.templates[name];
      }
      first_line = true;
      continue;
    }
    if (body == nullptr) continue;
    if (!first_line) body->push_back('\n');
    *body += line;
    first_line = false;
  }
  finish_context();
  return cases;
}

std::string_view kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntax:
      return "syntax";
    case ErrorKind::undefined:
      return "undefined";
    case ErrorKind::template_not_found:
      return "template-not-found";
    case ErrorKind::invalid_operation:
      return "invalid-operation";
    case ErrorKind::bad_arguments:
      return "bad-arguments";
    case ErrorKind::recursion_limit:
      return "recursion-limit";
  }
  return "?";
}

std::string failure_line(const Error& e) {
  return std::string(kind_word(e.kind)) + " " + e.template_name.value_or("?") + ":" +
         std::to_string(e.line.value_or(0)) + " " + e.expression;
}

TEST(TemplateOracle, RendersTheCorpus) {
  const std::vector<Case> cases = read_corpus();
  ASSERT_FALSE(cases.empty());
  json written = json::array();
  for (const Case& c : cases) {
    Environment env;
    env.set_loader([&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.templates.find(std::string(name));
      if (it == c.templates.end()) return std::nullopt;
      return it->second;
    });
    auto out = env.render("main", c.context);
    json result = {{"name", c.name}, {"templates", c.templates}, {"context", c.context}};
    if (c.has_output) {
      EXPECT_EQ(out.value_or("(fails: " + (out ? "" : out.error().message()) + ")"), c.output)
          << c.name;
    } else {
      EXPECT_EQ(out ? "(renders " + *out + ")" : failure_line(out.error()), c.error) << c.name;
    }
    if (out) {
      result["output"] = *out;
    } else {
      result["error"] = failure_line(out.error());
      result["message"] = out.error().message();
    }
    written.push_back(std::move(result));
  }
  // The oracle test runs this test with a file to write the results into.
  if (const char* path = std::getenv("VELTRAX_TEMPLATE_RESULTS")) {
    std::ofstream(path, std::ios::binary) << written.dump(1) << "\n";
  }
}

// Every prefix of every template of the corpus (most of them cut inside a
// tag, a string or an expression) compiles or fails with a placed syntax
// error; those that compile and end after a tag render or fail with a
// placed error.
TEST(TemplateOracle, EveryPrefixOfTheCorpusCompilesOrFailsCleanly) {
  for (const Case& c : read_corpus()) {
    for (const auto& [name, source] : c.templates) {
      for (std::size_t end = 0; end <= source.size(); ++end) {
        const std::string prefix = source.substr(0, end);
        auto r = check_syntax(prefix, name);
        if (!r) {
          EXPECT_EQ(r.error().kind, ErrorKind::syntax) << c.name;
          EXPECT_GE(r.error().line.value_or(0), 1u) << c.name;
          EXPECT_FALSE(r.error().detail.empty()) << c.name;
          continue;
        }
        if (end > 0 && prefix.back() != '}') continue;
        Environment env;
        env.set_loader([&](std::string_view asked) -> std::optional<std::string> {
          if (asked == name) return prefix;
          const auto it = c.templates.find(std::string(asked));
          if (it == c.templates.end()) return std::nullopt;
          return it->second;
        });
        auto out = env.render(name, c.context);
        if (!out) {
          EXPECT_TRUE(out.error().line.has_value()) << c.name << ": " << out.error().message();
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrax::platform::templating
