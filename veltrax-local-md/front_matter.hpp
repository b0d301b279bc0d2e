// The records an item file's YAML front matter is read into: `FrontMatter`
// (task and project files), `DocumentFrontMatter` (document files) and
// `Filing` (the one key `project`, read cheaply from any front matter); and
// the metadata mapping, read on its own for metadata values and for stored
// template answers.
//
// Reading is strict. A key outside the record's list, a key given twice or a
// value of the wrong shape refuses the whole read with one message, ending in
// the position of the offending key or value ("at line L column C", counted
// in the text given to the read); nothing is guessed and no partial record
// is answered. The messages are fixed texts: "unknown field `x`, expected
// one of `title`, ...", "duplicate field `x`", "invalid type: {found},
// expected {shape}" with the found value described as `describe_yaml` does.
//
// Plain scalars resolve by the YAML 1.2 core schema. What a key keeps of its
// value is one of these shapes:
// - text: the scalar as written, whatever it would resolve to (`7`, `true`
//   and `~` give "7", "true" and "~");
// - optional text: none for a scalar that resolves to null, else its text;
// - JSON value: the value converted whole (`platform::yaml_to_json`);
// - list: a sequence, or nothing after the colon for an empty list;
// - metadata mapping: a mapping of text keys to JSON values, sorted by key, a
//   repeated key keeping its last value; nothing after the colon for an
//   empty one.
//
// What the values mean for an item (a priority word, task ids, the kind of a
// dependency's far end) is settled by the item reader (item_file.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/front_matter.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::local_md {

// Text keys to JSON values, in byte order of the keys.
using MetadataMapping = api::Metadata;

// One `depends_on` entry: the short form is the id depended on, as written.
struct Dependency {
  std::variant<std::string, api::DetailedDependency> value;

  bool is_short() const { return std::holds_alternative<std::string>(value); }

  friend bool operator==(const Dependency&, const Dependency&) = default;
};

// One `labels` entry: the short form is the label's name, as written.
struct LabelInput {
  std::variant<std::string, api::Label> value;

  bool is_short() const { return std::holds_alternative<std::string>(value); }

  friend bool operator==(const LabelInput&, const LabelInput&) = default;
};

// The front matter of a task or project file. No key is required; the
// defaults are those below.
struct FrontMatter {
  std::optional<std::string> title;
  std::string status = "backlog";
  // A present key always holds a value: nothing after the colon, or `~`, is
  // a JSON null, unlike an absent key.
  std::optional<nlohmann::json> priority;
  std::vector<LabelInput> labels;
  std::optional<std::string> project;
  std::vector<Dependency> depends_on;
  std::optional<std::string> url;
  MetadataMapping metadata;
  std::vector<api::Repository> repositories;
  api::Classification classification = api::Classification::public_;
  // A null value counts as absent.
  std::optional<nlohmann::json> delivers;
  std::optional<nlohmann::json> delivered_by;

  friend bool operator==(const FrontMatter&, const FrontMatter&) = default;
};

// The front matter of a document file: the keys of the same name of
// `FrontMatter`, with the same shapes and defaults.
struct DocumentFrontMatter {
  std::optional<std::string> title;
  std::vector<LabelInput> labels;
  std::optional<std::string> project;
  std::optional<std::string> url;
  MetadataMapping metadata;
  std::vector<api::Repository> repositories;
  api::Classification classification = api::Classification::public_;

  friend bool operator==(const DocumentFrontMatter&, const DocumentFrontMatter&) = default;
};

// Only the project an item is filed under; every other key is skipped,
// whatever its value.
struct Filing {
  std::optional<std::string> project;

  friend bool operator==(const Filing&, const Filing&) = default;
};

// Each takes the YAML text between the two `---` lines (with the line break
// ending its last line) and answers the record or the refusal text. Front
// matter holding nothing but blank lines or comments reads as the record's
// defaults.
//
// A front matter of the plain form most files use is read without the YAML
// parser: `key: value` lines of known keys at the start of their line, each
// value a one-line plain or quoted scalar (double quotes without escapes), a
// one-line flow list of such scalars, or, after nothing, a block list of
// them; blank lines between; LF line breaks, no tab. The record is the one
// the parser gives; any other text, and every refusal, takes the parser.
//
// Refusals name positions counting the text's first line as `first_line`:
// a reader of an item file passes `kFrontMatterFirstLine`, so that a user is
// sent to the line of the file.
inline constexpr std::size_t kFrontMatterFirstLine = 2;
std::expected<FrontMatter, std::string> read_front_matter(std::string_view yaml,
                                                          std::size_t first_line = 1);
std::expected<DocumentFrontMatter, std::string> read_document_front_matter(
    std::string_view yaml, std::size_t first_line = 1);
std::expected<Filing, std::string> read_filing(std::string_view yaml);

// The whole text as one metadata mapping; an empty text is an empty one.
std::expected<MetadataMapping, std::string> read_metadata_mapping(std::string_view yaml);

// As `read_metadata_mapping`, except that an empty text, or one holding a
// null scalar (`~`, `null`), gives no mapping.
std::expected<std::optional<MetadataMapping>, std::string> read_answers_mapping(
    std::string_view yaml);

namespace detail {

// The two roads of `read_front_matter` and `read_document_front_matter`
// apart, so that tests can hold one against the other: the plain road
// answers none wherever it leaves the text to the parser.
std::optional<FrontMatter> read_plain_front_matter(std::string_view yaml);
std::optional<DocumentFrontMatter> read_plain_document_front_matter(std::string_view yaml);
std::expected<FrontMatter, std::string> read_parsed_front_matter(std::string_view yaml,
                                                                 std::size_t first_line = 1);
std::expected<DocumentFrontMatter, std::string> read_parsed_document_front_matter(
    std::string_view yaml, std::size_t first_line = 1);

}  // namespace detail

}  // namespace veltrax::local_md
