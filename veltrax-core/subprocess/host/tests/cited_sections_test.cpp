// Every section of docs/plugin-protocol.md that a message or a schema
// description sends its reader to is a heading of that document.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace veltrax::core::subprocess::host {
namespace {

const std::filesystem::path kRepository = VELTRAX_SOURCE_DIR;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sections cited by the program's own code (tests are left out: they
// repeat the messages).
std::set<std::string> cited_sections() {
  static const std::regex kCitation(
      R"((?:docs/plugin-protocol\.md|the protocol document's) (§[0-9]+(?:\.[0-9]+)*[a-z]?))");
  std::set<std::string> cited;
  for (const auto* folder :
       {"platform", "veltrax-plugin-api", "veltrax-core", "veltrax-in-memory", "veltrax-local-md",
        "veltrax-linear", "veltrax-github-projects", "veltrax"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kRepository / folder)) {
      const auto& path = entry.path();
      if (path.string().find("/tests/") != std::string::npos) continue;
      if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
      const auto text = file_text(path);
      for (std::sregex_iterator it(text.begin(), text.end(), kCitation), end; it != end; ++it) {
        cited.insert((*it)[1]);
      }
    }
  }
  return cited;
}

std::set<std::string> heading_sections() {
  static const std::regex kHeading(R"(^#+ (§[0-9]+(?:\.[0-9]+)*[a-z]?) )");
  std::set<std::string> headings;
  std::istringstream lines(file_text(kRepository / "docs/plugin-protocol.md"));
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, kHeading)) headings.insert(match[1]);
  }
  return headings;
}

TEST(ProtocolDocument, EveryCitedSectionIsAHeading) {
  const auto cited = cited_sections();
  const auto headings = heading_sections();
  // The messages that cite the document are known to exist.
  for (const auto* section : {"§3.1", "§3.5", "§3.6", "§4", "§4.9a"}) {
    EXPECT_TRUE(cited.contains(section)) << section;
  }
  for (const auto& section : cited) {
    EXPECT_TRUE(headings.contains(section)) << section << " is cited but is no heading";
  }
}

}  // namespace
}  // namespace veltrax::core::subprocess::host
