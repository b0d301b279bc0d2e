/*
 * Checks the projection of caller metadata onto text fields of a project board. Settings are
 * validated first; each entry then reads a value by key and path, compares it with the text the
 * item already has, and yields a set, a clear or no write. Alongside the writes, the projection
 * returns the texts the item will hold once they are applied. Refusals are pinned by their text
 * and partly by their order.
 */
#include "veltrax-github-projects/metadata_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrax::github {
namespace {

using nlohmann::json;

// Gives "(passed)" or the error's word and message, so a case table can hold a single string for
// either outcome.
template <class T>
std::string projection_failure(const std::expected<T, api::SourceError>& result) {
  if (result) return "(passed)";
  return std::string(result.error().word()) + ": " + result.error().message.value_or("");
}

// An empty path means the value under the key is itself the text; a longer path steps into nested
// objects.
MetadataFieldConfig entry(std::string field, std::string key, std::vector<std::string> path = {}) {
  return {std::move(field), std::move(key), std::move(path)};
}

// `dataType` TEXT is what makes the field acceptable for projection, and the id follows the name:
// "Area" gives "F_Area".
json text_field(const char* name) {
  return {{"__typename", "ProjectV2Field"},
          {"dataType", "TEXT"},
          {"id", std::string("F_") + name},
          {"name", name}};
}

json board_of(json nodes) {
  return {{"nodes", std::move(nodes)}, {"pageInfo", {{"hasNextPage", false}}}};
}

TEST(MetadataFields, SettingsAreCheckedInOrderAndTheFirstBadEntryNamed) {
  // Entries are numbered from zero and only the first bad one is reported. Board names are
  // compared ignoring case, and a clash with a built-in field quotes that field's own spelling.
  // The reserved prefix also covers the bare key "veltrax" but not "veltraxian.area", which merely
  // starts with the same letters. Blank includes Unicode space such as U+2003, and such characters
  // are escaped in the message so they can be seen.
  const std::pair<std::vector<MetadataFieldConfig>, const char*> cases[] = {
      {{entry("Area", "team.area"), entry("area", "team.other")},
       "config: metadata_fields[1] of source work (field \"area\", key \"team.other\") names the "
       "same board field as metadata_fields[0]; one field cannot hold two values"},
      {{entry("STATUS", "team.status")},
       "config: metadata_fields[0] of source work (field \"STATUS\", key \"team.status\") names "
       "the board field \"Status\", which this source or GitHub already writes; next: name a text "
       "field of your own"},
      {{entry("Origin", "veltrax.origin")},
       "config: metadata_fields[0] of source work (field \"Origin\", key \"veltrax.origin\") names "
       "a key under the reserved \"veltrax.\" prefix, which this product keeps for its own keys; "
       "next: project a caller key instead"},
      {{entry("Origin", "veltrax")},
       "config: metadata_fields[0] of source work (field \"Origin\", key \"veltrax\") names a key "
       "under the reserved \"veltrax.\" prefix, which this product keeps for its own keys; next: "
       "project a caller key instead"},
      {{entry(" \t", "x.y")},
       "config: metadata_fields[0] of source work (field \" \\t\", key \"x.y\") names a blank "
       "field"},
      // A blank field is reported before a blank key.
      {{entry("", "")},
       "config: metadata_fields[0] of source work (field \"\", key \"\") names a blank field"},
      {{entry("Area", "\u2003")},
       "config: metadata_fields[0] of source work (field \"Area\", key \"\\u{2003}\") names a "
       "blank "
       "key"},
      {{entry("Area", "veltraxian.area"), entry("Linked Pull Requests", "a.b")},
       "config: metadata_fields[1] of source work (field \"Linked Pull Requests\", key \"a.b\") "
       "names the board field \"Linked pull requests\", which this source or GitHub already "
       "writes; next: name a text field of your own"},
      {{entry("Area", "veltraxian.area"), entry("Team", "a.b")}, "(passed)"},
  };
  for (const auto& [entries, expected] : cases) {
    EXPECT_EQ(projection_failure(validate_metadata_fields(entries, "work")), expected);
  }
}

TEST(MetadataFields, ProjectionDecidesSetClearAndNothing) {
  // Area follows `where` then `area` into the object under "team.info"; the other two read the
  // value under their key directly.
  const std::vector<MetadataFieldConfig> entries{entry("Area", "team.info", {"where", "area"}),
                                                 entry("Owner", "team.owner"),
                                                 entry("Note", "team.note")};
  const json fields = board_of({text_field("Area"), text_field("Owner"), text_field("Note")});
  const api::Metadata metadata{{"team.info", json::parse(R"({"where":{"area":"ui"}})")},
                               {"team.owner", "ann"},
                               {"team.note", nullptr}};
  // Each entry meets a different starting point: Area has no text yet, Owner already equals its
  // metadata, and Note holds text while its metadata is null. "Other" belongs to no entry.
  const ProjectedTexts current{{"Owner", "ann"}, {"Note", "old"}, {"Other", "kept"}};
  const auto projection =
      project_metadata_fields("work", entries, fields, current, metadata, std::nullopt).value();
  // Area is set and Note is cleared, a write with no text being a clear. Owner needs no write
  // because "ann" is already there.
  EXPECT_EQ(projection.writes,
            (std::vector<TextFieldWrite>{{"F_Area", "ui"}, {"F_Note", std::nullopt}}));
  // This is the state after the writes: Note is gone, Area is added, and the unrelated "Other" is
  // carried through.
  EXPECT_EQ(projection.current,
            (ProjectedTexts{{"Area", "ui"}, {"Other", "kept"}, {"Owner", "ann"}}));

  // The first path member holds a string, not an object: nothing is found.
  const api::Metadata flat{{"team.info", json::parse(R"({"where":"ui"})")}};
  // A value that is not found counts as absent, so the "ui" already on the board is cleared.
  // Naming just "team.info" keeps Owner and Note out of the result.
  EXPECT_EQ(project_metadata_fields("work", entries, fields, {{"Area", "ui"}}, flat,
                                    std::vector<std::string>{"team.info"})
                .value()
                .writes,
            (std::vector<TextFieldWrite>{{"F_Area", std::nullopt}}));
  // Only the entries of the keys given take part; none given, none does.
  EXPECT_EQ(project_metadata_fields("work", entries, fields, {}, metadata,
                                    std::vector<std::string>{"team.owner"})
                .value()
                .writes,
            (std::vector<TextFieldWrite>{{"F_Owner", "ann"}}));
  // An empty key list differs from `std::nullopt`, which lets all entries take part. With none
  // selected, even null fields are accepted.
  EXPECT_TRUE(project_metadata_fields("work", entries, json(nullptr), {}, metadata,
                                      std::vector<std::string>{})
                  .value()
                  .writes.empty());
}

TEST(MetadataFields, ProjectionRefusals) {
  const std::vector<MetadataFieldConfig> entries{entry("Area", "team.area", {"a", "b"})};
  // The `{}` slot takes the part that differs between a missing field and one of the wrong type.
  const std::string field_refusal =
      "refused: source work projects metadata key \"team.area\" onto the board text field "
      "\"Area\", and {}; next: run `veltrax sources fields work --apply` to create it as a text "
      "field, or name another field in metadata_fields";
  const auto with = [&](const char* problem) {
    std::string text = field_refusal;
    return text.replace(text.find("{}"), 2, problem);
  };
  // Null nodes make reading this board fail as malformed, so a refusal about the value proves that
  // the value was checked first.
  const json wrong_board = json{{"nodes", nullptr}, {"pageInfo", {{"hasNextPage", false}}}};
  // Each row holds the metadata value, the board, and either the full error or a fragment of it.
  // The string "x" passes the type check and so reaches the broken board. Field names match
  // exactly here, so "area" does not serve "Area". A field of the wrong type is described by its
  // `dataType`, failing that by its `__typename`, and failing both as a field of another type.
  const std::tuple<json, json, std::string> cases[] = {
      // A wrong value type is refused before the board is looked at.
      {json::parse(R"({"a":{"b":3}})"), wrong_board,
       "refused: source work projects metadata key \"team.area\" at path [\"a\",\"b\"] onto its "
       "board text field \"Area\", and this item holds a number there; only a string, null or "
       "nothing can be written to a text field; next: store a string there, or remove the value"},
      {json::parse(R"({"a":{"b":[]}})"), wrong_board, "an array there"},
      {json::parse(R"({"a":{"b":{}}})"), wrong_board, "an object there"},
      {json::parse(R"({"a":{"b":false}})"), wrong_board, "a boolean there"},
      {json::parse(R"({"a":{"b":"x"}})"), wrong_board,
       "malformed: GitHub project fields.nodes is not an array"},
      // A missing field refuses even with nothing to write.
      {json::parse(R"({})"), board_of({text_field("area")}),
       with("this board has no field of that name")},
      {json::parse(R"({})"),
       board_of({{{"__typename", "ProjectV2Field"},
                  {"dataType", "DATE"},
                  {"id", "F"},
                  {"name", "Area"}}}),
       with("this board's field of that name is not a text field (it is a DATE), so it is left as "
            "it is; rename or remove that field first")},
      {json::parse(R"({})"),
       board_of({{{"__typename", "ProjectV2SingleSelectField"}, {"id", "F"}, {"name", "Area"}}}),
       with("this board's field of that name is not a text field (it is a "
            "ProjectV2SingleSelectField), so it is left as it is; rename or remove that field "
            "first")},
      {json::parse(R"({})"), board_of({{{"id", "F"}, {"name", "Area"}}}),
       with("this board's field of that name is not a text field (it is a field of another "
            "type), so it is left as it is; rename or remove that field first")},
      {json::parse(R"({})"), board_of({{{"__typename", 1}, {"id", "F"}, {"name", "Area"}}}),
       "malformed: GitHub response field __typename is not a string or null"},
  };
  for (const auto& [value, fields, expected] : cases) {
    SCOPED_TRACE(value.dump() + " " + fields.dump());
    const api::Metadata metadata{{"team.area", value}};
    // No current texts and no key filter: the single entry takes part, and with a value of `{}`
    // there is nothing to set or clear.
    const std::string got = projection_failure(
        project_metadata_fields("work", entries, fields, {}, metadata, std::nullopt));
    // Text starting with an error word is compared whole; otherwise it is a fragment that must
    // occur in the message, which keeps the value-type rows short.
    if (expected.starts_with("refused: ") || expected.starts_with("malformed: ")) {
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_NE(got.find(expected), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace veltrax::github
