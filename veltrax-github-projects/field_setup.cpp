/*
 * Plans, and with `apply` carries out, the board fields and options the source's configuration
 * needs, guarding the item values already there. apply_board_fields takes a snapshot first,
 * refuses fields of the wrong type, builds one report row per field, and returns that plan if
 * nothing is to be written. Otherwise it writes the select fields, then the text fields, reads the
 * board again and compares it with the first snapshot. That snapshot must precede the first write,
 * because it serves both the comparison and the recovery text in the error messages.
 */
#include "veltrax-github-projects/field_setup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// Named in a refusal or conflict when the board's answer gives no more exact type.
constexpr std::string_view kSetupOtherFieldType = "field of another type";

// Ignores ASCII case, so a configured "done" is met by the board's "Done" and no second option is
// added.
bool setup_has_option(const std::vector<StatusOption>& options, std::string_view name) {
  for (const StatusOption& option : options) {
    if (platform::equals_ignoring_ascii_case(option.name.str(), name)) return true;
  }
  return false;
}

// `names` in order, each once (ASCII case ignored, the first spelling kept),
// that no option of `options` matches.
std::vector<std::string> setup_missing_names(const std::vector<StatusOption>& options,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (setup_has_option(options, name)) continue;
    bool seen = false;
    for (const std::string& earlier : missing) {
      seen = seen || platform::equals_ignoring_ascii_case(earlier, name);
    }
    if (!seen) missing.push_back(name);
  }
  return missing;
}

// Targets without an option name are left out. Names may repeat here, as setup_missing_names drops
// the repeats.
std::vector<std::string> setup_kind_names(const StatusTargets& targets) {
  std::vector<std::string> names;
  for (const StatusTarget& target : targets) {
    if (const std::string* name = target.option_name()) names.push_back(*name);
  }
  return names;
}

// The order matters: missing names keep it, so a new field gets its options from urgent down to
// low.
std::vector<std::string> setup_priority_names(const ResolvedPriorityMapping& mapping) {
  return {mapping.urgent, mapping.high, mapping.medium, mapping.low};
}

// A field node's member as an optional string; another type is malformed.
std::expected<std::optional<std::string>, SourceError> setup_optional_text(const json& node,
                                                                           std::string_view name) {
  auto read = optional_string_field(node, name);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return std::string(**read);
}

// What one projected text field is on the board: there, of another type,
// or absent.
std::expected<MetadataFieldReport, SourceError> setup_metadata_row(const json& fields,
                                                                   const MetadataFieldConfig& entry,
                                                                   bool apply) {
  MetadataFieldReport row{entry.field, entry.key,    entry.path,
                          false,       std::nullopt, FieldOutcome::planned};
  auto node = read_project_fields(fields, entry.field);
  if (!node) return std::unexpected(std::move(node.error()));
  // No node means the field is absent: `exists` stays false with no conflict, which the last step
  // turns into a creation.
  if (*node != nullptr) {
    auto type_name = setup_optional_text(**node, "__typename");
    if (!type_name) return std::unexpected(std::move(type_name.error()));
    auto data_type = setup_optional_text(**node, "dataType");
    if (!data_type) return std::unexpected(std::move(data_type.error()));
    if (type_name->value_or("") == "ProjectV2Field" && data_type->value_or("") == "TEXT") {
      row.exists = true;
    } else {
      std::string type(kSetupOtherFieldType);
      // The data type says more than the node type, so it comes first: a number field is reported
      // as NUMBER. The node type is used when the data type is absent or is TEXT on some other
      // kind of node.
      if (*data_type && **data_type != "TEXT") {
        type = **data_type;
      } else if (*type_name) {
        type = **type_name;
      }
      auto checked = validate_field_type_name(std::move(type));
      if (!checked) {
        return std::unexpected(SourceError::malformed(fmt::format(
            "GitHub answered the board's {} field with a type this setup cannot read: {}",
            entry.field, checked.error())));
      }
      row.conflict = std::move(*checked);
    }
  }
  // A conflicting field counts as unchanged and not as created, so it is reported but never
  // written. Without `apply` the outcome stays planned.
  if (apply)
    row.outcome = row.exists || row.conflict ? FieldOutcome::unchanged : FieldOutcome::created;
  return row;
}

// Has no id, which is how GitHub tells a new option from one to keep.
json setup_new_option(const std::string& name) {
  return {{"name", name}, {"color", "GRAY"}, {"description", ""}};
}

json setup_option_inputs(const FieldReport& row) {
  json options = json::array();
  // The list sent replaces the field's whole list, so existing options go back with their ids and
  // come first. Leaving one out would remove it and clear it from the items that use it.
  for (const StatusOption& option : row.existing) {
    options.push_back({{"id", option.id.str()},
                       {"name", option.name.str()},
                       {"color", api::word(option.color)},
                       {"description", option.description}});
  }
  for (const std::string& name : row.missing) options.push_back(setup_new_option(name));
  return options;
}

// For "Status" and "Priority" this gives "changed the Status and Priority field and then ", to be
// put in the middle of a sentence; with nothing changed yet it adds nothing.
std::string setup_changed_prefix(const std::vector<std::string>& changed) {
  if (changed.empty()) return "";
  return fmt::format("changed the {} field and then ", fmt::join(changed, " and "));
}

// `message`, "; the pre-write item assignments are:", a line feed and the
// recovery snapshot; a snapshot that cannot be written is the failure
// instead.
SourceError setup_with_snapshot(const std::vector<FieldReport>& fields, const FieldSnapshot& before,
                                std::string_view message) {
  auto snapshot = render_field_recovery_snapshot(fields, before);
  if (!snapshot) return std::move(snapshot.error());
  return SourceError::refused(
      fmt::format("{}; the pre-write item assignments are:\n{}", message, *snapshot));
}

// The id alone is not enough, since a kept id with a new name, color or description would still
// change what items show.
bool setup_same_option(const StatusOption& a, const StatusOption& b) {
  return a.id == b.id && a.name.str() == b.name.str() && a.color == b.color &&
         a.description == b.description;
}

// What moved in one field between the two snapshots, each problem once.
void setup_field_problems(const FieldReport& row, const FieldSnapshot& before,
                          const FieldSnapshot& after, std::vector<std::string>& problems) {
  const std::string_view field = word(row.field);
  const auto now = after.fields.find(row.field);
  const std::vector<StatusOption> none;
  // A field gone from the second snapshot is treated as having no options, so it is reported as a
  // problem and not skipped.
  const std::vector<StatusOption>& options = now == after.fields.end() ? none : now->second.options;
  for (const StatusOption& option : row.existing) {
    bool kept = false;
    // Looks at each position, so a mere change of order is not a problem.
    for (const StatusOption& present : options) kept = kept || setup_same_option(present, option);
    if (!kept) {
      problems.push_back(
          fmt::format("a pre-existing {} option id, name, color or description", field));
      break;
    }
  }
  for (const std::string& name : row.missing) {
    // An added option is looked for by name, as its id was not known before the write.
    if (!setup_has_option(options, name)) {
      problems.push_back(fmt::format("an added {} option", field));
      break;
    }
  }
  // Compares the items' values for this field as a whole, which also notices an item that lost its
  // value while the options look right.
  if (assignment_rows(before, row.field) != assignment_rows(after, row.field)) {
    problems.push_back(fmt::format("an item's {} value", field));
  }
}

bool setup_is_text_field(const json& node) {
  const auto type_name = node.find("__typename");
  const auto data_type = node.find("dataType");
  return type_name != node.end() && *type_name == "ProjectV2Field" && data_type != node.end() &&
         *data_type == "TEXT";
}

}  // namespace

std::expected<std::string, SourceError> render_field_recovery_snapshot(
    const std::vector<FieldReport>& fields, const FieldSnapshot& before) {
  json snapshot = json::object();  // members in byte order: Priority, then Status
  for (const FieldReport& row : fields) {
    snapshot[std::string(word(row.field))] =
        assignment_rows_value(assignment_rows(before, row.field));
  }
  // dump throws on text that is not valid UTF-8; the exception becomes an ordinary error, as
  // callers expect one.
  try {
    return snapshot.dump(2);
  } catch (const json::exception& error) {
    return std::unexpected(SourceError::malformed(
        fmt::format("cannot render the pre-write field recovery snapshot: {}", error.what())));
  }
}

std::expected<FieldsReport, SourceError> apply_board_fields(GitHubProjectsSource& source,
                                                            bool apply) {
  auto source_name = api::SourceName::create(source.name);
  if (!source_name) return std::unexpected(std::move(source_name.error()));
  // Priority is guarded just when a mapping is configured, and the later dereference of
  // priority_mapping relies on that.
  std::vector<BoardField> guarded{BoardField::status};
  if (source.priority_mapping) guarded.push_back(BoardField::priority);

  auto before = snapshot_status_options(source, guarded);
  if (!before) return std::unexpected(std::move(before.error()));
  // The status field is required and never created here, so the branch that creates a select field
  // is reached for priority alone.
  if (!before->fields.contains(BoardField::status)) {
    return std::unexpected(no_status_field_error(source.name));
  }
  // A field missing from the snapshot is either absent, which is fine, or there with another type.
  // The second case is refused before any write, since creating a field of that name would clash
  // with it.
  for (const BoardField field : guarded) {
    if (before->fields.contains(field)) continue;
    auto board = board_fields(source);
    if (!board) return std::unexpected(std::move(board.error()));
    auto node = read_project_fields(board->fields, word(field));
    if (!node) return std::unexpected(std::move(node.error()));
    if (*node == nullptr) continue;
    auto type_name = setup_optional_text(**node, "__typename");
    if (!type_name) return std::unexpected(std::move(type_name.error()));
    return std::unexpected(SourceError::refused(fmt::format(
        "source {}'s board has a {} field that is not a single-select field (it is a {}), so it "
        "cannot hold this source's options; next: rename or remove that field, then run this "
        "again",
        source.name, word(field), type_name->value_or(std::string(kSetupOtherFieldType)))));
  }

  FieldsReport report{std::move(*source_name), {}, {}};
  for (const BoardField field : guarded) {
    FieldReport row;
    row.field = field;
    const auto held = before->fields.find(field);
    row.exists = held != before->fields.end();
    if (row.exists) row.existing = held->second.options;
    if (field == BoardField::status) {
      row.missing = setup_missing_names(
          row.existing, configured_status_names(source.statuses.task, source.statuses.project));
      // row.missing holds the names of both kinds together for the write, while these rows tell
      // which kind needs which name; a name both need appears under each.
      for (const api::ItemKind kind : {api::ItemKind::task, api::ItemKind::project}) {
        auto missing =
            setup_missing_names(row.existing, setup_kind_names(source.statuses.of(kind)));
        if (!missing.empty()) row.kinds.push_back({kind, std::move(missing)});
      }
    } else {
      row.missing =
          setup_missing_names(row.existing, setup_priority_names(*source.priority_mapping));
    }
    // The outcome is set ahead of the write. That holds because a failed write or check returns an
    // error in place of the report.
    if (apply) {
      row.outcome = !row.exists            ? FieldOutcome::created
                    : !row.missing.empty() ? FieldOutcome::applied
                                           : FieldOutcome::unchanged;
    }
    report.fields.push_back(std::move(row));
  }
  // The board's field list is not asked for here when no text fields are configured.
  if (!source.metadata_fields.empty()) {
    auto board = board_fields(source);
    if (!board) return std::unexpected(std::move(board.error()));
    for (const MetadataFieldConfig& entry : source.metadata_fields) {
      auto row = setup_metadata_row(board->fields, entry, apply);
      if (!row) return std::unexpected(std::move(row.error()));
      report.metadata_fields.push_back(std::move(*row));
    }
  }

  bool writes = false;
  for (const FieldReport& row : report.fields)
    writes = writes || !row.exists || !row.missing.empty();
  bool creates_text = false;
  for (const MetadataFieldReport& row : report.metadata_fields) {
    creates_text = creates_text || row.outcome == FieldOutcome::created;
  }
  // A plan, or a board that already has everything, returns before the first write, so repeating a
  // finished setup changes nothing.
  if (!apply || (!writes && !creates_text)) return report;

  // Fields written so far, in order, so a later failure can say what had already changed.
  std::vector<std::string> changed;
  for (const FieldReport& row : report.fields) {
    // A complete field is not sent at all, which keeps its options out of any replacement.
    if (row.exists && row.missing.empty()) continue;
    const std::string field(word(row.field));
    std::expected<json, SourceError> sent;
    if (row.exists) {
      // The field id names the board already: the update takes no project id.
      sent = send_checked_request(source, REPLACE_STATUS_OPTIONS,
                                  {{"input",
                                    {{"fieldId", before->fields.at(row.field).id},
                                     {"singleSelectOptions", setup_option_inputs(row)}}}});
    } else {
      // `existing` is empty for an absent field, so the inputs consist of new options without ids.
      sent = send_checked_request(source, CREATE_SINGLE_SELECT_FIELD,
                                  {{"input",
                                    {{"projectId", before->board_id},
                                     {"dataType", "SINGLE_SELECT"},
                                     {"name", field},
                                     {"singleSelectOptions", setup_option_inputs(row)}}}});
    }
    if (!sent) {
      // The update may have been carried out in part, so the error holds the item values from
      // before it, from which they can be restored by hand.
      return std::unexpected(setup_with_snapshot(
          report.fields, *before,
          fmt::format("the guarded field setup {}failed on the {} field, which it may have changed "
                      "part way: {}",
                      setup_changed_prefix(changed), field, sent.error().display())));
    }
    changed.push_back(field);
  }
  std::vector<std::string> created_text;
  for (const MetadataFieldReport& row : report.metadata_fields) {
    if (row.outcome != FieldOutcome::created) continue;
    // The same mutation creates a text field when dataType is TEXT; no options are sent.
    auto sent = send_checked_request(
        source, CREATE_SINGLE_SELECT_FIELD,
        {{"input", {{"projectId", before->board_id}, {"dataType", "TEXT"}, {"name", row.field}}}});
    if (!sent) {
      // Running again is the remedy because fields created so far are then found on the board and
      // marked unchanged.
      return std::unexpected(SourceError::refused(fmt::format(
          "the guarded field setup {}failed creating the {} text field: {}; run it again to "
          "create what is still missing",
          setup_changed_prefix(changed), row.field, sent.error().display())));
    }
    changed.push_back(row.field);
    created_text.push_back(row.field);
  }

  const std::string names = fmt::format("{}", fmt::join(changed, " and "));
  // An accepted request does not prove the items kept their values, so the guarded fields are read
  // afresh.
  auto after = snapshot_status_options(source, guarded);
  if (!after) {
    return std::unexpected(setup_with_snapshot(
        report.fields, *before,
        fmt::format("the guarded field setup changed the {} field and then could not read the "
                    "board back to verify it: {}",
                    names, after.error().display())));
  }
  std::vector<std::string> problems;
  // Covers each guarded field, including one this run did not write.
  for (const FieldReport& row : report.fields) setup_field_problems(row, *before, *after, problems);
  if (!created_text.empty()) {
    {
      // Drops the held field list so that the read below cannot answer with the one from before
      // the creation. The block releases the lock before board_fields is called.
      auto view = source.views.board_fields.lock();
      if (!view) return std::unexpected(std::move(view.error()));
      (**view).reset();
    }
    // Shared by the failures of the second read; the fields exist by then, so the message says a
    // new run creates nothing twice.
    const auto unread = [&](const SourceError& error) {
      return SourceError::refused(fmt::format(
          "the guarded field setup changed the {} field and then could not read the board back "
          "to verify it: {}; run it again to verify it, which creates nothing a second time",
          names, error.display()));
    };
    auto board = board_fields(source);
    if (!board) return std::unexpected(unread(board.error()));
    for (const std::string& field : created_text) {
      auto node = read_project_fields(board->fields, field);
      if (!node) return std::unexpected(unread(node.error()));
      // A created field has to be found again under its name and as text; either failing is one
      // problem with the same wording.
      if (*node == nullptr || !setup_is_text_field(**node)) {
        problems.push_back(fmt::format("the created {} text field", field));
      }
    }
  }
  if (!problems.empty()) {
    // All problems go into one message, followed by the values from before the write, since some
    // items may have to be set back.
    return std::unexpected(setup_with_snapshot(
        report.fields, *before,
        fmt::format("GitHub changed {} after the guarded field setup", fmt::join(problems, ", "))));
  }
  return report;
}

}  // namespace veltrax::github
