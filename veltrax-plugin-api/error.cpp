#include "veltrax-plugin-api/error.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/json_value.hpp"

namespace veltrax::api {

SourceError SourceError::config(std::string message) {
  return {SourceErrorKind::config, std::move(message), std::nullopt, std::nullopt};
}
SourceError SourceError::auth(std::string message) {
  return {SourceErrorKind::auth, std::move(message), std::nullopt, std::nullopt};
}
SourceError SourceError::refused(std::string message) {
  return {SourceErrorKind::refused, std::move(message), std::nullopt, std::nullopt};
}
SourceError SourceError::rate_limited(std::optional<std::uint64_t> retry_after_seconds,
                                      std::optional<std::string> message) {
  return {SourceErrorKind::rate_limited, std::move(message), retry_after_seconds, std::nullopt};
}
SourceError SourceError::unavailable(std::string message) {
  return {SourceErrorKind::unavailable, std::move(message), std::nullopt, std::nullopt};
}
SourceError SourceError::unavailable_here(std::string message) {
  SourceError error = unavailable(std::move(message));
  error.here = true;
  return error;
}
SourceError SourceError::malformed(std::string message) {
  return {SourceErrorKind::malformed, std::move(message), std::nullopt, std::nullopt};
}

SourceError with_uploads_said(SourceError error) {
  if (error.uploaded.empty()) return error;
  std::string names;
  for (const std::string& name : error.uploaded) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  error.message = fmt::format(
      "{}; the write uploaded these images before it failed, and no upload can be taken back, so "
      "they stay: {}",
      error.message.value_or("the write failed"), names);
  error.uploaded.clear();
  return error;
}

std::string SourceError::display() const {
  const std::string_view text = message ? std::string_view(*message) : std::string_view();
  if (here) return std::string(text);
  switch (kind) {
    case SourceErrorKind::config:
      return fmt::format("configuration for this source is invalid: {}", text);
    case SourceErrorKind::auth:
      return fmt::format("authentication for this source failed: {}", text);
    case SourceErrorKind::refused:
      return fmt::format("the source refused the request: {}", text);
    case SourceErrorKind::rate_limited:
      if (!message) return "the source rate-limited the request";
      return fmt::format("the source rate-limited the request: {}", text);
    case SourceErrorKind::unavailable:
      return fmt::format("the source could not be reached: {}", text);
    case SourceErrorKind::malformed:
      break;
  }
  return fmt::format("the source returned data this interface cannot represent: {}", text);
}

void write_json(platform::JsonWriter& w, const SourceError& error) {
  w.begin_object();
  w.member("kind", error.word());
  if (error.kind == SourceErrorKind::rate_limited) {
    w.member("retry_after_seconds", error.retry_after_seconds);
    if (error.message) w.member("message", *error.message);
  } else {
    w.member("message", error.message.value_or(""));
  }
  w.end_object();
}

namespace {

constexpr std::array<std::string_view, 6> kVariantNames{"Config",      "Auth",        "Refused",
                                                        "RateLimited", "Unavailable", "Malformed"};

bool read_kind(JsonReader& in, SourceErrorKind& out) {
  if (in.peek() != JsonKind::string) return in.invalid_type("variant identifier");
  std::string word;
  if (!in.read_string(word)) return false;
  for (std::size_t i = 0; i < kSourceErrorKindWords.size(); ++i) {
    if (kSourceErrorKindWords[i] == word) {
      out = static_cast<SourceErrorKind>(i);
      return true;
    }
  }
  return in.fail(fmt::format("unknown variant `{}`, expected {}", word,
                             word_list_text(kSourceErrorKindWords)));
}

// A member set aside while the tag was looked for, read now; a refusal is
// reported through `in`, so from text it gets the position there.
template <class T>
bool read_set_aside(JsonReader& in, nlohmann::json&& value, T& out) {
  TreeReader tree(std::move(value));
  return read_json(tree, out) || in.fail(tree.take_error().message);
}

bool read_variant_members(JsonReader& in, SourceError& out,
                          std::vector<std::pair<std::string, nlohmann::json>>& members) {
  const bool rate_limited = out.kind == SourceErrorKind::rate_limited;
  bool seen_message = false;
  bool seen_retry = false;
  for (auto& [name, value] : members) {
    bool* seen = nullptr;
    if (name == "message") {
      seen = &seen_message;
    } else if (rate_limited && name == "retry_after_seconds") {
      seen = &seen_retry;
    } else {
      continue;  // unknown members are skipped
    }
    if (*seen) return in.fail(fmt::format("duplicate field `{}`", name));
    *seen = true;
    if (name == "retry_after_seconds") {
      if (!read_set_aside(in, std::move(value), out.retry_after_seconds)) return false;
    } else if (rate_limited) {
      if (!read_set_aside(in, std::move(value), out.message)) return false;
    } else {
      std::string message;
      if (!read_set_aside(in, std::move(value), message)) return false;
      out.message = std::move(message);
    }
  }
  if (!rate_limited && !seen_message) return in.fail("missing field `message`");
  return true;
}

bool read_variant_elements(JsonReader& in, SourceError& out,
                           std::vector<nlohmann::json>& elements) {
  const bool rate_limited = out.kind == SourceErrorKind::rate_limited;
  const std::size_t count = rate_limited ? 2 : 1;
  const std::string_view variant = kVariantNames[static_cast<std::size_t>(out.kind)];
  if (elements.empty()) {
    return in.invalid_length(0, fmt::format("struct variant SourceError::{} with {} element{}",
                                            variant, count, count == 1 ? "" : "s"));
  }
  if (rate_limited) {
    if (!read_set_aside(in, std::move(elements[0]), out.retry_after_seconds)) return false;
    if (elements.size() > 1 && !read_set_aside(in, std::move(elements[1]), out.message)) {
      return false;
    }
  } else {
    std::string message;
    if (!read_set_aside(in, std::move(elements[0]), message)) return false;
    out.message = std::move(message);
  }
  if (elements.size() > count) {
    return in.invalid_length(elements.size(),
                             fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s"));
  }
  return true;
}

}  // namespace

// The tag may come anywhere in the object, so the other members are set
// aside in the order they come until the object ends.
bool read_json(JsonReader& in, SourceError& out) {
  out = SourceError{};
  const JsonKind kind = in.peek();
  if (kind == JsonKind::object) {
    std::vector<std::pair<std::string, nlohmann::json>> members;
    bool tagged = false;
    if (!in.begin_object()) return false;
    std::string name;
    while (true) {
      bool more = false;
      if (!in.next_member(name, more)) return false;
      if (!more) break;
      if (name == "kind") {
        if (tagged) return in.fail("duplicate field `kind`");
        tagged = true;
        if (!read_kind(in, out.kind)) return false;
        continue;
      }
      nlohmann::json value;
      if (!in.read_any(value)) return false;
      members.emplace_back(std::move(name), std::move(value));
    }
    if (!in.end_object()) return false;
    if (!tagged) return in.fail("missing field `kind`");
    return read_variant_members(in, out, members);
  }
  if (kind == JsonKind::array) {
    if (!in.begin_array()) return false;
    bool more = false;
    if (!in.next_element(more)) return false;
    if (!more) return in.fail("missing field `kind`");
    if (!read_kind(in, out.kind)) return false;
    std::vector<nlohmann::json> elements;
    while (true) {
      if (!in.next_element(more)) return false;
      if (!more) break;
      if (!in.read_any(elements.emplace_back())) return false;
    }
    if (!in.end_array()) return false;
    return read_variant_elements(in, out, elements);
  }
  return in.invalid_type("internally tagged enum SourceError");
}

platform::json_schema::TypeDef source_error_schema() {
  namespace js = platform::json_schema;
  return {
      "SourceError", [] {
        const auto plain = [](std::string meaning, std::string message) {
          return js::record(std::move(meaning)).required("message", js::text(), std::move(message));
        };
        return js::tagged("kind",
                          "Why a source could not answer.\n\nEvery variant carries owned data "
                          "only, so an error survives the boundary that a plug-in program hosted "
                          "over standard input and output crosses without losing anything.")
            .alternative("config",
                         plain("The source's configuration block is wrong, or names something "
                               "absent.",
                               "What is wrong, in a form a user can act on."))
            .alternative("auth", plain("The credential was missing, malformed, or rejected.",
                                       "What failed. Never contains the credential itself."))
            .alternative("refused", plain("The source understood the request and declined it.",
                                          "The source's own reason."))
            .alternative(
                "rate-limited",
                js::record("The source asked the caller to slow down.\n\nA hosted service can "
                           "have several limiters, only some of which an operator can look "
                           "up, so a source that knows which one refused it says so in the "
                           "message.")
                    .optional("retry_after_seconds", js::uint64(),
                              "How long the source asked us to wait, when it said.")
                    .optional("message", js::text(),
                              "What the source can add about *which* limit refused it and what "
                              "it was doing.\n\nAbsent when the source had nothing to add "
                              "beyond the kind. Never contains a credential."))
            .alternative("unavailable", plain("The source could not be reached at all.",
                                              "What went wrong reaching it."))
            .alternative("malformed",
                         plain("The source answered with something this interface cannot "
                               "represent.",
                               "What could not be represented."));
      }};
}

std::expected<std::optional<SourceError>, ReadError> read_source_error(std::string_view text) {
  return read_text<std::optional<SourceError>>(text);
}

std::expected<std::optional<SourceError>, ReadError> read_comments_error(nlohmann::json value) {
  return read_value<std::optional<SourceError>>(std::move(value));
}

std::string write_source_error(const SourceError& error) {
  return platform::to_compact(error);
}

nlohmann::json source_error_to_json(const SourceError& error) {
  return platform::to_value(error);
}

}  // namespace veltrax::api
