/*
 * Loads `NAME=value` assignments into strings that are zeroed on release, and answers lookups by
 * name from those assignments and an environment snapshot. Parsing picks the path, holds the whole
 * file in one `Secret`, cuts lines as views into it and copies each value into a `Secret` of its
 * own. The report and the resolver both ask the snapshot first, so they agree on which layer
 * answers for a name. The schema functions at the end describe the JSON the `to_json` methods
 * write, so keys and layer words have to change in both places together.
 */
#include "veltrax-core/secrets.hpp"

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "platform/wiped_text.hpp"

namespace veltrax::core {
namespace {

using config::ConfigError;

// The refusal of line `number` of the file at `path`.
ConfigError line_refusal(const std::filesystem::path& path, std::size_t number, std::string message,
                         std::string next) {
  return ConfigError::setting(fmt::format("{}:{}", config::display_path(path), number),
                              std::move(message), std::move(next));
}

// One pair of matching quotation marks around the whole value is removed;
// nothing inside is unescaped.
std::string_view unquote(std::string_view value) {
  // The size test keeps a lone quotation mark from matching itself as both ends: `"` stays as it
  // is, `""` becomes empty, and `"abc'` is left alone because its marks differ.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Secret::Secret(std::string_view value) : value_(value) {}

// The bytes are copied before the original is wiped, so the caller must not need `text`
// afterwards.
Secret Secret::take(std::string& text) {
  Secret secret(text);
  platform::wipe_string(text);
  return secret;
}

Secret::Secret(const Secret& other) : value_(other.value_) {}

// The moved-from string may keep its bytes in a small inline buffer, so the
// value is copied and the source wiped rather than moved.
Secret::Secret(Secret&& other) noexcept : value_(other.value_) {
  other.wipe();
}

Secret& Secret::operator=(const Secret& other) {
  // Assigning a secret to itself has to be skipped, since the wipe below would destroy the value
  // before it is copied.
  if (this != &other) {
    // The old bytes are zeroed before the assignment, which could otherwise free the old buffer
    // unwiped or leave the tail of a longer value behind a shorter one.
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = other.value_;
    other.wipe();
  }
  return *this;
}

Secret::~Secret() {
  wipe();
}

void Secret::wipe() noexcept {
  platform::wipe_string(value_);
}

// These words go into the report's JSON and must equal the ones listed in
// `credential_layer_schema`.
std::string_view credential_layer_word(CredentialLayer layer) {
  return layer == CredentialLayer::Environment ? "environment" : "secrets-file";
}

std::string_view credential_layer_text(CredentialLayer layer) {
  return layer == CredentialLayer::Environment ? "environment" : "secrets file";
}

nlohmann::ordered_json ResolvedCredential::to_json() const {
  nlohmann::ordered_json out;
  out["variable"] = variable;
  out["resolved_from"] = credential_layer_word(resolved_from);
  return out;
}

nlohmann::ordered_json SecretsReport::to_json() const {
  nlohmann::ordered_json out;
  out["path"] =
      path ? nlohmann::ordered_json(config::display_path(*path)) : nlohmann::ordered_json(nullptr);
  // Set before the loop, so a report without variables still carries `[]` rather than lacking the
  // key.
  out["variables"] = nlohmann::ordered_json::array();
  for (const auto& variable : variables) out["variables"].push_back(variable.to_json());
  return out;
}

bool is_credential_name(std::string_view name) {
  // Explicit ASCII ranges do not depend on the locale and simply reject bytes above 127.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty test comes first because it guards `name[0]`. `_TOKEN2` passes, `2TOKEN` fails here,
  // and `MY-TOKEN` fails in the loop at the hyphen.
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) return false;
  for (const char c : name) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<std::filesystem::path> credentials_file_path(
    const config::EnvironmentSnapshot& environment) {
  if (auto file = environment.get_non_empty("VELTRAX_SECRETS_FILE")) {
    return std::filesystem::path(std::string(*file));
  }
  if (auto folder = config::config_dir(environment)) return *folder / "veltrax" / "secrets.env";
  return std::nullopt;
}

std::expected<Credentials, ConfigError> parse_credentials_file(
    config::EnvironmentSnapshot environment, const config::FileReader& reader) {
  Credentials credentials;
  // The path is worked out while `environment` is still intact; the next line moves it away.
  credentials.path = credentials_file_path(environment);
  credentials.environment = std::move(environment);
  // With no path the result still holds the environment, so names can be resolved from it alone.
  if (!credentials.path) return credentials;
  auto read = config::read_optional_document(*credentials.path, reader);
  if (!read) return std::unexpected(std::move(read.error()));
  // An absent file is no error: the path stays set, so the report can name what was looked for.
  if (!*read) return credentials;
  // The whole text holds secrets: keep it where it is wiped.
  const Secret text = Secret::take(**read);
  const std::string_view all = text.reveal();

  std::size_t number = 0;
  // `start` moves past each newline. For `A=1` newline `B=2` it goes 0, 4, 7 and stops at the
  // size, 7; a final newline adds no extra empty line.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    std::string_view line = all.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = end == std::string_view::npos ? all.size() : end + 1;
    // Counted before blank and comment lines are skipped, so a refusal names the line an editor
    // shows.
    ++number;

    line = platform::trim_white_space(line);
    // `#` starts a comment only at the front of a line; `A=x#y` keeps the value `x#y`.
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    // The first `=` splits the line, so `A=b=c` gives the name `A` and the value `b=c`.
    const std::size_t equals = line.find('=');
    // The refusal does not quote the line, so a value standing alone on it stays out of the
    // message.
    if (equals == std::string_view::npos) {
      return std::unexpected(
          line_refusal(*credentials.path, number, "this line is not `KEY=VALUE`",
                       "write it as `NAME=value`, comment it out with `#`, or delete it."));
    }
    const std::string_view name = platform::trim_white_space(line.substr(0, equals));
    if (!is_credential_name(name)) {
      return std::unexpected(line_refusal(
          *credentials.path, number,
          fmt::format("{} is not a usable environment variable name", platform::quoted_form(name)),
          "use letters, digits and underscores, starting with a letter or an underscore — the "
          "names this product reads are LINEAR_API_KEY and GH_PROJECTS_TOKEN."));
    }
    // Trimming happens before the quotation marks go, so spaces inside them survive.
    const Secret value(unquote(platform::trim_white_space(line.substr(equals + 1))));
    // The last assignment of a repeated name wins: `try_emplace` leaves an existing entry
    // untouched, and the assignment after it wipes the old value.
    auto [slot, added] = credentials.assignments.try_emplace(std::string(name), value);
    if (!added) slot->second = value;
  }
  return credentials;
}

SecretsReport secrets_report(const Credentials& credentials) {
  SecretsReport report;
  report.path = credentials.path;
  // Only names in the file are listed; a credential found solely in the environment does not
  // appear.
  for (const auto& [name, value] : credentials.assignments) {
    report.variables.push_back({name, credentials.environment.get_non_empty(name)
                                          ? CredentialLayer::Environment
                                          : CredentialLayer::SecretsFile});
  }
  return report;
}

std::optional<Secret> resolve_credential(const Credentials& credentials, std::string_view name) {
  if (auto exported = credentials.environment.get_non_empty(name)) return Secret(*exported);
  const auto found = credentials.assignments.find(name);
  // `A=` in the file yields an empty `Secret`, not none; only the environment treats an empty
  // value as unset.
  if (found != credentials.assignments.end()) return found->second;
  return std::nullopt;
}

std::optional<Secret> handshake_credential_lookup(
    const std::map<std::string, Secret, std::less<>>& secrets, std::string_view name) {
  const auto found = secrets.find(name);
  if (found == secrets.end()) return std::nullopt;
  return found->second;
}

namespace js = platform::json_schema;

js::TypeDef credential_name_schema() {
  return {"CredentialName", [] {
            // No pattern: the rule on the name is enforced where one is made.
            return js::newtype(
                js::text(),
                "The name of an environment variable a credential arrives under.\n\nA dedicated "
                "type rather than a plain string, because the domain is real and narrow (what a "
                "shell could have exported), and a report naming something outside it would be "
                "reporting a credential that no layer could ever resolve. A checked constructor "
                "is the only way to make one, so such a report cannot be built.");
          }};
}

js::TypeDef credential_layer_schema() {
  return {"CredentialLayer", [] {
            return js::words("Which layer answered for one credential name.")
                .word("environment",
                      "The process environment already defined it, so the file's value is "
                      "unused.")
                .word("secrets-file", "The credentials file supplied it.");
          }};
}

js::TypeDef resolved_credential_schema() {
  return {
      "ResolvedCredential", [] {
        return js::record("One credential name the file supplied, and where its value comes from.")
            .required("variable", js::ref(credential_name_schema()),
                      "The variable's name. Never its value.")
            .required("resolved_from", js::ref(credential_layer_schema()),
                      "The layer whose value a plugin would receive.");
      }};
}

js::TypeDef secrets_report_schema() {
  return {"SecretsReport", [] {
            return js::record("What the credentials file supplied, without supplying it.")
                .optional("path", js::text(),
                          "The file that was looked for, whether or not it was there.")
                .required("variables", js::array(js::ref(resolved_credential_schema())),
                          "Every name the file defines, in order.");
          }};
}

}  // namespace veltrax::core
