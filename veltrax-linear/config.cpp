/*
 * Turns the `config` block of a Linear source into a checked LinearConfig and describes the same
 * block as a JSON Schema. read_linear_config hands the parsed value to the record reader, which
 * fills the struct through read_json: that starts from the defaults and passes the members through
 * their checks, and a refusal comes back as plain text. The string checks keep no state and return
 * their input unchanged or a refusal, so they can be called without a reader. Reader and schema
 * share default_linear_config but list the members separately, so a new member has to be added to
 * both.
 */
#include "veltrax-linear/config.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

namespace veltrax::linear {

namespace js = platform::json_schema;
using api::JsonKind;
using api::JsonReader;

// The braces fill LinearConfig by position: key variable, team, endpoint, status mapping, project.
// Team and project have the same type, as do key variable and endpoint, so swapping either pair
// would still compile.
LinearConfig default_linear_config() {
  return {std::string(DEFAULT_LINEAR_API_KEY_ENV), std::nullopt,
          std::string(DEFAULT_LINEAR_ENDPOINT), api::StatusMapping{}, std::nullopt};
}

std::expected<std::string, std::string> check_api_key_env(std::string value) {
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The emptiness test comes first because value[0] is read right after it. The ranges are plain
  // ASCII whatever the locale: `_K2` passes, `2KEY` fails here, and `Linear_Key` fails in the loop
  // at its second character.
  bool valid = !value.empty() && (capital(value[0]) || value[0] == '_');
  for (std::size_t i = 1; valid && i < value.size(); ++i) {
    const char c = value[i];
    valid = capital(c) || (c >= '0' && c <= '9') || c == '_';
  }
  // The text leaves the value out, so an API key pasted here in place of a variable name is not
  // echoed in the message.
  if (!valid) return std::unexpected(std::string("must be an uppercase environment-variable name"));
  return value;
}

std::expected<std::string, std::string> check_linear_team(std::string value) {
  // Blank is refused, but nothing is trimmed: a team written with a space around it keeps that
  // space.
  if (platform::is_blank(value)) return std::unexpected(std::string("must not be empty"));
  return value;
}

std::expected<std::string, std::string> check_linear_project_id(std::string value) {
  if (platform::is_blank(value))
    return std::unexpected(std::string("a project id cannot be blank"));
  return value;
}

std::expected<std::string, std::string> check_endpoint(std::string value) {
  // Parsed only to be inspected: the string returned at the end is the one given, not a form
  // rebuilt from the parsed URL.
  const auto url = platform::Url::parse(value);
  if (!url) return std::unexpected(url.error());
  // Later checks rely on this one: past it the scheme is https or http, so the loopback rule has
  // only http to look at.
  if (url->scheme() != "https" && url->scheme() != "http") {
    return std::unexpected(std::string("must use http or https"));
  }
  // A password in the URL would be sent with every request and shown
  // wherever the settings are; the key has its own place.
  if (url->has_userinfo()) {
    return std::unexpected(
        std::string("must not carry a user name or password; give the API key through the variable "
                    "api_key_env names"));
  }
  // A fragment is never sent: it would only make one endpoint look like
  // another, to the item locks writers take turns by.
  if (url->fragment()) {
    return std::unexpected(std::string(
        "must not carry a fragment (a `#` and what follows): it is never sent; remove it"));
  }
  // The key goes as a plain header: in clear only to this machine.
  if (url->scheme() == "http" && !url->is_loopback_ip_literal()) {
    // A host name such as `localhost` is no IP literal, so it is refused over http too: where it
    // leads depends on name resolution.
    return std::unexpected(
        std::string("must use https, or http to a loopback IP address such as 127.0.0.1"));
  }
  return value;
}

namespace {

using LinearCheck = std::expected<std::string, std::string> (*)(std::string);

// A string member passed through its check.
auto linear_checked_string(LinearCheck check) {
  // The check is a function pointer captured by value, so the reader stays usable after this
  // function has returned.
  return [check](JsonReader& in, std::string& out) {
    std::string text;
    if (!api::read_json(in, text)) return false;
    auto checked = check(std::move(text));
    if (!checked) return in.fail(checked.error());
    // Assigned only once the check has passed; on a refusal `out` still holds the default that
    // read_json put there.
    out = std::move(*checked);
    return true;
  };
}

// null is absent; a string passes its check.
auto linear_checked_optional(LinearCheck check) {
  return [check](JsonReader& in, std::optional<std::string>& out) {
    // Only null means absent. An empty string goes through the check and is refused, so `"team":
    // ""` is an error and not a way to unset the team.
    return api::read_optional(in, out, linear_checked_string(check));
  };
}

bool read_linear_status_mapping(JsonReader& in, api::StatusMapping& out) {
  // Peeking consumes nothing, so a value of the wrong kind is refused with a message naming the
  // expected object before any of it is read.
  if (in.peek() != JsonKind::object) {
    return in.invalid_type("a status_mapping object keyed by status category");
  }
  // The shared mapping reader takes a whole JSON value, so the member is read into one first; its
  // refusal is then reported through this reader.
  nlohmann::json value;
  if (!in.read_any(value)) return false;
  auto mapping = api::read_status_mapping(std::move(value));
  if (!mapping) return in.fail(mapping.error());
  out = std::move(*mapping);
  return true;
}

}  // namespace

bool read_json(JsonReader& in, LinearConfig& out) {
  // Set before reading, so members left out keep their defaults. After a false return `out` may be
  // partly filled and should not be used.
  out = default_linear_config();
  // The order of these calls is the order of the array form: `["MY_KEY", "ENG"]` sets api_key_env
  // and team and leaves the other three at their defaults. Moving a line changes what existing
  // arrays mean.
  return api::RecordReader(in, "LinearConfig")
      .defaulted("api_key_env", out.api_key_env, linear_checked_string(check_api_key_env))
      .defaulted("team", out.team, linear_checked_optional(check_linear_team))
      .defaulted("endpoint", out.endpoint, linear_checked_string(check_endpoint))
      .defaulted("status_mapping", out.status_mapping, read_linear_status_mapping)
      .defaulted("project", out.project, linear_checked_optional(check_linear_project_id))
      .closed()
      .read();
}

std::expected<LinearConfig, std::string> read_linear_config(nlohmann::json value) {
  auto config = api::read_value<LinearConfig>(std::move(value));
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// The schema is looser than the reader: minLength 1 lets a single space through, which
// check_linear_team then refuses.
js::TypeDef linear_team_schema() {
  return {"LinearTeam", [] {
            return js::newtype(js::text(), "A Linear team's key or id.", {{"minLength", 1}});
          }};
}

namespace {

js::TypeDef linear_project_id_schema() {
  return {"LinearProjectId", [] {
            return js::newtype(js::text(),
                               "The id of one Linear project, which a scoped source holds alone.",
                               {{"minLength", 1}});
          }};
}

js::TypeDef linear_config_type() {
  return {
      "LinearConfig", [] {
        // Taken from the function read_json starts from, so the published defaults cannot drift
        // from the ones applied.
        const LinearConfig defaults = default_linear_config();
        return js::record(
                   "One `linear` source's configuration.\n\nIt names the credential's "
                   "environment variable, never its value. Serializable so the\nschema it is "
                   "published under carries each member's default, which is what a "
                   "configuration\nthat leaves the member out means.")
            .closed()
            .defaulted("api_key_env", js::text(), "Environment variable resolved by the host.",
                       defaults.api_key_env)
            .defaulted("team", js::nullable(js::ref(linear_team_schema())),
                       "Linear team key/id used to narrow reads and required for item writes.",
                       nlohmann::json(nullptr))
            .defaulted("endpoint", js::text(),
                       "GraphQL endpoint override, primarily for fixture servers.",
                       defaults.endpoint)
            .defaulted(
                "status_mapping", js::ref(api::status_mapping_schema()),
                "Which workflow state of the configured team a task's status category is, "
                "and which of\nthe workspace's project statuses a project's is \xe2\x80\x94 the "
                "shared `status_mapping` grammar.\n\nLinear has no built-in names, so this is "
                "the whole of what a status is written as and\nread by: a category is written "
                "as exactly the name its kind maps it to, and a status\nwrite it gives no "
                "name for is refused before any mutation, naming the key to set; an\nitem at "
                "a name its kind maps reads as that category under the name, and every "
                "other\nname reads as `unknown`. A source without it reads every item as "
                "`unknown` and refuses\nevery status write. Two categories mapped to one name "
                "of one kind are refused when this\nconfiguration is read.",
                nlohmann::json::object())
            .defaulted("project", js::nullable(js::ref(linear_project_id_schema())),
                       "The id of one Linear project of the configured team, scoping this "
                       "source to it.\n\nWhen set, every task read is narrowed to that "
                       "project's issues, project and document\nreads return only that "
                       "project and its documents, a task or a document written with\nno "
                       "project is placed in it, and one naming another project is refused. "
                       "Absent, the\nsource reads and writes team-wide.",
                       nlohmann::json(nullptr));
      }};
}

}  // namespace

nlohmann::json linear_config_schema() {
  return js::root_schema(linear_config_type());
}

}  // namespace veltrax::linear
