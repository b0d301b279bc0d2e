// A `github-projects` source built from its `config` block: every setting
// checked in a fixed order (the first failure is the one reported), the
// token read, the clients made, the status and priority mappings and the
// metadata fields resolved. Nothing is sent: a source that builds has only
// proved its settings well-formed and a token present.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
class RequestLog;

// Exactly `localhost`, `127.0.0.1` or `::1`, the host as the URL parser
// yields it (lower case, IPv4 normalised, IPv6 without brackets).
bool is_loopback_host(std::string_view host);
// `is_loopback_host` of the URL's host.
bool is_loopback_url(const platform::Url& url);

// `owner/name` of the `repository` setting, or its `config` refusal.
std::expected<OwnerName, api::SourceError> split_owner_name(std::string_view repository);

// The checks and the assembly, on a system clock of the source's own.
std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> connect_github(
    std::string_view source_name, const GitHubProjectsConfig& config,
    const api::CredentialLookup& credentials, std::shared_ptr<RequestLog> log);

// Reads the block, connects and puts `clock` in place. A `config` refusal
// begins "source {name}: ", an `auth` one always gets that prefix.
std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> build_github_projects_source(
    std::string_view source_name, const nlohmann::json& config,
    const api::CredentialLookup& credentials, std::shared_ptr<RequestLog> log,
    std::shared_ptr<api::Clock> clock);

// A source for the board reports under `sources`, with a log of its own;
// errors come without the source prefix.
std::expected<std::unique_ptr<GitHubProjectsSource>, api::SourceError> build_report_client(
    std::string_view source_name, const GitHubProjectsConfig& config,
    const api::CredentialLookup& credentials);

}  // namespace veltrax::github
