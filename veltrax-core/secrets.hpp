// Credentials: the secrets file, resolution by name, and the report that
// names them without showing them.
//
// A source's settings name the environment variable its credential arrives
// under; the value comes from the process environment or, failing that,
// from the secrets file (`VELTRAX_SECRETS_FILE`, else `veltrax/secrets.env`
// in the configuration folder) of `KEY=VALUE` lines. Values live in
// `Secret`, which has no way to be printed and wipes its memory when it is
// released; everything that reports credentials reports their names and the
// layer that supplied them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/config/document.hpp"
#include "veltrax-core/config/environment.hpp"
#include "veltrax-core/config/error.hpp"

namespace veltrax::core {

// A credential's value. It cannot be formatted or streamed: the one way to
// the text is `reveal`, for the code that hands it to a backend. Its memory
// is overwritten with zeros when the value is replaced or destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view value);
  // The value of `text`, which is wiped.
  static Secret take(std::string& text);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  bool operator==(const Secret& other) const { return value_ == other.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

// Which layer answers for one credential name.
enum class CredentialLayer { Environment, SecretsFile };

// "environment" or "secrets-file".
std::string_view credential_layer_word(CredentialLayer layer);
// "environment" or "secrets file", as `config show` prints it.
std::string_view credential_layer_text(CredentialLayer layer);

// One name the secrets file defines and where its value comes from.
struct ResolvedCredential {
  std::string variable;
  CredentialLayer resolved_from = CredentialLayer::SecretsFile;

  // `variable`, then `resolved_from`.
  nlohmann::ordered_json to_json() const;

  bool operator==(const ResolvedCredential&) const = default;
};

// What the secrets file supplied, by name only.
struct SecretsReport {
  // The file looked for, whether or not it exists; none when there is none.
  std::optional<std::filesystem::path> path;
  // In name order.
  std::vector<ResolvedCredential> variables;

  // `path` (null when none), then `variables`.
  nlohmann::ordered_json to_json() const;

  bool operator==(const SecretsReport&) const = default;
};

// The run's credentials: the secrets file's assignments and the environment
// they are resolved against.
struct Credentials {
  std::optional<std::filesystem::path> path;
  config::EnvironmentSnapshot environment;
  std::map<std::string, Secret, std::less<>> assignments;
};

// Whether `name` can be an environment variable a credential arrives under:
// an ASCII letter or "_", then ASCII letters, digits and "_".
bool is_credential_name(std::string_view name);

// `VELTRAX_SECRETS_FILE` when set and not empty, else `veltrax/secrets.env`
// in the configuration folder, else none.
std::optional<std::filesystem::path> credentials_file_path(
    const config::EnvironmentSnapshot& environment);

// Reads the secrets file (a missing one defines nothing), or `Read` when it
// cannot be read and `Setting` naming "path:line" for a malformed line.
std::expected<Credentials, config::ConfigError> parse_credentials_file(
    config::EnvironmentSnapshot environment,
    const config::FileReader& reader = config::system_file_reader());

// The names the file defines, each with the layer that answers for it.
SecretsReport secrets_report(const Credentials& credentials);

// A non-empty value in the environment, else the file's value, else none.
std::optional<Secret> resolve_credential(const Credentials& credentials, std::string_view name);

// The lookup of a hosted source: the handshake's `secrets` by exact name,
// never the environment or a file.
std::optional<Secret> handshake_credential_lookup(
    const std::map<std::string, Secret, std::less<>>& secrets, std::string_view name);

// The published schemas of the report's types.
platform::json_schema::TypeDef credential_name_schema();
platform::json_schema::TypeDef credential_layer_schema();
platform::json_schema::TypeDef resolved_credential_schema();
platform::json_schema::TypeDef secrets_report_schema();

}  // namespace veltrax::core
