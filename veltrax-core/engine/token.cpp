/*
 * Turns the position of a paged read into a hex text and back, and refuses a text that does not
 * fit the read now asking for it. A read's narrowing is first written out as one canonical text,
 * which is hashed together with the verb and the selected source names into a fingerprint.
 * Encoding puts that fingerprint, the stream states and the owed stream into JSON and then hex;
 * decoding undoes this through the `read_json` overloads. Checking decodes again, compares the
 * fingerprint, and then tests the streams one by one against the stream kinds and page sizes of
 * the current configuration.
 */
#include "veltrax-core/engine/token.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/hex.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/rfc3339.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {

// The token's records read back. Only this engine reads its tokens, so the
// readers live with it.

bool read_json(JsonReader& in, StreamKind& out) {
  return read_word(in, kStreamKindWords, out);
}

bool read_json(JsonReader& in, Owed& out) {
  return RecordReader(in, "Owed")
      .required("source", out.source)
      .required("stream", out.stream)
      .closed()
      .read();
}

bool read_json(JsonReader& in, StreamState& out) {
  // A state is written as an object only.
  if (in.peek() != JsonKind::object) return in.invalid_type("struct StreamState");
  // `out` may hold a value from earlier use, so zero is put in place before the record is read;
  // `skip` is the one member here that is read with a default.
  out.skip = 0;
  return RecordReader(in, "StreamState")
      .required("source", out.source)
      .required("stream", out.stream)
      .optional("cursor", out.cursor)
      .defaulted("skip", out.skip)
      .closed()
      .read();
}

// An empty `streams` list is not refused here; `decode_page_token` does that once the record has
// been read.
bool read_json(JsonReader& in, Resumption& out) {
  return RecordReader(in, "Resumption")
      .required("query", out.query)
      .optional("owed", out.owed)
      .required("streams", out.streams)
      .closed()
      .read();
}

}  // namespace veltrax::api

namespace veltrax::core {

using api::StreamKind;

// Each byte is xored in before the multiplication, which is what makes this FNV-1a and not FNV-1.
// The product wraps modulo 2^64, as unsigned arithmetic does. An empty text returns the starting
// value itself, "cbf29ce484222325".
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Taken as unsigned char, because a negative char would be sign-extended by the xor and change
  // the upper bits of the hash for non-ASCII text.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // The padding keeps leading zeros, so the result is 16 digits long for small hashes too.
  return fmt::format("{:016x}", hash);
}

// ---- Canonical texts ---------------------------------------------------------------

namespace {

// Builds the canonical text of one value; see the header.
class Canonical {
 public:
  // Moves the text out, so the builder is finished after this call.
  std::string take() { return std::move(out_); }

  Canonical& string(std::string_view text) {
    platform::append_quoted(out_, text);
    return *this;
  }

  Canonical& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // A value wrapping one string: `NativeId("x")`.
  Canonical& wrapped(std::string_view type, std::string_view text) {
    raw(type).raw("(").string(text).raw(")");
    return *this;
  }

  Canonical& value(std::string_view text) { return string(text); }
  Canonical& value(const std::string& text) { return string(text); }
  // The enumerator's number is the index, so the names must stay in the order of the enumeration:
  // 4 gives `InProgress`. An enumerator added without a name here would read past the array. The
  // same holds for the two tables below. Renaming an entry changes the fingerprints of queries
  // using it, and tokens already handed out for them are then refused.
  Canonical& value(api::StatusCategory v) {
    static constexpr std::string_view kNames[] = {"Draft",      "Backlog", "Todo",      "Queued",
                                                  "InProgress", "Done",    "Cancelled", "Unknown"};
    return raw(kNames[static_cast<std::size_t>(v)]);
  }
  Canonical& value(api::Priority v) {
    static constexpr std::string_view kNames[] = {"None", "Urgent", "High", "Medium", "Low"};
    return raw(kNames[static_cast<std::size_t>(v)]);
  }
  Canonical& value(api::TextFields v) {
    static constexpr std::string_view kNames[] = {"Title", "Content", "TitleOrContent"};
    return raw(kNames[static_cast<std::size_t>(v)]);
  }
  Canonical& value(const api::Timestamp& instant) { return raw(platform::format_rfc3339(instant)); }
  // Source `a` and native id `T-1` give `GlobalId { source: SourceName("a"), native:
  // NativeId("T-1") }`.
  Canonical& value(const GlobalId& id) {
    return record("GlobalId")
        .field("source", [&] { wrapped("SourceName", id.source); })
        .field("native", [&] { wrapped("NativeId", id.native); })
        .end();
  }
  Canonical& value(const api::TextQuery& text) {
    return record("TextQuery")
        .field("terms", [&] { value(text.terms); })
        .field("fields", [&] { value(text.fields); })
        .end();
  }
  Canonical& value(const api::LabelFilter& labels) {
    return record("LabelFilter")
        .field("any_of", [&] { value(labels.any_of); })
        .field("all_of", [&] { value(labels.all_of); })
        .field("none_of", [&] { value(labels.none_of); })
        .end();
  }
  Canonical& value(const api::MetadataMatch& match) {
    return record("MetadataMatch")
        .field("key", [&] { value(match.key()); })
        .field("path", [&] { value(match.path()); })
        .field("value", [&] { value(match.value()); })
        .end();
  }
  Canonical& value(const Filters& filters) {
    return record("Filters")
        .field("text", [&] { value(filters.text); })
        .field("labels", [&] { value(filters.labels); })
        .field("statuses", [&] { value(filters.statuses); })
        .end();
  }
  Canonical& value(const DocumentFilters& filters) {
    return record("DocumentFilters")
        .field("text", [&] { value(filters.text); })
        .field("labels", [&] { value(filters.labels); })
        .end();
  }
  Canonical& value(const ProjectNarrowing& project) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The alternatives are told apart by type at compile time. The last branch takes
          // whatever the three before it did not, so a new alternative needs its own branch or it
          // would be treated as a native id.
          if constexpr (std::is_same_v<V, ProjectNarrowing::Any>) {
            raw("Any");
          } else if constexpr (std::is_same_v<V, ProjectNarrowing::Orphans>) {
            raw("Orphans");
          } else if constexpr (std::is_same_v<V, ProjectNarrowing::Qualified>) {
            raw("Qualified(").value(v.id).raw(")");
          } else {
            raw("Native(").wrapped("NativeId", v.id).raw(")");
          }
        },
        project.value);
    return *this;
  }
  template <class T>
  Canonical& value(const std::optional<T>& v) {
    // An absent list and an empty one stay different texts, `None` and `Some([])`, and so give
    // different fingerprint input.
    if (!v) return raw("None");
    return raw("Some(").value(*v).raw(")");
  }
  // Elements keep their given order and duplicates are kept, so the same labels in another order
  // make a different text.
  template <class T>
  Canonical& value(const std::vector<T>& values) {
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) raw(", ");
      value(values[i]);
    }
    return raw("]");
  }

  // Opens a record and pushes its own first-field flag. Must be paired with `end`, which pops it;
  // `field` needs a record to be open.
  Canonical& record(std::string_view name) {
    raw(name).raw(" {");
    first_.push_back(true);
    return *this;
  }
  // `write` appends the value straight after the name. It may open a nested record, whose flag
  // sits above this one on the stack, so the outer record's comma handling is intact when it
  // returns.
  template <class Fn>
  Canonical& field(std::string_view name, Fn&& write) {
    raw(first_.back() ? " " : ", ").raw(name).raw(": ");
    first_.back() = false;
    write();
    return *this;
  }
  // A record without fields closes as `Name {}`, one with fields as `Name { a: 1 }`.
  Canonical& end() {
    raw(first_.back() ? "}" : " }");
    first_.pop_back();
    return *this;
  }

 private:
  std::string out_;
  std::vector<bool> first_;
};

}  // namespace

// The parts of the tuple carry no names, so their position is what identifies them. Moving, adding
// or dropping one changes the fingerprint of task narrowings, and tokens written before that no
// longer match.
std::string canonical_text(const TaskNarrowing& narrowing, const std::vector<GlobalId>& members) {
  Canonical c;
  c.raw("(")
      .value(narrowing.filters)
      .raw(", ")
      .value(narrowing.project)
      .raw(", ")
      .value(narrowing.priorities)
      .raw(", ")
      .value(narrowing.commented_since)
      .raw(", ")
      .value(narrowing.metadata)
      .raw(", ")
      .value(narrowing.origin)
      .raw(", ")
      .value(members)
      .raw(")");
  return c.take();
}

std::string canonical_text(const DocumentNarrowing& narrowing) {
  Canonical c;
  c.raw("(").value(narrowing.filters).raw(", ").value(narrowing.project).raw(")");
  return c.take();
}

std::string canonical_text(const Filters& filters) {
  Canonical c;
  c.value(filters);
  return c.take();
}

std::string canonical_text(const api::TextQuery& text) {
  Canonical c;
  c.value(text);
  return c.take();
}

// A dependency read of task `T-1` gives `(Task, NativeId("T-1"), DependsOn)` or, in the other
// direction, `(Task, NativeId("T-1"), DependedOnBy)`.
std::string canonical_dependency_text(api::ItemKind kind, const api::NativeId& id,
                                      api::Direction direction) {
  Canonical c;
  c.raw("(")
      .raw(kind == api::ItemKind::task ? "Task" : "Project")
      .raw(", ")
      .wrapped("NativeId", id)
      .raw(", ")
      .raw(direction == api::Direction::depends_on ? "DependsOn" : "DependedOnBy")
      .raw(")");
  return c.take();
}

// A search over sources `a` and `b` hashes `search|["a", "b"]|` followed by the narrowing text.
// Selecting `b` before `a` gives another text, so a token is bound to the selection order as well.
std::string query_fingerprint(std::string_view verb, std::span<const std::string> sources,
                              std::string_view narrowing_text) {
  Canonical names;
  names.raw("[");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) names.raw(", ");
    names.string(sources[i]);
  }
  names.raw("]");
  std::string text(verb);
  text += '|';
  text += names.take();
  text += '|';
  text += narrowing_text;
  return fnv1a_hex(text);
}

// ---- Writing and reading ---------------------------------------------------------

std::string encode_page_token(std::string_view fingerprint, const std::optional<api::Owed>& owed,
                              const std::vector<api::StreamState>& streams) {
  api::Resumption resumption{std::string(fingerprint), owed, streams};
  return platform::hex_encode(platform::to_compact(resumption));
}

namespace {

constexpr std::string_view kNotEvenHex =
    "that is not a page token this engine writes: it is not even hex";

}  // namespace

std::expected<api::Resumption, api::SourceError> decode_page_token(std::string_view text) {
  std::optional<std::string> bytes = platform::hex_decode(text);
  // The bytes must be valid UTF-8 before they reach the JSON reader; a text failing either test
  // gets the same message.
  if (!bytes || !platform::is_valid_utf8(*bytes)) {
    return std::unexpected(api::SourceError::malformed(std::string(kNotEvenHex)));
  }
  auto resumption = api::read_text<api::Resumption>(*bytes);
  if (!resumption) {
    return std::unexpected(api::SourceError::malformed(
        "that is not a page token this engine writes: " + resumption.error().message));
  }
  // Such a record is well formed, but `encode_page_token` is to be called with at least one
  // stream, and a read could not continue from it.
  if (resumption->streams.empty()) {
    return std::unexpected(api::SourceError::malformed(
        "that is not a page token this engine writes: it resumes nothing"));
  }
  return std::move(*resumption);
}

// ---- Checking ------------------------------------------------------------------------

std::expected<std::optional<api::Resumption>, std::string> check_page_token(
    const std::optional<std::string>& token, std::span<const StreamKind> kinds,
    std::string_view fingerprint, const PageSizeLookup& lookup) {
  // Success holding an empty optional: the read starts from the beginning, which callers must tell
  // apart from a refusal.
  if (!token) return std::optional<api::Resumption>{};
  auto decoded = decode_page_token(*token);
  // The driver decoded this same text before the read began.
  if (!decoded) throw std::logic_error("every way to build a PageToken validates it");
  api::Resumption& resumption = *decoded;
  // Compared first, since it settles whether verb, sources and narrowing agree. The fingerprint
  // covers neither the stream states nor the configured page sizes, so those are tested separately
  // below.
  if (resumption.query != fingerprint) {
    return std::unexpected(std::string(
        "this page token was written by a different query — resume the walk it came from, or "
        "drop --page to start this one from the beginning"));
  }
  for (std::size_t i = 0; i < resumption.streams.size(); ++i) {
    const api::StreamState& state = resumption.streams[i];
    if (std::find(kinds.begin(), kinds.end(), state.stream) == kinds.end()) {
      return std::unexpected(
          fmt::format("this page token resumes {}, which this command does not read — it was "
                      "written by a different query",
                      api::description(state.stream)));
    }
    const std::string& name = state.source.str();
    // Two levels of optional: an empty outer one means no such source, while an empty `page_size`
    // inside means the source is configured but its page size is unknown.
    std::optional<ConfiguredPageSize> configured = lookup(name);
    if (!configured) {
      return std::unexpected(fmt::format(
          "this page token resumes a source called {}, which this configuration does not have",
          platform::quoted_form(name)));
    }
    // `skip` must lie inside one page: with a page size of 50, 0 to 49 pass and 50 is refused.
    // Without a known page size there is no bound to test against.
    if (configured->page_size && state.skip >= *configured->page_size) {
      return std::unexpected(fmt::format(
          "this page token resumes {} rows into a page of source {}, which serves at most {}",
          state.skip, platform::quoted_form(name), *configured->page_size));
    }
    // Looks back at earlier states only, so a pair is compared once. One source may appear several
    // times as long as the streams differ.
    for (std::size_t j = 0; j < i; ++j) {
      if (resumption.streams[j].source == state.source &&
          resumption.streams[j].stream == state.stream) {
        return std::unexpected(
            fmt::format("this page token gives source {} two places to resume from",
                        platform::quoted_form(name)));
      }
    }
  }
  // The owed stream has to match one resumed state in both source and stream kind, or the first
  // turn would go to a stream with no position.
  if (resumption.owed) {
    const api::Owed& owed = *resumption.owed;
    bool resumed = std::any_of(resumption.streams.begin(), resumption.streams.end(),
                               [&](const api::StreamState& s) {
                                 return s.source == owed.source && s.stream == owed.stream;
                               });
    if (!resumed) {
      return std::unexpected(
          fmt::format("this page token owes the next row to a stream it does not resume, {}'s {}",
                      platform::quoted_form(owed.source.str()), api::description(owed.stream)));
    }
  }
  return std::optional<api::Resumption>(std::move(resumption));
}

std::expected<std::optional<api::Resumption>, EngineError> validate_page_token(
    const Engine& engine, const std::optional<std::string>& token,
    std::span<const StreamKind> kinds, std::string_view fingerprint) {
  // Holds the engine by reference, which is sound because the lookup is used only during the
  // `check_page_token` call below. The first entry with the name decides.
  PageSizeLookup lookup = [&engine](std::string_view name) -> std::optional<ConfiguredPageSize> {
    for (const ConfiguredSource& entry : engine.sources) {
      if (source_name(entry) != name) continue;
      if (auto usable = usable_source(entry)) {
        return ConfiguredPageSize{source_page_size(usable->get().source->capabilities())};
      }
      // The source is configured though it cannot be used, so the token is not refused as naming
      // an unknown source; only the bound on `skip` falls away.
      return ConfiguredPageSize{std::nullopt};
    }
    return std::nullopt;
  };
  auto checked = check_page_token(token, kinds, fingerprint, lookup);
  if (!checked) return std::unexpected(engine_error::BadPageToken{std::move(checked.error())});
  return std::move(*checked);
}

}  // namespace veltrax::core
