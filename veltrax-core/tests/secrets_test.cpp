/*
 * Checks how credentials are located, read from a file of `KEY=VALUE` lines and resolved against
 * the environment, without touching the real disk or process environment. Each test builds a
 * snapshot with `env` and a reader with `files`, passes both to `parse_credentials_file`, and then
 * inspects the credentials, resolves a name or renders the report. Two rules recur: an environment
 * variable beats the file unless it is empty, and values must not show up in errors or reports.
 * The last tests cover the handshake lookup and the `Secret` type by themselves.
 */
#include "veltrax-core/secrets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace veltrax::core {
namespace {

using config::ConfigError;
using config::EnvironmentSnapshot;

// A file system holding only the given files.
config::FileReader files(std::map<std::string, std::string> contents) {
  // Captures the map by value, so the reader stays usable after `files` has returned.
  return [contents](const std::filesystem::path& path)
             -> std::expected<std::optional<config::ReadFile>, std::string> {
    const auto found = contents.find(path.string());
    // An absent file is a successful read of nothing, which is different from the
    // `std::unexpected` of a failed read. The missing-file test relies on that difference.
    if (found == contents.end()) return std::nullopt;
    return config::ReadFile{found->second, {}};
  };
}

EnvironmentSnapshot env(std::map<std::string, std::string, std::less<>> values) {
  EnvironmentSnapshot snapshot;
  snapshot.values = std::move(values);
  return snapshot;
}

// Unwraps each `Secret` into a plain string so that a whole file can be compared with an expected
// map.
std::map<std::string, std::string> revealed(const Credentials& credentials) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : credentials.assignments) out[name] = value.reveal();
  return out;
}

TEST(SecretsFileTest, LocatesTheFile) {
  // The order is the explicit variable, then `XDG_CONFIG_HOME`, then `.config` under `HOME`. An
  // empty variable counts as unset, so the second case falls through to `/h`, and with nothing set
  // there is no path at all.
  EXPECT_EQ(credentials_file_path(env({{"VELTRAX_SECRETS_FILE", "s.env"}, {"HOME", "/h"}})),
            std::filesystem::path("s.env"));
  EXPECT_EQ(credentials_file_path(env({{"VELTRAX_SECRETS_FILE", ""}, {"HOME", "/h"}})),
            std::filesystem::path("/h/.config/veltrax/secrets.env"));
  EXPECT_EQ(credentials_file_path(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            std::filesystem::path("/x/veltrax/secrets.env"));
  EXPECT_EQ(credentials_file_path(env({})), std::nullopt);
}

TEST(SecretsFileTest, ReadsAssignments) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // Quotes are removed only as a matching pair, so `"unbalanced` and `'mixed"` keep theirs.
  // `export` is dropped only as a separate word: `export=value` and `exportFOO=1` define those
  // very names. The first `=` splits the line, a `#` after it belongs to the value, and the later
  // of two assignments wins.
  const std::vector<Case> cases = {
      {"# keys\n\nexport FOO=\"a b\"\nFOO='later'\n", {{"FOO", "later"}}},
      {"FOO=\"unbalanced\nBAR=\" \"\n", {{"FOO", "\"unbalanced"}, {"BAR", " "}}},
      {"export=value\n", {{"export", "value"}}},
      {"  \u00a0A_1 = x=y # not a comment \r\nB=\r\nC='mixed\"",
       {{"A_1", "x=y # not a comment"}, {"B", ""}, {"C", "'mixed\""}}},
      {"", {}},
      {"exportFOO=1", {{"exportFOO", "1"}}},
  };
  for (const auto& c : cases) {
    const auto read =
        parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}), files({{"/s", c.text}}));
    // The streamed message is evaluated only on failure, so `error()` is not called on a result
    // that holds a value.
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(revealed(*read), c.expected) << c.text;
  }
}

TEST(SecretsFileTest, WindowsLineEndingsReadTheSame) {
  const auto unix_read =
      parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}), files({{"/s", "A=1\nB=2\n"}}));
  const auto windows_read = parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}),
                                                   files({{"/s", "A=1\r\nB=2\r\n"}}));
  // Were the carriage return kept, the second read would give `1\r` instead of `1`.
  EXPECT_EQ(revealed(*unix_read), revealed(*windows_read));
}

TEST(SecretsFileTest, RefusesMalformedLinesByNumber) {
  struct Case {
    std::string text;
    std::string key;
    std::string message;
  };
  // The key is the path and a line number counted from 1, with comments and blank lines included:
  // `1FOO` follows one of each and is reported as `/s:3`.
  const std::vector<Case> cases = {
      {"# c\n\n1FOO=x\n", "/s:3", "\"1FOO\" is not a usable environment variable name"},
      {"=x", "/s:1", "\"\" is not a usable environment variable name"},
      {"A=1\nFOO\n", "/s:2", "this line is not `KEY=VALUE`"},
      {"MY-KEY=x", "/s:1", "\"MY-KEY\" is not a usable environment variable name"},
  };
  for (const auto& c : cases) {
    const auto read =
        parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}), files({{"/s", c.text}}));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, ConfigError::Kind::Setting);
    EXPECT_EQ(read.error().key, c.key);
    EXPECT_EQ(read.error().message, c.message);
  }
  // A line without `=` may be a bare secret, so the error must not quote it, although a bad name
  // before an `=` is quoted.
  const auto value_hidden = parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}),
                                                   files({{"/s", "hunter2-secret-value\n"}}));
  EXPECT_EQ(value_hidden.error().text().find("hunter2"), std::string::npos);
}

TEST(SecretsFileTest, MissingFileDefinesNothingAndUnreadableFails) {
  const auto missing = parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/none"}}), files({}));
  ASSERT_TRUE(missing);
  // The path is reported even though no file is there; it is null only when no location could be
  // worked out, as in the next case.
  EXPECT_EQ(secrets_report(*missing).to_json().dump(), R"({"path":"/none","variables":[]})");
  const auto no_folder = parse_credentials_file(env({}), files({}));
  EXPECT_EQ(secrets_report(*no_folder).to_json().dump(), R"({"path":null,"variables":[]})");

  const config::FileReader failing = [](const std::filesystem::path&)
      -> std::expected<std::optional<config::ReadFile>, std::string> {
    return std::unexpected("Permission denied (os error 13)");
  };
  const auto unreadable = parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}), failing);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), ConfigError::read("/s", "Permission denied (os error 13)"));
  // The byte `0xff` cannot occur in UTF-8, and the result is the same kind of error as a failed
  // read.
  const auto not_utf8 =
      parse_credentials_file(env({{"VELTRAX_SECRETS_FILE", "/s"}}), files({{"/s", "A=\xff\n"}}));
  EXPECT_EQ(not_utf8.error(), ConfigError::read("/s", "stream did not contain valid UTF-8"));
}

TEST(CredentialResolutionTest, EnvironmentWinsUnlessEmpty) {
  struct Case {
    std::map<std::string, std::string, std::less<>> environment;
    std::optional<std::string> resolved;
    std::string layer;
  };
  const std::vector<Case> cases = {
      {{}, "val-from-f1le", "secrets-file"},
      {{{"FOO", ""}}, "val-from-f1le", "secrets-file"},
      {{{"FOO", "exported"}}, "exported", "environment"},
  };
  for (const auto& c : cases) {
    // Copied because the case is const and `env` takes over the map it is given.
    auto environment = c.environment;
    environment["VELTRAX_SECRETS_FILE"] = "/s";
    const auto credentials =
        parse_credentials_file(env(std::move(environment)), files({{"/s", "FOO=val-from-f1le\n"}}));
    ASSERT_TRUE(credentials);
    const auto resolved = resolve_credential(*credentials, "FOO");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->reveal(), c.resolved);
    const auto report = secrets_report(*credentials).to_json();
    EXPECT_EQ(report["variables"][0]["resolved_from"], c.layer);
    // Works only while the value is not part of the report's own words, so a value such as `file`
    // would fail against `secrets-file`.
    EXPECT_EQ(report.dump().find(*c.resolved), std::string::npos);
  }
  // A name that no file defines still resolves from the environment.
  const auto only_env = parse_credentials_file(env({{"BAR", "x"}}), files({}));
  EXPECT_EQ(resolve_credential(*only_env, "BAR")->reveal(), "x");
  EXPECT_FALSE(resolve_credential(*only_env, "NONE"));
}

TEST(CredentialResolutionTest, HandshakeLookupIsExact) {
  // Unlike `resolve_credential`, this lookup returns an empty value as found. It matches case
  // exactly and consults the given map alone, so `HOME` is not found even where the process has it
  // set.
  const std::map<std::string, Secret, std::less<>> secrets{{"TOKEN", Secret("")}};
  EXPECT_EQ(handshake_credential_lookup(secrets, "TOKEN")->reveal(), "");
  EXPECT_FALSE(handshake_credential_lookup(secrets, "token"));
  EXPECT_FALSE(handshake_credential_lookup(secrets, "HOME"));
}

TEST(SecretTest, CopiesAndMovesKeepTheValue) {
  Secret a("s3cret");
  Secret b = a;
  Secret c = std::move(b);
  EXPECT_EQ(c.reveal(), "s3cret");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the move wipes its source
  // Assigning over a `Secret` that already holds a value must replace it entirely.
  a = Secret("other");
  EXPECT_EQ(a.reveal(), "other");
}

}  // namespace
}  // namespace veltrax::core
