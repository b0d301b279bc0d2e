/*
 * Decides whether an item passes the predicates of a query, and renders queries as diagnostic
 * text. The matchers keep no state: each takes one filter and the part of the item it concerns, so
 * callers can apply them in whatever order they like. The diagnostic overloads all append to one
 * string owned by the caller. A record writes its name and braces through `RecordText`, which
 * passes each member back to `append_diagnostic`, so nested records, lists and optionals recurse
 * into that same string.
 */
#include "veltrax-plugin-api/query.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "platform/unicode.hpp"

namespace veltrax::api {

std::string_view word(TextFields value) {
  // The enumerator is the index, so the order of `TextFields` and of its word table must stay the
  // same: `title_or_content` is 2 and gives "title-or-content".
  return kTextFieldsWords[static_cast<int>(value)];
}

// ---- MetadataMatch ------------------------------------------------------------

std::expected<MetadataMatch, std::string> MetadataMatch::make(std::string key,
                                                              std::vector<std::string> path,
                                                              std::string value) {
  // The check must come before the moves below, which would leave it nothing to read.
  if (auto checked = check_metadata_location(key, path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return MetadataMatch(std::move(key), std::move(path), std::move(value));
}

std::string MetadataMatch::location() const {
  // Key "a.b" with path {"c", "d"} gives "a.b/c/d"; an empty path gives the key alone.
  std::string out = key_;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// ---- Matching -----------------------------------------------------------------

bool metadata_match_holds(const MetadataMatch& match, const Metadata& metadata) {
  const auto entry = metadata.find(match.key());
  if (entry == metadata.end()) return false;
  // Walks by pointer, so no subtree is copied. With an empty path the loop is skipped and the
  // top-level value itself is compared.
  const nlohmann::json* reached = &entry->second;
  for (const std::string& segment : match.path()) {
    // Arrays are not indexed: a segment "0" fails on an array instead of choosing its first
    // element.
    if (!reached->is_object()) return false;
    const auto member = reached->find(segment);
    if (member == reached->end()) return false;
    reached = &*member;
  }
  // The type test has to come first, because `get_ref` throws when the value is not a string. The
  // number 5 does not match "5".
  return reached->is_string() && reached->get_ref<const std::string&>() == match.value();
}

bool matches_metadata_filters(const TaskQuery& query, const Metadata& metadata) {
  return std::ranges::all_of(query.metadata, [&](const MetadataMatch& match) {
    return metadata_match_holds(match, metadata);
  });
}

bool matches_origin_filter(const TaskQuery& query, const Metadata& metadata) {
  if (!query.origin) return true;
  const auto entry = metadata.find(ORIGIN_KEY);
  return entry != metadata.end() && entry->second.is_string() &&
         entry->second.get_ref<const std::string&>() == *query.origin;
}

bool label_filter_matches(const LabelFilter& filter, std::span<const Label> labels) {
  // Lower-cased once here, since `carried` searches the list again for each wanted name.
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const Label& label : labels) names.push_back(platform::to_lower(label.name));
  const auto carried = [&](const std::string& wanted) {
    return std::ranges::find(names, platform::to_lower(wanted)) != names.end();
  };
  // `any_of` over an empty range is false, so an empty list needs its own test to mean no
  // constraint; the two calls below already give true for one. Labels {"Bug", "UI"} with any_of
  // {"bug"} and none_of {"ui"} pass this line and fail the last.
  if (!filter.any_of.empty() && !std::ranges::any_of(filter.any_of, carried)) return false;
  if (!std::ranges::all_of(filter.all_of, carried)) return false;
  return std::ranges::none_of(filter.none_of, carried);
}

bool text_query_matches(const TextQuery& query, std::string_view title,
                        const std::optional<std::string>& content) {
  // A plain substring search with no word boundaries: "fix log" is found in "Prefix Login".
  const std::string terms = platform::to_lower(query.terms);
  const auto contains = [&](std::string_view text) {
    return platform::to_lower(text).find(terms) != std::string::npos;
  };
  switch (query.fields) {
    case TextFields::title:
      return contains(title);
    case TextFields::content:
      return content && contains(*content);
    case TextFields::title_or_content:
      return contains(title) || (content && contains(*content));
  }
  // Reached only by a value outside the three enumerators.
  return false;
}

bool project_filter_matches(const ProjectFilter& filter, const std::optional<NativeId>& project) {
  if (std::holds_alternative<ProjectFilter::Any>(filter.value)) return true;
  if (std::holds_alternative<ProjectFilter::Orphans>(filter.value)) return !project;
  // `std::get` relies on the two returns above having ruled out the other alternatives; a fourth
  // one would need its own branch before this line.
  return project && *project == std::get<ProjectFilter::Is>(filter.value).id;
}

// ---- Diagnostic text ------------------------------------------------------------

namespace {

// A record as its name and its members between braces.
class RecordText {
 public:
  RecordText(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  // The closing brace is written on destruction. A chained temporary dies at the end of its
  // statement, after its last member; with no members the result is "Name {}".
  ~RecordText() { out_ += first_ ? "}" : " }"; }
  // A copy would write a second closing brace.
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  template <typename T>
  RecordText& member(std::string_view name, const T& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    // The type of `value` picks the overload; a `std::string` converts to the quoted `string_view`
    // form.
    append_diagnostic(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_diagnostic(std::string& out, std::string_view text) {
  // Quotes and backslashes are escaped, so the quoted form is injective.
  out += '"';
  for (char c : text) {
    // Unescaped, a list holding the one text x", "y would read the same as a list of x and y.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_diagnostic(std::string& out, std::uint32_t value) {
  out += std::to_string(value);
}

void append_diagnostic(std::string& out, const Timestamp& instant) {
  out += platform::format_rfc3339(instant);
}

void append_diagnostic(std::string& out, StatusCategory value) {
  out += word(value);
}
void append_diagnostic(std::string& out, Priority value) {
  out += word(value);
}
void append_diagnostic(std::string& out, TextFields value) {
  out += word(value);
}

void append_diagnostic(std::string& out, const TextQuery& value) {
  RecordText(out, "TextQuery").member("terms", value.terms).member("fields", value.fields);
}

void append_diagnostic(std::string& out, const LabelFilter& value) {
  RecordText(out, "LabelFilter")
      .member("any_of", value.any_of)
      .member("all_of", value.all_of)
      .member("none_of", value.none_of);
}

void append_diagnostic(std::string& out, const ProjectFilter& value) {
  if (std::holds_alternative<ProjectFilter::Any>(value.value)) {
    out += "any";
  } else if (std::holds_alternative<ProjectFilter::Orphans>(value.value)) {
    out += "orphans";
  } else {
    out += "is(";
    append_diagnostic(out, std::get<ProjectFilter::Is>(value.value).id);
    out += ')';
  }
}

void append_diagnostic(std::string& out, const MetadataMatch& value) {
  RecordText(out, "MetadataMatch")
      .member("key", value.key())
      .member("path", value.path())
      .member("value", value.value());
}

void append_diagnostic(std::string& out, const TaskQuery& value) {
  // Every member has to be listed, or two different queries would share one text. Renaming or
  // reordering members changes the text, and with it whatever is derived from it.
  RecordText(out, "TaskQuery")
      .member("text", value.text)
      .member("labels", value.labels)
      .member("statuses", value.statuses)
      .member("project", value.project)
      .member("priorities", value.priorities)
      .member("commented_since", value.commented_since)
      .member("metadata", value.metadata)
      .member("origin", value.origin);
}

void append_diagnostic(std::string& out, const ProjectQuery& value) {
  RecordText(out, "ProjectQuery")
      .member("text", value.text)
      .member("labels", value.labels)
      .member("statuses", value.statuses);
}

void append_diagnostic(std::string& out, const DocumentQuery& value) {
  RecordText(out, "DocumentQuery")
      .member("text", value.text)
      .member("labels", value.labels)
      .member("project", value.project);
}

void append_diagnostic(std::string& out, const PageRequest& value) {
  // `Cursor` has no overload of its own, so its text is lifted into an optional string: a first
  // page of 50 gives "PageRequest { cursor: None, limit: 50 }".
  std::optional<std::string> cursor;
  if (value.cursor) cursor = value.cursor->text;
  RecordText(out, "PageRequest").member("cursor", cursor).member("limit", value.limit);
}

bool comment_active_since(const Comment& comment, const Timestamp& instant) {
  // Either time is enough, and equality counts: a comment created in January and edited in March
  // is active since February.
  return (comment.updated_at && *comment.updated_at >= instant) ||
         (comment.created_at && *comment.created_at >= instant);
}

}  // namespace veltrax::api
