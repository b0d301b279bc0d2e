/*
 * Turns a status_mapping JSON object into a StatusMapping, writes it back, and answers lookups in
 * it in both directions. read_status_mapping goes through the object key by key, records null
 * itself and hands other values to parse_status_mapping, which builds either one name or a name
 * per kind; the first problem ends the read with its message. The lookups work on the finished
 * mapping and keep three states apart: no entry, an entry without names, and an entry whose names
 * leave out the kind asked for.
 */
#include "veltrax-plugin-api/status_mapping.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {
namespace {

constexpr std::string_view kBlankName = "a status name cannot be blank";

// The index of the matching word is cast straight to the enumerator, so kStatusCategoryWords must
// list its words in enumerator order, counted from 0. The match is exact, case included.
std::optional<StatusCategory> category_of_word(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStatusCategoryWords); ++i) {
    if (kStatusCategoryWords[i] == text) return static_cast<StatusCategory>(i);
  }
  return std::nullopt;
}

// A name inside the per-kind object, at `path` (`done.task`).
std::expected<StatusName, std::string> read_kind_name(std::string_view path,
                                                      std::string_view category,
                                                      const nlohmann::json& value) {
  if (value.is_string()) {
    auto name = StatusName::create(value.get<std::string>());
    if (!name)
      return std::unexpected(fmt::format("status_mapping.{} is blank; {}", path, kBlankName));
    return std::move(*name);
  }
  // Null gets a refusal of its own because it has a meaning one level up, where it disables the
  // whole category. The message points to both things the writer may have wanted: dropping the
  // key, or nulling the category.
  if (value.is_null()) {
    return std::unexpected(fmt::format(
        "status_mapping.{0} is null; leave that key out to leave {1} unmapped for that kind, or "
        "set status_mapping.{1} to null to disable {1} for every kind",
        path, category));
  }
  return std::unexpected(
      fmt::format("status_mapping.{} is {}, which is not a status name; write the name as a string",
                  path, platform::to_compact(value)));
}

// The result points into the mapping's own vector, so it lasts only while that vector is
// unchanged. Null means the category has no entry; a disabled category still gives a non-null
// entry, whose names are empty.
const StatusMappingEntry* entry_of(const StatusMapping& mapping, StatusCategory category) {
  const auto found = std::ranges::find(mapping.entries, category, &StatusMappingEntry::category);
  return found == mapping.entries.end() ? nullptr : &*found;
}

// The name the names give `kind`, if any.
const StatusName* name_for_kind(const StatusNames& names, ItemKind kind) {
  if (const auto* every = std::get_if<StatusName>(&names)) return every;
  const auto& per_kind = std::get<StatusNamesPerKind>(names);
  // Both branches are members of per_kind, so this binds a reference without a copy, and the
  // pointer returned below refers to the caller's names rather than to a local.
  const auto& name = kind == ItemKind::task ? per_kind.task : per_kind.project;
  return name ? &*name : nullptr;
}

}  // namespace

std::expected<StatusName, std::string> StatusName::create(std::string text) {
  // Blank text is refused, but accepted text is not trimmed: " Done " keeps its spaces, and later
  // comparisons see them.
  if (platform::is_blank(text)) return std::unexpected(std::string(kBlankName));
  return StatusName(std::move(text));
}

std::expected<StatusNames, std::string> parse_status_mapping(StatusCategory category,
                                                             const nlohmann::json& value) {
  const std::string_view c = word(category);
  if (value.is_string()) {
    auto name = StatusName::create(value.get<std::string>());
    if (!name) return std::unexpected(fmt::format("status_mapping.{} is blank; {}", c, kBlankName));
    return StatusNames(std::move(*name));
  }
  if (value.is_object()) {
    // Without this check the loop below would not run, and the result would have neither kind set,
    // breaking the rule that StatusNamesPerKind holds at least one name. Past it, each member
    // either sets a kind or ends the read.
    if (value.empty()) {
      return std::unexpected(fmt::format(
          "status_mapping.{0} is an empty object, which maps no kind; to disable {0} for every "
          "kind, write null",
          c));
    }
    StatusNamesPerKind names;
    // A parsed object iterates in byte order of names: `project` before `task`.
    for (const auto& [member, member_value] : value.items()) {
      if (member == "task") {
        auto name = read_kind_name(fmt::format("{}.task", c), c, member_value);
        if (!name) return std::unexpected(std::move(name.error()));
        names.task = std::move(*name);
      } else if (member == "project") {
        auto name = read_kind_name(fmt::format("{}.project", c), c, member_value);
        if (!name) return std::unexpected(std::move(name.error()));
        names.project = std::move(*name);
      } else {
        return std::unexpected(fmt::format(
            "status_mapping.{} names {}, which is not an item kind; the kinds are task and project",
            c, platform::quoted_form(member)));
      }
    }
    return StatusNames(std::move(names));
  }
  return std::unexpected(fmt::format(
      "status_mapping.{} is {}, which is none of a status name, null, or an object with the keys "
      "task and project",
      c, platform::to_compact(value)));
}

std::expected<StatusMapping, std::string> read_status_mapping(nlohmann::json value) {
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a status_mapping object keyed by status category",
                    describe_json(value)));
  }
  StatusMapping mapping;
  // Members arrive in byte order of their words, so when several are wrong, the one whose word
  // sorts first is reported. Object keys are unique and each is matched exactly, which keeps the
  // mapping to one entry per category.
  for (auto& [member, member_value] : value.items()) {
    const auto category = category_of_word(member);
    if (!category) {
      return std::unexpected(fmt::format(
          "status_mapping names {}, which is not a status category; the categories are {}",
          platform::quoted_form(member), fmt::join(kStatusCategoryWords, ", ")));
    }
    // Null is kept as an entry without names instead of being dropped, so that a lookup can answer
    // disabled rather than not_named. It has to be caught before parse_status_mapping, which does
    // not accept null.
    if (member_value.is_null()) {
      mapping.entries.push_back(StatusMappingEntry{*category, std::nullopt});
      continue;
    }
    auto names = parse_status_mapping(*category, member_value);
    if (!names) return std::unexpected(std::move(names.error()));
    mapping.entries.push_back(StatusMappingEntry{*category, std::move(*names)});
  }
  // The entries were added in byte order of the words, which need not be category order.
  // write_json relies on this sort for its stable output, and category_for_status_name for its
  // choice of the earliest category.
  std::ranges::sort(mapping.entries, {}, &StatusMappingEntry::category);
  return mapping;
}

void write_json(platform::JsonWriter& w, const StatusMapping& mapping) {
  w.begin_object();
  for (const StatusMappingEntry& entry : mapping.entries) {
    w.key(word(entry.category));
    // The empty case must come first, since the branches after it dereference the names.
    if (!entry.names) {
      w.null();
    } else if (const auto* every = std::get_if<StatusName>(&*entry.names)) {
      w.string(every->str());
    } else {
      const auto& per_kind = std::get<StatusNamesPerKind>(*entry.names);
      w.begin_object();
      // A kind without a name is left out rather than written as null, because read_kind_name
      // refuses null and the output has to read back.
      if (per_kind.task) w.member("task", per_kind.task->str());
      if (per_kind.project) w.member("project", per_kind.project->str());
      w.end_object();
    }
  }
  w.end_object();
}

std::optional<StatusMappingRefusal> contract_status_mapping_refusal(const nlohmann::json& value) {
  // Runs the real reader on a copy of the value and drops the mapping it builds, so this check
  // accepts exactly what read_status_mapping accepts.
  auto mapping = read_status_mapping(value);
  if (mapping) return std::nullopt;
  return StatusMappingRefusal{
      std::move(mapping.error()),
      "write each category as a name, as null, or as an object naming a `task`, a `project` or "
      "both — `veltrax schema` prints the grammar under `roots.StatusMapping`."};
}

std::expected<std::string, UnmappedStatus> mapped_status_name(const StatusMapping& mapping,
                                                              StatusCategory category,
                                                              ItemKind kind) {
  // The tests go from the outside in, and each later one needs the earlier ones to have passed.
  // With {"done": {"task": "Closed"}}, done for a task gives "Closed", done for a project gives
  // other_kind_only, and a category without a key gives not_named.
  const StatusMappingEntry* entry = entry_of(mapping, category);
  if (entry == nullptr) return std::unexpected(UnmappedStatus::not_named);
  if (!entry->names) return std::unexpected(UnmappedStatus::disabled);
  if (const StatusName* name = name_for_kind(*entry->names, kind)) return name->str();
  return std::unexpected(UnmappedStatus::other_kind_only);
}

SourceError explain_unmapped_status(UnmappedStatus reason, std::string_view source_name,
                                    StatusCategory category, ItemKind kind) {
  const std::string_view c = word(category);
  std::string because;
  switch (reason) {
    case UnmappedStatus::not_named:
      because = fmt::format("its status_mapping does not name {}", c);
      break;
    case UnmappedStatus::disabled:
      because = fmt::format("its status_mapping sets {} to null, disabling it for every kind", c);
      break;
    case UnmappedStatus::other_kind_only:
      because = fmt::format("its status_mapping names {} for the other kind only", c);
      break;
  }
  const std::string_view k = word(kind);
  // The arguments are numbered because the kind and the category each appear more than once: {1}
  // is the kind, {2} the category and {3} the reason chosen above.
  return SourceError::refused(fmt::format(
      "source {0} has no {1} status name for {2}: {3}; next: set status_mapping.{2}.{1} of this "
      "source to the {1} status {2} should be written as",
      source_name, k, c, because));
}

std::optional<StatusCategory> category_for_status_name(const StatusMapping& mapping, ItemKind kind,
                                                       std::string_view name) {
  for (const StatusMappingEntry& entry : mapping.entries) {
    // A disabled category has no names to compare, and name_for_kind needs a real value to look
    // at.
    if (!entry.names) continue;
    const StatusName* mapped = name_for_kind(*entry.names, kind);
    // Several categories may share a name. If two of them map tasks to "Closed", the one earlier
    // in category order is returned, so writing a category's name and reading it back can give a
    // different category.
    if (mapped != nullptr && platform::equals_ignoring_ascii_case(mapped->str(), name))
      return entry.category;
  }
  return std::nullopt;
}

bool has_status_mapping_entry(const StatusMapping& mapping, StatusCategory category) {
  return entry_of(mapping, category) != nullptr;
}

}  // namespace veltrax::api
