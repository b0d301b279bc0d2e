#include "veltrax-linear/transport.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/unicode.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/errors.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/team.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// `{"query":…,"variables":…}`, in that order.
std::string linear_request_body(std::string_view document, const nlohmann::json& variables) {
  const auto dump = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return R"({"query":)" + dump(nlohmann::json(std::string(document))) + R"(,"variables":)" +
         dump(variables) + "}";
}

// The JSON of the metadata slot a text ends in, if any.
std::optional<std::string_view> linear_slot_json(std::string_view text) {
  auto found = find_linear_metadata_slot(text);
  if (!found || !*found) return std::nullopt;
  return text.substr((*found)->json_begin, (*found)->json_end - (*found)->json_begin);
}

// Past leading white space the document begins "mutation": it writes.
bool is_linear_mutation(std::string_view document) {
  const auto start = document.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && document.substr(start).starts_with("mutation");
}

// How a write's answer failed to tell whether Linear applied it.
enum class LostAnswer {
  none,        // no answer: the request may not even have arrived
  failed,      // Linear answered with a failure of its own side (5xx)
  unreadable,  // an answer came back that does not read
};

// A write that may have reached Linear and came back with no answer to
// read: it may have been applied, so running it again may apply it twice.
// "… is unknown; next: …" tells the engine to add no next step of its own.
SourceError write_outcome_unknown(SourceError failure, LostAnswer how) {
  std::string_view happened = "the request may have reached Linear";
  if (how == LostAnswer::failed)
    happened = "Linear failed on its own side while it handled the request";
  if (how == LostAnswer::unreadable) happened = "Linear's answer to the request does not read";
  failure.message = fmt::format(
      "{}; {}, so whether Linear applied it is unknown; next: see in Linear whether it did before "
      "running the command again",
      failure.message.value_or(std::string()), happened);
  return failure;
}

}  // namespace

GraphqlOutcome linear_graphql(const LinearTransport& transport, std::string_view document,
                              const nlohmann::json& variables) {
  platform::HttpRequest request(platform::HttpMethod::post, transport.endpoint);
  request.headers = {{"Authorization", transport.api_key}, {"Content-Type", "application/json"}};
  request.body = linear_request_body(document, variables);
  request.redirect_policy = platform::redirects::same_origin_resend();
  // A write is never sent twice: the client resends only what is idempotent.
  const bool writes = is_linear_mutation(document);
  request.idempotent = !writes;
  const auto response = transport.http.send(request);
  if (!response) {
    SourceError failure = SourceError::unavailable(response.error().message);
    if (writes && response.error().may_have_arrived) {
      return write_outcome_unknown(failure, LostAnswer::none);
    }
    return failure;
  }
  // A write answered with a failure of the service's side, or with what
  // cannot be read, may still have been applied.
  const auto unknown_if_written =
      [writes](SourceError failure, LostAnswer how = LostAnswer::unreadable) -> GraphqlOutcome {
    return writes ? write_outcome_unknown(std::move(failure), how) : std::move(failure);
  };

  const int status = response->status;
  const std::string status_text = platform::http_status_text(status);
  const auto header_wait = retry_after_from_headers(
      response->headers,
      transport.utc_now ? transport.utc_now() : std::chrono::system_clock::now());
  const std::optional<std::uint64_t> wait =
      header_wait ? std::optional(whole_seconds_rounded_up(*header_wait)) : std::nullopt;

  if (status == 401 || status == 403) {
    return SourceError::auth(
        fmt::format("Linear rejected the configured credential: HTTP {}", status_text));
  }
  if (status == 429)
    return SourceError::rate_limited(wait, fmt::format("Linear returned HTTP {}", status_text));

  const auto http_status = static_cast<std::uint16_t>(status);
  if (status >= 200 && status <= 299) {
    auto envelope = read_envelope(response->body);
    if (!envelope) {
      return unknown_if_written(
          SourceError::malformed(fmt::format("HTTP {}: {}", status_text, envelope.error())));
    }
    if (!envelope->errors.empty()) {
      GqlError& first = envelope->errors.front();
      if (auto limited = rate_limit_from_extensions(first, wait, http_status)) return *limited;
      return std::move(first);
    }
    if (!envelope->data) {
      return unknown_if_written(SourceError::malformed("GraphQL response has no data"));
    }
    // Each description's slot is read into a tree of its own later.
    if (!platform::embedded_values_within(*envelope->data, linear_slot_json,
                                          platform::kMaxAnswerValues)) {
      return unknown_if_written(SourceError::malformed(
          fmt::format("HTTP {}: the metadata slots of the answer's texts hold more than {} JSON "
                      "values in all, the most this program builds from one answer's slots",
                      status_text, platform::kMaxAnswerValuesText)));
    }
    return std::move(*envelope->data);
  }

  const std::string text = platform::lossy_utf8(response->body);
  if (auto envelope = read_envelope(text); envelope && !envelope->errors.empty()) {
    GqlError& first = envelope->errors.front();
    if (auto limited = rate_limit_from_extensions(first, wait, http_status)) return *limited;
    if (is_not_found_error(first)) return std::move(first);
  }
  const std::string summary = compact_service_message(text);
  SourceError failure = SourceError::unavailable(
      summary.empty() ? fmt::format("Linear returned HTTP {}", status_text)
                      : fmt::format("Linear returned HTTP {}: {}", status_text, summary));
  if (status >= 500) return unknown_if_written(std::move(failure), LostAnswer::failed);
  return failure;
}

GraphqlOutcome linear_graphql_outcome(const LinearTransport& transport, std::string_view document,
                                      const nlohmann::json& variables) {
  GraphqlOutcome outcome = linear_graphql(transport, document, variables);
  if (auto* failure = std::get_if<SourceError>(&outcome);
      failure != nullptr && failure->kind == api::SourceErrorKind::rate_limited) {
    failure->message.reset();
  }
  return outcome;
}

namespace {

// The first query on a source whose team is not looked up yet asks the
// lookup beside its own selection, so that the command sends one request
// fewer. A team the answer does not resolve refuses as the lookup alone
// does (and is kept so for the command), whatever the rest answered. None
// when the document does not fold, or the team is known already.
std::optional<SourceResult<nlohmann::json>> request_with_team_lookup(
    const LinearSource& source, std::string_view document, const nlohmann::json& variables) {
  if (!source.team() || source.cached_team_context() || source.team_refusal()) return std::nullopt;
  auto folded = with_team_lookup(document);
  if (!folded || !variables.is_object() || variables.contains("key")) return std::nullopt;
  const auto lookup = source.lock_team_lookup();
  if (source.cached_team_context() || source.team_refusal()) return std::nullopt;
  nlohmann::json both = variables;
  both["key"] = *source.team();
  GraphqlOutcome outcome = linear_graphql_outcome(source.transport(), *folded, both);
  if (auto* error = std::get_if<GqlError>(&outcome)) {
    return std::unexpected(refusal_from_graphql_error(std::move(*error)));
  }
  if (auto* failure = std::get_if<SourceError>(&outcome))
    return std::unexpected(std::move(*failure));
  nlohmann::json& data = std::get<nlohmann::json>(outcome);
  auto context = parse_team_context(data, source.name(), *source.team());
  if (!context) {
    source.keep_team_refusal(context.error());
    return std::unexpected(std::move(context.error()));
  }
  source.store_team_context(std::make_shared<const TeamContext>(std::move(*context)));
  return std::move(data);
}

}  // namespace

SourceResult<nlohmann::json> linear_request(const LinearSource& source, std::string_view document,
                                            const nlohmann::json& variables) {
  if (document != team_context_query && document != viewer_query) {
    if (auto answered = request_with_team_lookup(source, document, variables)) {
      return std::move(*answered);
    }
    if (auto team = require_configured_team(source); !team) {
      return std::unexpected(std::move(team.error()));
    }
  }
  GraphqlOutcome outcome = linear_graphql_outcome(source.transport(), document, variables);
  if (auto* data = std::get_if<nlohmann::json>(&outcome)) return std::move(*data);
  if (auto* error = std::get_if<GqlError>(&outcome)) {
    return std::unexpected(refusal_from_graphql_error(std::move(*error)));
  }
  return std::unexpected(std::move(std::get<SourceError>(outcome)));
}

SourceResult<nlohmann::json> linear_request_for_setup(const LinearSource& source,
                                                      std::string_view document,
                                                      const nlohmann::json& variables) {
  return linear_request(source, document, variables);
}

}  // namespace veltrax::linear
