/*
 * Turns settings into a GitHubProjectsSource, returning a SourceError at the first check that
 * fails. connect_github does the work: it tests names and ranges, then the endpoint, then fetches
 * the token, resolves the mappings, makes the HTTP clients, and only at the end moves it all into
 * one object, so no half-built source ever leaves it. build_github_projects_source wraps it for
 * raw JSON, adding the source prefix to errors and replacing the clock. build_report_client wraps
 * it for settings already read, with a fresh log and the system clock kept.
 */
#include "veltrax-github-projects/connect.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "platform/wiped_text.hpp"
#include "veltrax-github-projects/metadata_fields.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {
namespace {

using api::SourceError;

// Compares ranges by hand, so the locale has no say and a byte of a multi-byte UTF-8 character is
// simply not a match.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// GitHub's login rule: 1-39 letters, digits and single inner hyphens.
bool is_github_login(std::string_view login) {
  if (login.empty() || login.size() > 39) return false;
  // The empty login has already returned, so front() and back() have a character to read.
  if (login.front() == '-' || login.back() == '-') return false;
  // With the edge test above this leaves single inner hyphens: "a-b" passes, "a--b" and "-a" do
  // not.
  if (login.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(login, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// "." and ".." consist of permitted characters, so they need a test of their own. A slash is not
// permitted, which split_owner_name relies on.
bool is_repository_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::ranges::all_of(
      name, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// A digit may follow but not lead: "GH_1" passes, "1GH" does not. The lead test also refuses an
// empty name before substr(1) is reached.
bool is_environment_name(std::string_view name) {
  const auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (name.empty() || !start(name.front())) return false;
  return std::ranges::all_of(name.substr(1), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_loopback_url(const platform::Url& url) {
  std::string_view host = url.host();
  // An IPv6 host may still carry its URL brackets, so "[::1]" is cut to "::1" before the
  // comparison. The size test keeps front() and back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return is_loopback_host(host);
}

std::expected<OwnerName, api::SourceError> split_owner_name(std::string_view repository) {
  // Splits at the first slash and leaves the rest to the name check: "a/b/c" gives owner "a" and
  // name "b/c", which is refused for its slash. "/b" and "a/" fail too, as an empty owner and an
  // empty name.
  const std::size_t slash = repository.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(SourceError::config(
        fmt::format("repository must be spelled owner/name; {} names no repository",
                    platform::quoted_form(repository))));
  }
  const std::string_view owner = repository.substr(0, slash);
  const std::string_view name = repository.substr(slash + 1);
  if (!is_github_login(owner) || !is_repository_name(name)) {
    return std::unexpected(SourceError::config(fmt::format(
        "repository must be spelled owner/name with a GitHub login and one repository name; {} "
        "is not",
        platform::quoted_form(repository))));
  }
  return OwnerName{std::string(owner), std::string(name)};
}

std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> connect_github(
    std::string_view source_name, const GitHubProjectsConfig& config,
    const api::CredentialLookup& credentials, std::shared_ptr<RequestLog> log) {
  // Errors made directly in this function carry no source name; build_github_projects_source adds
  // it for its own callers.
  if (!is_github_login(config.owner)) {
    return std::unexpected(SourceError::config(
        "owner must be 1-39 ASCII letters, digits, or single hyphens, and cannot start or end "
        "with a hyphen"));
  }
  constexpr auto kMaxProjectNumber =
      static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  // The setting is unsigned, but the upper half of its range is refused: 2147483647 passes,
  // 2147483648 does not. An absent member arrives as 0 and fails the lower bound.
  if (config.project_number < 1 || config.project_number > kMaxProjectNumber) {
    return std::unexpected(SourceError::config(
        fmt::format("project_number must be between 1 and {}", kMaxProjectNumber)));
  }
  if (!is_environment_name(config.token_env)) {
    return std::unexpected(
        SourceError::config("token_env must be a valid environment-variable name"));
  }
  std::optional<OwnerName> repository;
  // An absent repository stays empty and is fine. One written as an empty string is not the same:
  // it has no slash, so the split refuses it.
  if (config.repository) {
    auto split = split_owner_name(*config.repository);
    if (!split) return std::unexpected(std::move(split.error()));
    repository = std::move(*split);
  }
  auto endpoint = platform::Url::parse(config.endpoint);
  if (!endpoint) {
    return std::unexpected(SourceError::config("endpoint is not a valid URL: " + endpoint.error()));
  }
  // The token goes as a plain header: in clear only to this machine, named
  // by an address, since a name (`localhost` too) is the resolver's to map.
  const bool loopback_address = endpoint->host() != "localhost" && is_loopback_url(*endpoint);
  if (!(endpoint->scheme() == "https" || (endpoint->scheme() == "http" && loopback_address))) {
    return std::unexpected(SourceError::config(
        "endpoint must use HTTPS (HTTP is accepted only for a loopback test server, at a "
        "loopback IP address such as 127.0.0.1)"));
  }
  // A password in the URL would be sent with every request and shown
  // wherever the settings are; the token has its own place.
  if (endpoint->has_userinfo()) {
    return std::unexpected(SourceError::config(
        "endpoint must not carry a user name or password; give the token through the variable "
        "token_env names"));
  }
  // A fragment is never sent: it would only make one endpoint look like
  // another, to the item locks writers take turns by.
  if (endpoint->fragment()) {
    return std::unexpected(SourceError::config(
        "endpoint must not carry a fragment (a `#` and what follows): it is never sent; remove "
        "it"));
  }
  // A null lookup is treated like an unset variable and ends in the same auth error below.
  std::optional<std::string> found = credentials ? credentials(config.token_env) : std::nullopt;
  // Held wiped from here on, whatever ends the build.
  platform::WipedText token(found ? std::string_view(*found) : std::string_view());
  // Has to come after the token is built, because that reads this string. From here WipedText is
  // the holder to use.
  if (found) platform::wipe_string(*found);
  // Unset, empty and white-space-only values share one error, which names the variable and never
  // shows its value.
  if (token.empty() || platform::is_blank(token.view())) {
    return std::unexpected(SourceError::auth(fmt::format(
        "environment variable {} is missing or empty; set it to a fine-grained GitHub token "
        "granting Projects and Issues read/write plus Pull requests read-only access for every "
        "repository represented on the board",
        config.token_env)));
  }
  // Uses the endpoint while it is still intact; the assembly at the end moves it away.
  auto attachment_client = build_attachment_client(*endpoint);
  if (!attachment_client) {
    return std::unexpected(SourceError::config("cannot build attachment HTTP client: " +
                                               attachment_client.error().message));
  }
  // One mapping is resolved twice, once for each item kind, since tasks and projects are held
  // apart. The results go into .statuses in this order, task first.
  auto task_statuses =
      resolve_status_mapping(config.status_mapping, source_name, api::ItemKind::task);
  if (!task_statuses) return std::unexpected(std::move(task_statuses.error()));
  auto project_statuses =
      resolve_status_mapping(config.status_mapping, source_name, api::ItemKind::project);
  if (!project_statuses) return std::unexpected(std::move(project_statuses.error()));
  std::optional<ResolvedPriorityMapping> priority_mapping;
  // An absent block leaves the source with no priority mapping. A block that is present but sets
  // no level is still validated, so the two cases must not be merged.
  if (config.priority_mapping) {
    auto resolved = validate_priority_mapping(*config.priority_mapping, source_name);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    priority_mapping = std::move(*resolved);
  }
  auto metadata_fields = validate_metadata_fields(config.metadata_fields, source_name);
  if (!metadata_fields) return std::unexpected(std::move(metadata_fields.error()));
  auto graphql_client = platform::HttpClient::create();
  if (!graphql_client) {
    return std::unexpected(
        SourceError::config("cannot build HTTP client: " + graphql_client.error().message));
  }
  auto pacing = resolve_pacing(config.pacing, source_name);
  if (!pacing) return std::unexpected(std::move(pacing.error()));
  // Nothing can be refused after this point, so the locals are moved out freely. The designated
  // initialisers must keep the order in which the struct declares its fields, or this does not
  // compile.
  return std::unique_ptr<GitHubProjectsSource>(new GitHubProjectsSource{
      .name = std::string(source_name),
      .owner = config.owner,
      .project_number = config.project_number,
      .endpoint = std::move(*endpoint),
      .token = std::move(token),
      .token_env = config.token_env,
      .graphql_client = std::move(*graphql_client),
      .clock = api::make_system_clock(),
      .request_log = std::move(log),
      .pacing = *pacing,
      .repository = std::move(repository),
      .statuses = {std::move(*task_statuses), std::move(*project_statuses)},
      .priority_mapping = std::move(priority_mapping),
      .metadata_fields = std::move(*metadata_fields),
      .attachment_client = std::move(*attachment_client),
  });
}

std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> build_github_projects_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials, std::shared_ptr<RequestLog> log,
    std::shared_ptr<api::Clock> clock) {
  // The reader takes its value by copy. The parentheses matter: json{config} can build a
  // one-element array around the block, and the reader accepts arrays as a form of their own.
  auto settings = read_github_projects_config_value(nlohmann::json(config));
  if (!settings) return std::unexpected(api::config_block_error(source_name, settings.error()));
  auto source = connect_github(source_name, *settings, credentials, std::move(log));
  if (!source) {
    SourceError error = std::move(source.error());
    const std::string prefix = fmt::format("source {}: ", source_name);
    const bool prefixed = error.message && error.message->starts_with(prefix);
    // Helpers that are given source_name may already have put the prefix on a config error, hence
    // the test against doubling it. For a source named "board", "owner must be ..." becomes
    // "source board: owner must be ...". Kinds other than config and auth pass through unchanged.
    if ((error.kind == api::SourceErrorKind::config && !prefixed) ||
        error.kind == api::SourceErrorKind::auth) {
      error.message = prefix + error.message.value_or("");
    }
    return std::unexpected(std::move(error));
  }
  (*source)->clock = std::move(clock);
  return source;
}

std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> build_report_client(
    std::string_view source_name, const GitHubProjectsConfig& config,
    const api::CredentialLookup& credentials) {
  return connect_github(source_name, config, credentials, std::make_shared<RequestLog>());
}

}  // namespace veltrax::github
