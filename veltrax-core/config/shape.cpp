/*
 * Reads a configuration tree into a `DocumentShape`, or reports the first value that does not fit
 * together with the key where it was found. `read_document_shape` starts a `ShapeReader`, whose
 * `document`, `source`, `cache` and `write_policy` readers each describe a record as a table of
 * members; `record` walks the JSON and calls each member's function, which stores the result. A
 * reader that answers false has left its reason in `refusal`, and its callers pass the false
 * upward unchanged. The word arrays serve both reading and writing of the enums. The schema
 * functions at the end describe the same settings for publication.
 */
#include "veltrax-core/config/shape.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "platform/json_schema/builder.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;

// The position of a word is the numeric value of its enumerator: the readers cast the index found
// to the enum, and the word functions index with the enum. Both arrays must therefore keep the
// order of their enum's declaration, or a setting would silently be read as another one.
constexpr std::array<std::string_view, 2> kOutputWords{"text", "json"};
constexpr std::array<std::string_view, 3> kVisibilityWords{"public", "private", "unknown"};

std::string child_key(const std::string& key, std::string_view name) {
  // The root's key is empty, so its members get bare names such as `page_size`, while deeper ones
  // are joined with dots, as in `sources.work.cache`.
  return key.empty() ? std::string(name) : fmt::format("{}.{}", key, name);
}

std::string position_key(const std::string& key, std::size_t position) {
  // Used for list elements. At the root there is no name to put before the bracket, so the second
  // element of a document written as a list is reported as `?[1]`.
  return fmt::format("{}[{}]", key.empty() ? "?" : key, position);
}

// Reads one shape: each reader leaves the first refusal in `refusal` and
// answers false.
class ShapeReader {
 public:
  std::optional<ShapeRefusal> refusal;

  // Answers false so that a reader can record its reason and stop in one `return fail(...)`. Each
  // false has to start here, because `read_document_shape` takes the refusal without testing that
  // there is one.
  bool fail(const std::string& key, std::string message) {
    refusal = ShapeRefusal{key, std::move(message)};
    return false;
  }
  bool invalid_type(const std::string& key, const json& value, std::string_view expected) {
    return fail(key,
                fmt::format("invalid type: {}, expected {}", api::describe_json(value), expected));
  }

  // One field of a record. The order of a member table matters, since it decides which element of
  // the list form belongs to which field. The functions capture the enclosing reader's locals by
  // reference, so a table is only usable during that reader's call.
  struct Member {
    std::string_view name;
    bool required;
    // Takes the member's value, which a reader may move from.
    std::function<bool(json&, const std::string&)> read;
  };

  // A record in its mapping form or its list form (members by position).
  bool record(json& value, const std::string& key, std::string_view type,
              std::string_view expected_members, std::span<const Member> members) {
    // Fields that are present are read before absent ones are looked for, so a source holding only
    // a misspelt `plugin` is reported as having an unknown field. With several faults, the one
    // whose key sorts first is reported, as a JSON object iterates in key order.
    if (value.is_object()) {
      for (auto&& [name, member_value] : value.items()) {
        const Member* member = find(members, name);
        if (member == nullptr) {
          // Reported under the record's own key, with the unknown name in the message, whereas a
          // bad value is reported under the member's key.
          return fail(key, fmt::format("unknown field `{}`, expected {}", name, expected_members));
        }
        if (!member->read(member_value, child_key(key, name))) return false;
      }
      // This still works after a member's function has moved its value away, because the move
      // leaves a null under the key and does not remove the key.
      for (const Member& member : members) {
        if (member.required && !value.contains(member.name)) {
          return fail(key, fmt::format("missing field `{}`", member.name));
        }
      }
      return true;
    }
    if (value.is_array()) {
      if (value.size() > members.size()) {
        return fail(
            key, fmt::format("invalid length {}, expected fewer elements in array", value.size()));
      }
      // Runs over the members and not the elements, so a short list leaves its optional tail at
      // the defaults. For a source, ["p", null, null, "private"] sets the plugin and the
      // visibility and leaves `cache` alone, while an empty list is refused because `plugin` is
      // required.
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i < value.size()) {
          if (!members[i].read(value[i], position_key(key, i))) return false;
        } else if (members[i].required) {
          return fail(key, fmt::format("invalid length {}, expected struct {} with {} elements",
                                       value.size(), type, members.size()));
        }
      }
      return true;
    }
    // Null ends up here as well, so `cache: null` is refused, while `write_policy` handles null
    // before it calls `record`.
    return invalid_type(key, value, fmt::format("struct {}", type));
  }

  template <std::size_t N>
  bool word(const json& value, const std::string& key, const std::array<std::string_view, N>& words,
            std::string_view expected, std::size_t& out) {
    // A word may be written as a string or as a mapping of one key with a null value, so "json"
    // and {"json": null} read the same. `out` is written only on success.
    std::string text;
    const json* payload = nullptr;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_object()) {
      // An empty mapping must be refused before its first key is read below, as it has none. With
      // two keys it would be unclear which one is the word.
      if (value.size() != 1) {
        return fail(key, "invalid value: map, expected map with a single key");
      }
      text = value.begin().key();
      payload = &value.begin().value();
    } else {
      return invalid_type(key, value, "string or map");
    }
    // The word is named before what it holds is looked at.
    const auto found = std::ranges::find(words, text);
    if (found == words.end()) {
      return fail(key, fmt::format("unknown variant `{}`, expected {}", text, expected));
    }
    // These words carry no data, so {"json": 1} is refused even though `json` is known. {"bogus":
    // 1} has already been refused for its name.
    if (payload != nullptr && !payload->is_null()) {
      return invalid_type(key, *payload, "unit variant");
    }
    out = static_cast<std::size_t>(found - words.begin());
    return true;
  }

  bool boolean(const json& value, const std::string& key, bool& out) {
    // Nothing is converted: the string "true" and the number 1 are both refused.
    if (!value.is_boolean()) return invalid_type(key, value, "a boolean");
    out = value.get<bool>();
    return true;
  }

  bool text(const json& value, const std::string& key, std::string_view expected,
            std::string& out) {
    if (!value.is_string()) return invalid_type(key, value, expected);
    out = value.get<std::string>();
    return true;
  }

  bool page_size(const json& value, const std::string& key, std::uint32_t& out) {
    constexpr std::string_view kExpected = "a nonzero u32";
    // True for signed and unsigned integers alike, but not for floating-point numbers, so 50.0 is
    // refused as a wrong type even though its value is whole.
    if (value.is_number_integer()) {
      // Subtracting 1 first lets one comparison check both ends of the range. 0 wraps round to the
      // largest 64-bit value and fails, 4294967295 becomes 4294967294 and passes, and 4294967296
      // becomes 4294967295 and fails. Numbers stored as signed, such as negative ones, need the
      // two plain comparisons instead.
      const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() - 1 < 4294967295u
                                                   : value.get<std::int64_t>() >= 1 &&
                                                         value.get<std::int64_t>() <= 4294967295;
      if (!fits) {
        return fail(
            key, fmt::format("invalid value: integer `{}`, expected {}", value.dump(), kExpected));
      }
      out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
      return true;
    }
    return invalid_type(key, value, kExpected);
  }

  bool default_sources(const json& value, const std::string& key,
                       std::optional<std::vector<std::string>>& out) {
    // Null gives no value at all, which differs from an empty list: `[]` passes the size test
    // below and stores a list with no names.
    if (value.is_null()) {
      out.reset();
      return true;
    }
    if (value.is_string()) {
      out = std::vector<std::string>{value.get<std::string>()};
      return true;
    }
    if (value.is_array()) {
      std::vector<std::string> names;
      for (const auto& element : value) {
        // Stopping early leaves `names` shorter than the input, and the size test below takes that
        // as failure. ["a", 3, "b"] yields one name against three elements, so the whole setting
        // is refused under its own key, not under the position of the 3.
        if (!element.is_string()) break;
        names.push_back(element.get<std::string>());
      }
      if (names.size() == value.size()) {
        out = std::move(names);
        return true;
      }
    }
    return fail(key, "data did not match any variant of untagged enum OneOrMany");
  }

  bool command(const json& value, const std::string& key, std::optional<PolicyCommand>& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    // There is no string form for a command: it must be a list, program first, so a whole command
    // line in one string is refused here and never split.
    if (!value.is_array()) return invalid_type(key, value, "a sequence");
    PolicyCommand entries;
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string entry;
      // The refusal names the exact element, for example `write_policy.check_command[1]`.
      if (!text(value[i], position_key(key, i), "a string", entry)) return false;
      entries.push_back(std::move(entry));
    }
    // The emptiness test has to come first, because front() on an empty list is undefined. Only
    // the program is held to this; later entries may be blank, since an empty argument can be
    // meant.
    if (entries.empty() || platform::is_blank(entries.front())) {
      return fail(key, "a command is a list whose first entry names the program to run");
    }
    out = std::move(entries);
    return true;
  }

  bool write_policy(json& value, const std::string& key, std::optional<WritePolicyConfig>& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    // Filled by the member functions while `record` runs, and moved into `out` only after
    // everything was accepted. An empty mapping therefore gives a policy with neither command set,
    // while null gives no policy at all.
    WritePolicyConfig policy;
    const std::array<Member, 2> members{{
        {"visibility_command", false,
         [&](json& v, const std::string& k) { return command(v, k, policy.visibility_command); }},
        {"check_command", false,
         [&](json& v, const std::string& k) { return command(v, k, policy.check_command); }},
    }};
    if (!record(value, key, "WritePolicyConfig", "`visibility_command` or `check_command`",
                members)) {
      return false;
    }
    out = std::move(policy);
    return true;
  }

  bool cache(json& value, const std::string& key, SourceCacheConfig& out) {
    // These functions write straight into `out`, so fields that are not given keep the defaults
    // they already had. After a refusal `out` may be half filled, which does no harm because
    // `read_document_shape` then returns only the refusal.
    const std::array<Member, 2> members{{
        {"enabled", false,
         [&](json& v, const std::string& k) { return boolean(v, k, out.enabled); }},
        {"dir", false,
         [&](json& v, const std::string& k) {
           // `text` would refuse null, so it is handled first: a null `dir` clears the setting as
           // if it had not been given.
           if (v.is_null()) {
             out.dir.reset();
             return true;
           }
           std::string dir;
           if (!text(v, k, "path string", dir)) return false;
           out.dir = std::move(dir);
           return true;
         }},
    }};
    return record(value, key, "SourceCacheConfig", "`enabled` or `dir`", members);
  }

  bool source(json& value, const std::string& key, SourceShape& out) {
    // Only `plugin` is required. `config` and `routes` are taken over whole, without looking
    // inside; the form of `routes` is checked by `read_routes`, which also accepts the null stored
    // when the field is given as null.
    const std::array<Member, 5> members{{
        {"plugin", true,
         [&](json& v, const std::string& k) { return text(v, k, "a string", out.plugin); }},
        {"config", false,
         [&](json& v, const std::string&) {
           // Moved instead of copied, as this subtree can be large and the tree belongs to the
           // reader.
           out.config = std::move(v);
           return true;
         }},
        {"routes", false,
         [&](json& v, const std::string&) {
           out.routes = std::move(v);
           return true;
         }},
        {"visibility", false,
         [&](json& v, const std::string& k) {
           std::size_t index = 0;
           if (!word(v, k, kVisibilityWords, "one of `public`, `private`, `unknown`", index)) {
             return false;
           }
           out.visibility = static_cast<SourceVisibility>(index);
           return true;
         }},
        {"cache", false, [&](json& v, const std::string& k) { return cache(v, k, out.cache); }},
    }};
    return record(value, key, "SourceShape",
                  "one of `plugin`, `config`, `routes`, `visibility`, `cache`", members);
  }

  bool sources(json& value, const std::string& key, std::map<std::string, SourceShape>& out) {
    // Sources are keyed by name, so the list form that `record` allows does not exist here, and
    // null is refused as well. The names themselves are not checked at this point.
    if (!value.is_object()) return invalid_type(key, value, "a map");
    for (auto&& [name, entry] : value.items()) {
      SourceShape shape;
      if (!source(entry, child_key(key, name), shape)) return false;
      out.insert_or_assign(name, std::move(shape));
    }
    return true;
  }

  bool document(json& value, DocumentShape& out) {
    // No member is required, so an empty mapping is a valid document and leaves the shape at its
    // defaults. The empty key passed to `record` marks the root.
    const std::array<Member, 6> members{{
        {"default_sources", false,
         [&](json& v, const std::string& k) { return default_sources(v, k, out.default_sources); }},
        {"page_size", false,
         [&](json& v, const std::string& k) { return page_size(v, k, out.page_size); }},
        {"output", false,
         [&](json& v, const std::string& k) {
           std::size_t index = 0;
           if (!word(v, k, kOutputWords, "`text` or `json`", index)) return false;
           out.output = static_cast<OutputFormat>(index);
           return true;
         }},
        {"interactive", false,
         [&](json& v, const std::string& k) { return boolean(v, k, out.interactive); }},
        {"sources", false,
         [&](json& v, const std::string& k) { return sources(v, k, out.sources); }},
        {"write_policy", false,
         [&](json& v, const std::string& k) { return write_policy(v, k, out.write_policy); }},
    }};
    return record(value, "", "DocumentShape",
                  "one of `default_sources`, `page_size`, `output`, `interactive`, `sources`, "
                  "`write_policy`",
                  members);
  }

 private:
  // Returns a pointer into the caller's table, or null for an unknown name, which `record` turns
  // into a refusal.
  static const Member* find(std::span<const Member> members, std::string_view name) {
    for (const Member& member : members) {
      if (member.name == name) return &member;
    }
    return nullptr;
  }
};

}  // namespace

std::string_view output_format_word(OutputFormat format) {
  // The reverse of the cast made when the setting is read, so a word that was read in comes back
  // out unchanged.
  return kOutputWords[static_cast<std::size_t>(format)];
}

std::string_view source_visibility_word(SourceVisibility visibility) {
  return kVisibilityWords[static_cast<std::size_t>(visibility)];
}

// Takes the tree by value because the readers move parts out of it. A caller that no longer needs
// its tree can move it in and avoid the copy.
std::expected<DocumentShape, ShapeRefusal> read_document_shape(json tree) {
  ShapeReader reader;
  DocumentShape shape;
  if (!reader.document(tree, shape)) return std::unexpected(std::move(*reader.refusal));
  return shape;
}

std::optional<OutputFormat> read_output_format(const json& value) {
  ShapeReader reader;
  std::size_t index = 0;
  // Uses the same rules as the document's `output` field, including the one-key mapping form. The
  // refusal is dropped with the reader, so a caller learns only that the value was not a format.
  if (!reader.word(value, "output", kOutputWords, "`text` or `json`", index)) return std::nullopt;
  return static_cast<OutputFormat>(index);
}

namespace js = platform::json_schema;

// The words are spelled out again here and not taken from `kOutputWords`, so a new format has to
// be added to the enum, to the array and to this list.
js::TypeDef output_format_schema() {
  return {"OutputFormat", [] {
            return js::words("How output is rendered.")
                .word("text", "For a person reading a terminal.")
                .word("json", "For a program.");
          }};
}

// Field names and the default for `enabled` are written independently of the member table in
// `ShapeReader::cache`, so the two must be changed together or the published schema will differ
// from what is accepted.
js::TypeDef source_cache_config_schema() {
  return {"SourceCacheConfig", [] {
            return js::record(
                       "Whether the store keeps a local cache of one source's tasks, and where: "
                       "`cache` beside `plugin` and `config` in the source's entry.\n\nThe cache "
                       "is per host and shared by every process that configures the same remote "
                       "(the command line and every other program that uses the engine), and it "
                       "is keyed on the change token a source gives each task, so it is served "
                       "only at the version a caller holds or a later one. The README's section "
                       "\"Caching a remote source\" gives its rules.")
                .closed()
                .defaulted("enabled", js::boolean(), "Whether the cache is on. Off unless set.",
                           false)
                .optional("dir", js::text(),
                          "The directory the cache lives in, by default "
                          "`${XDG_CACHE_HOME:-$HOME/.cache}/veltrax/<digest of the source's "
                          "remote>`. A relative path that a configuration document supplies is "
                          "measured from that document's directory. The setting is ignored by a "
                          "source with no remote.");
          }};
}

// Lists the same three words as `kVisibilityWords`, and must be kept in step with it and with the
// enum.
js::TypeDef source_visibility_schema() {
  return {"SourceVisibility", [] {
            return js::words(
                       "Who a configuration declares can read one source: `visibility` beside "
                       "`plugin` and `config` in its entry.\n\nOnly `private` is private, and "
                       "only once the source's backend agrees at the write it is about; "
                       "`unknown`, the default, is what a source that says nothing declares.")
                .word("public", "Anybody can read what is written there.")
                .word("private",
                      "Only those its backend admits can — which every write checks against the "
                      "backend.")
                .word("unknown", "Nobody has said, which is never private.");
          }};
}

// The type given is a plain list of strings. That it must not be empty is only said in the
// description; `ShapeReader::command` is what enforces it, along with the rule that the program is
// not blank.
js::TypeDef policy_command_schema() {
  return {"PolicyCommand", [] {
            return js::newtype(js::array(js::text()),
                               "One command line: the program, then its arguments, never empty.");
          }};
}

// Both fields refer to the one `PolicyCommand` definition, so a change to the form of a command
// applies to both. The names have to match the member table in `ShapeReader::write_policy`.
js::TypeDef write_policy_config_schema() {
  return {"WritePolicyConfig", [] {
            return js::record(
                       "The commands a store asks about the public boundary: `write_policy` at "
                       "the document's root.\n\nBoth are generic command lines rather than a "
                       "named tool, so the policy behind them stays the caller's. "
                       "`visibility_command` is handed `{\"repository\": \"<host/owner/name>\"}` "
                       "on its standard input and answers `{\"visibility\": \"public\" | "
                       "\"private\" | \"unknown\"}`. `check_command` is handed a whole "
                       "`PublicWriteInput` and passes a write only by exiting 0 with "
                       "`{\"verdict\": \"pass\"}`. Either may be left out: without a visibility "
                       "command every repository is `unknown`, which is private, and without a "
                       "check command no write to a public destination passes.")
                .closed()
                .optional("visibility_command", js::ref(policy_command_schema()),
                          "The command that answers a repository's visibility.")
                .optional("check_command", js::ref(policy_command_schema()),
                          "The command that decides whether a write may reach a public "
                          "destination.");
          }};
}

}  // namespace veltrax::core::config
