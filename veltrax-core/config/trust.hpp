// The trusted-projects file: the project documents the user trusts to set
// what a project document may otherwise not (see load.hpp), one canonical
// path a line, in `veltrax/trusted-projects` in the configuration folder.
//
// `veltrax config trust` writes it through the functions here, and the
// loader reads it through `trust_line` and `lists_trust_line`, so the line
// a document is trusted by is the line the loader looks for. The file is
// replaced whole (a staged file renamed over it) under a lock on its
// folder, so two commands at once never lose a line, and one run twice
// adds nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/document.hpp"
#include "veltrax-core/config/private_file.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::core::config {

// The line that trusts the document at `document`: its canonical absolute
// path (the absolute one when it cannot be resolved), as text.
std::string trust_line(const std::filesystem::path& document);

// Whether the trust file's text holds `line` as one of its lines (a line
// may end with a carriage return).
bool lists_trust_line(std::string_view text, std::string_view line);

// What the loader decided about the project document it read.
struct ProjectTrustDecision {
  bool trusted = false;
  // The trusted file's canonical path: its settings carry it as their
  // origin, and its relative paths are measured from its folder, whatever
  // link it was reached through. Empty unless trusted.
  std::filesystem::path path;
  // When a trust is not honoured: why, as a clause, and what to do about
  // it; empty when there was none to honour.
  std::string not_honoured;
  std::string remedy;
  // The failure to read the trusted-projects file, which fails a load that
  // needs the trust.
  std::optional<ConfigError> unreadable;
};

// Whether the trusted-projects file is read, or taken to list the document
// (`config trust` loading the configuration as it would be once trusted).
enum class TrustList { read, assume_listed };

// Decides on the file that was read, `found` with status `read`, whether it
// is trusted: the file lists its canonical path, the file at that path is
// the one read, and neither the trusted-projects file nor the document
// could be changed by another user.
ProjectTrustDecision decide_project_trust(const std::filesystem::path& found,
                                          const FileStatus& read,
                                          const std::optional<std::filesystem::path>& trust_file,
                                          const FileReader& reader, TrustList list);

// Why the trusted-projects file `trust_file`, read with `status`, could be
// changed by another user (the file, or a folder above it or above what it
// links to); none when it could not.
std::optional<Exposure> trust_file_exposure(const std::filesystem::path& trust_file,
                                            const FileStatus& status);

// What `config trust` and `config trust --revoke` did.
struct ProjectTrust {
  // The document's line: its canonical path.
  std::string document;
  // The file holding the lines.
  std::string trust_file;
  // Whether the document is trusted now.
  bool trusted = false;
  // Whether this run changed the file; false when it already said so.
  bool changed = false;

  friend bool operator==(const ProjectTrust&, const ProjectTrust&) = default;
};

struct TrustedProject {
  std::string path;
  // Whether a file is still there.
  bool exists = false;

  friend bool operator==(const TrustedProject&, const TrustedProject&) = default;
};

// What `config trust --list` answers.
struct TrustedProjects {
  std::string trust_file;
  // In the file's order, each line once; blank lines are left out.
  std::vector<TrustedProject> documents;

  friend bool operator==(const TrustedProjects&, const TrustedProjects&) = default;
};

// The project document `config trust` works on: `given` when it names a
// `veltrax.yaml` file, else the one the loader finds searching upward from
// the folder `given` names, or from `working_dir` when nothing is given.
// The failure is a whole message with its next step.
std::expected<std::filesystem::path, std::string> locate_project_document(
    const std::optional<std::filesystem::path>& given, const std::filesystem::path& working_dir);

// Adds `line` to the trust file unless it holds it already. The failure is
// a whole message with its next step.
std::expected<ProjectTrust, std::string> add_trust_line(const std::filesystem::path& trust_file,
                                                        const std::string& line);

// Removes every line equal to `line` from the trust file.
std::expected<ProjectTrust, std::string> remove_trust_line(const std::filesystem::path& trust_file,
                                                           const std::string& line);

// The trust file's lines; none when it does not exist.
std::expected<TrustedProjects, std::string> read_trust_lines(
    const std::filesystem::path& trust_file);

void write_json(platform::JsonWriter& w, const ProjectTrust& report);
void write_json(platform::JsonWriter& w, const TrustedProject& entry);
void write_json(platform::JsonWriter& w, const TrustedProjects& report);

platform::json_schema::TypeDef project_trust_schema();
platform::json_schema::TypeDef trusted_project_schema();
platform::json_schema::TypeDef trusted_projects_schema();

}  // namespace veltrax::core::config
