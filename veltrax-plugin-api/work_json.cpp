/*
 * Turns the work items into JSON and back. On reading, a RecordReader chain names a record's
 * members one after another and ends in read(); the word sets go through their word tables
 * instead. On writing, the write_json overloads nest through JsonWriter::member, so an item pulls
 * in the forms of its status, labels and location. The read_* and write_* functions near the end
 * wrap both directions for value trees. The reader chain and the writer of a type list their
 * members in the same order, and a member added to one needs its place in the other.
 */
#include "veltrax-plugin-api/work_json.hpp"
#include "platform/json_value.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace veltrax::api {
namespace {

// The item writers call this last, which makes `classification` the final member of a private
// item. A public item has no such member, and its reader falls back to public.
void write_classification(platform::JsonWriter& w, Classification value) {
  // Left out while public, so readers older than the member read what they
  // always read.
  if (value != Classification::public_) w.member("classification", value);
}

// The members every item holds from `url` to `repositories`, in this order.
template <class Item>
RecordReader& place_and_records(RecordReader& reader, Item& out) {
  // Hands the reader back so that the caller can add the members that follow `repositories` and
  // then call read(). The repositories name their own list reader, read_repository_list, while the
  // other members are read by their type.
  return reader.optional("url", out.url)
      .defaulted("location", out.location)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .defaulted("metadata", out.metadata)
      .defaulted("repositories", out.repositories, read_repository_list);
}

// Counterpart of place_and_records: the same six members in the same order. None is conditional,
// so an item without a `url` still gets the member.
template <class Item>
void write_place_and_records(platform::JsonWriter& w, const Item& value) {
  w.member("url", value.url);
  w.member("location", value.location);
  w.member("created_at", value.created_at);
  w.member("updated_at", value.updated_at);
  w.member("metadata", value.metadata);
  w.member("repositories", value.repositories);
}

// Shared by the read_* functions below; the type argument picks the read_json overload.
template <class T>
std::expected<T, std::string> read_from(nlohmann::json value) {
  auto read = read_value<T>(std::move(value));
  // Callers get the message text alone, not the error object that carries it.
  if (!read) return std::unexpected(std::move(read.error().message));
  // `read` is a local about to go away, so the item is moved out of it and not copied.
  return std::move(*read);
}

}  // namespace

// read_word gets just the table and the enum, so a word's position is what ties it to an
// enumerator: "in-progress" is at index 4, as is in_progress. Insert or reorder in both places
// together. The same holds for the five readers that follow.
bool read_json(JsonReader& in, StatusCategory& out) {
  return read_word(in, kStatusCategoryWords, out);
}
bool read_json(JsonReader& in, Priority& out) {
  return read_word(in, kPriorityWords, out);
}
bool read_json(JsonReader& in, Classification& out) {
  return read_word(in, kClassificationWords, out);
}
bool read_json(JsonReader& in, DependencyKind& out) {
  return read_word(in, kDependencyKindWords, out);
}
bool read_json(JsonReader& in, Direction& out) {
  return read_word(in, kDirectionWords, out);
}
bool read_json(JsonReader& in, RepositoryVisibility& out) {
  return read_word(in, kRepositoryVisibilityWords, out);
}

// Reads the form {"path": "/srv/a.md"}: the variant word gives the kind and its value the text. On
// a refusal `out` may already hold the new kind, so it should be used only after a true result.
bool read_json(JsonReader& in, Location& out) {
  std::size_t index = 0;
  bool with_value = false;
  if (!read_variant_word(in, kLocationVariantWords, index, with_value)) return false;
  // A bare word such as "url" names a kind but brings no text, so there is nothing to locate.
  if (!with_value) return in.fail("invalid type: unit variant, expected newtype variant");
  // The index into kLocationVariantWords doubles as the enumerator: "path" is 1 and so is
  // Kind::path. The table and the enum must keep the same order.
  out.kind = static_cast<Location::Kind>(index);
  // end_word comes after the text because it finishes the variant opened above; it is skipped when
  // the text fails to read.
  return read_json(in, out.text) && in.end_word();
}

bool read_json(JsonReader& in, Label& out) {
  return RecordReader(in, "Label")
      .required("id", out.id)
      .required("name", out.name)
      .optional("color", out.color)
      .read();
}

bool read_json(JsonReader& in, Status& out) {
  return RecordReader(in, "Status")
      .required("category", out.category)
      .required("name", out.name)
      .read();
}

// `key`, `location` and `version` are optional members that may also be left
// off the end of the array form, hence defaulted (to absent).
bool read_json(JsonReader& in, Task& out) {
  // Starts from a fresh Task, so that nothing the caller had in `out` carries over into members
  // the input leaves out.
  out = Task{};
  RecordReader reader(in, "Task");
  // The reader is a named variable because place_and_records takes it by reference and carries on
  // the same chain.
  reader.required("id", out.id)
      .defaulted("key", out.key)
      .required("title", out.title)
      .optional("content", out.content)
      .required("status", out.status)
      .defaulted("priority", out.priority)
      .required("labels", out.labels)
      .optional("project", out.project);
  // The trailing four members are defaulted because the writer may leave them out; their order
  // here is the order it writes them in.
  return place_and_records(reader, out)
      .defaulted("delivers", out.delivers)
      .defaulted("delivered_by", out.delivered_by)
      .defaulted("version", out.version)
      .defaulted("classification", out.classification)
      .read();
}

bool read_json(JsonReader& in, Project& out) {
  // Reset for the same reason as a task: left-out members must not keep old values.
  out = Project{};
  RecordReader reader(in, "Project");
  reader.required("id", out.id)
      .required("title", out.title)
      .optional("content", out.content)
      .required("status", out.status)
      .required("labels", out.labels);
  return place_and_records(reader, out).defaulted("classification", out.classification).read();
}

// A document has no `status` member, but may name a project.
bool read_json(JsonReader& in, Document& out) {
  out = Document{};
  RecordReader reader(in, "Document");
  reader.required("id", out.id)
      .required("title", out.title)
      .optional("content", out.content)
      .optional("project", out.project)
      .required("labels", out.labels);
  return place_and_records(reader, out).defaulted("classification", out.classification).read();
}

// No member of an edge has a fallback; even `kind` must be given, although the struct has a
// default for it.
bool read_json(JsonReader& in, DependencyEdge& out) {
  return RecordReader(in, "DependencyEdge")
      .required("from", out.from)
      .required("to", out.to)
      .required("kind", out.kind)
      .read();
}

// The enum writers go through word(), whose answers must match the table used on reading for a
// value to survive a round trip.
void write_json(platform::JsonWriter& w, StatusCategory value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, Priority value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, Classification value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, DependencyKind value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, Direction value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, RepositoryVisibility value) {
  w.string(word(value));
}

void write_json(platform::JsonWriter& w, const Location& value) {
  w.begin_object();
  // The kind picks the member name, so a path is written as {"path": "/srv/a.md"}, the form the
  // reader takes.
  w.member(kLocationVariantWords[static_cast<std::size_t>(value.kind)], value.text);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Label& value) {
  w.begin_object();
  w.member("id", value.id);
  w.member("name", value.name);
  w.member("color", value.color);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Status& value) {
  w.begin_object();
  w.member("category", value.category);
  w.member("name", value.name);
  w.end_object();
}

// Keeps the member order of the task reader, with the conditional members at the end.
void write_json(platform::JsonWriter& w, const Task& value) {
  w.begin_object();
  w.member("id", value.id);
  w.member("key", value.key);
  w.member("title", value.title);
  w.member("content", value.content);
  w.member("status", value.status);
  w.member("priority", value.priority);
  w.member("labels", value.labels);
  w.member("project", value.project);
  write_place_and_records(w, value);
  // An empty list is left out, and a missing member reads back as an empty list, so the round trip
  // loses nothing.
  if (!value.delivers.empty()) w.member("delivers", value.delivers);
  if (!value.delivered_by.empty()) w.member("delivered_by", value.delivered_by);
  // Dereferenced after the check, so `version` is written as a string and not as null.
  if (value.version) w.member("version", *value.version);
  write_classification(w, value.classification);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Project& value) {
  w.begin_object();
  w.member("id", value.id);
  w.member("title", value.title);
  w.member("content", value.content);
  w.member("status", value.status);
  w.member("labels", value.labels);
  write_place_and_records(w, value);
  write_classification(w, value.classification);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Document& value) {
  w.begin_object();
  w.member("id", value.id);
  w.member("title", value.title);
  w.member("content", value.content);
  w.member("project", value.project);
  w.member("labels", value.labels);
  write_place_and_records(w, value);
  write_classification(w, value.classification);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const DependencyEdge& value) {
  w.begin_object();
  w.member("from", value.from);
  w.member("to", value.to);
  w.member("kind", value.kind);
  w.end_object();
}

// Takes the tree by value; a caller done with it can move it in and spare a copy.
std::expected<Task, std::string> read_task(nlohmann::json value) {
  return read_from<Task>(std::move(value));
}
std::expected<Project, std::string> read_project(nlohmann::json value) {
  return read_from<Project>(std::move(value));
}
std::expected<Document, std::string> read_document(nlohmann::json value) {
  return read_from<Document>(std::move(value));
}
std::expected<DependencyEdge, std::string> read_dependency_edge_value(nlohmann::json value) {
  return read_from<DependencyEdge>(std::move(value));
}

// The tree is built from the write_json form, so the rules for left-out members hold here too.
nlohmann::json write_task(const Task& value) {
  return platform::to_value(value);
}
nlohmann::json write_project(const Project& value) {
  return platform::to_value(value);
}
nlohmann::json write_document(const Document& value) {
  return platform::to_value(value);
}
nlohmann::json write_dependency_edge_value(const DependencyEdge& value) {
  return platform::to_value(value);
}

std::vector<std::string> all_status_words() {
  // The braces hold an iterator pair, not two elements: each string_view in the table becomes a
  // string of its own.
  return {kStatusCategoryWords.begin(), kStatusCategoryWords.end()};
}

bool statuses_include_queued(const std::optional<std::vector<std::string>>& statuses) {
  // An absent list answers false before it is dereferenced, and so does a list without the word.
  return statuses && std::ranges::find(*statuses, "queued") != statuses->end();
}

}  // namespace veltrax::api
