// Building the draft 2020-12 JSON Schemas that every documented type publishes.
//
// A type publishes its schema as a `TypeDef`: its schema name and a function
// giving its shape. Shapes are made with the functions below and describe the
// JSON as the program reads it. `root_schema` turns a type into its root
// document; every documented type met inside it becomes a `$ref` into `$defs`.
//
//   namespace js = veltrax::platform::json_schema;
//   js::TypeDef task_schema() {
//     return {"Task", [] {
//       return js::record("A task.")                        // a record; .closed() refuses extras
//           .required("id", js::ref(native_id_schema()), "Its id.")
//           .optional("title", js::text(), "Its title, if any.")   // nullable, not required
//           .defaulted("labels", js::array(js::text()), "Labels.", js::json::array())
//           .required("priority", js::ref(priority_schema()), "How urgent.")
//           .flatten(extra_schema());                     // members written at this level
//     }};
//   }
//   js::TypeDef priority_schema() {                      // a word enumeration
//     return {"Priority", [] { return js::words("How urgent.").word("high", "Urgent."); }};
//   }
//   js::TypeDef hit_schema() {                           // an internally tagged choice
//     return {"Hit", [] {
//       return js::tagged("kind", "One hit.")
//           .wrapped("task", js::ref(task_schema()), "A task.")
//           .alternative("note", js::record("A note.").required("text", js::text(), "Text."))
//           .unit("none", "Nothing.");
//     }};
//   }
//   js::json doc = js::root_schema(task_schema());
//
// Rules the generator keeps (one generator per root document):
//  - A type is written in place only at its own root; everywhere else it is a
//    reference `#/$defs/<name>`, and a reference to the root's own type is `#`.
//  - Names are taken in the order references are first met, depth first; a
//    second type with the same name but another identity gets the name and the
//    smallest free number from 2 (`Qualified`, `Qualified2`). Give generic
//    instances an identity (`Qualified<Task>`) so they are told apart; the
//    root's own type takes no name.
//  - Schemas are nlohmann::json values, so objects print with members sorted
//    by name; only arrays (`required`, `oneOf`, `anyOf`, `enum`) keep order.
//  - An empty description is left out.
//  - Wrappers (array, set, map, nullable) are written in place. Where one is a
//    root itself, give it a TypeDef named after its element:
//    {"Array_of_SourceListing", [] { return array(ref(source_listing_schema())); }}.
// Shapes and type definitions are lazy: nothing is rendered until a root is
// built, so types may refer to each other and to themselves.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrax::platform::json_schema {

using json = nlohmann::json;

// The identifier of the draft 2020-12 meta-schema, written as `$schema`.
inline constexpr const char* kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

class Generator;
struct RecordEntry;
struct TaggedAlternative;

// A schema in the making: rendered once per use, inside the root being built.
class Shape {
 public:
  explicit Shape(std::function<json(Generator&)> render) : render_(std::move(render)) {}
  json render(Generator& gen) const { return render_(gen); }

 private:
  std::function<json(Generator&)> render_;
};

// One documented type: its schema name, its shape, and its identity (empty
// means the name). Two definitions with one identity are one schema.
struct TypeDef {
  std::string name;
  std::function<Shape()> shape;
  std::string identity = {};

  const std::string& id() const { return identity.empty() ? name : identity; }
};

// The root document of `type`: its shape in place, `title` (its name),
// `$schema`, and `$defs` when anything was referenced.
json root_schema(const TypeDef& type);

// --- Primitive and in-place shapes -------------------------------------------

Shape text();                         // {"type": "string"}: texts and file paths
Shape boolean();                      // {"type": "boolean"}
Shape integer();                      // {"type": "integer"}
Shape number();                       // {"type": "number"}
Shape uint32();                       // unsigned 32-bit count: integer, format uint32, minimum 0
Shape uint64();                       // unsigned 64-bit count: integer, format uint64, minimum 0
Shape positive_u64();                 // never zero: integer, format uint64, minimum 1
Shape any();                          // any JSON value: `true`
Shape array(Shape item);              // {"type": "array", "items": ...}
Shape set(Shape item);                // an array with "uniqueItems": true
Shape map(Shape value);               // {"type": "object", "additionalProperties": ...}
Shape map(Shape value, Shape names);  // and the member names `names` accepts: propertyNames
Shape nullable(Shape value);          // the value or null (the optional-member form)
Shape literal(json schema);           // a hand-written schema, used as it is

// A reference to `type`'s definition (or `#` inside its own root).
Shape ref(TypeDef type);

// A newtype: the wrapped shape with the newtype's description and constraints
// (`pattern`, `minLength`, ...). Publish it as its own TypeDef.
Shape newtype(Shape wrapped, std::string description, json constraints = json::object());

// `shape` with `members` (constraints, a description) added to its object.
Shape with(Shape shape, json members);

// Untagged choices: the alternatives as written, and the description.
Shape any_of(std::string description, std::vector<Shape> alternatives);
Shape one_of(std::string description, std::vector<Shape> alternatives);

// --- Records ------------------------------------------------------------------

// A type with named members, written as an object. Members keep declaration
// order in `required`; `constraints` (format, minimum, pattern, ...) go into
// the member's own schema object, beside a reference when it is one.
class Record {
 public:
  explicit Record(std::string description);

  // Refuses unknown members: "additionalProperties": false.
  Record& closed();
  // Must be present.
  Record& required(std::string name, Shape type, std::string description,
                   json constraints = json::object());
  // May be absent or null: not required, and the schema also accepts null.
  Record& optional(std::string name, Shape type, std::string description,
                   json constraints = json::object());
  // May be absent and then takes a default: not required, not nullable (wrap
  // the type in `nullable` where null is a value). `value` is written as
  // `default`, null included; std::nullopt writes no `default`.
  Record& defaulted(std::string name, Shape type, std::string description,
                    std::optional<json> value, json constraints = json::object());
  // Writes the members (or the tagged choice) of `type` at this level, here in
  // the declaration order.
  Record& flatten(TypeDef type);

  operator Shape() const;  // NOLINT(google-explicit-constructor): used as a shape

 private:
  friend class TaggedUnion;
  json render(Generator& gen) const;
  std::vector<RecordEntry>& entries();  // copy on write: copies never share edits

  std::string description_;
  bool closed_ = false;
  std::shared_ptr<std::vector<RecordEntry>> entries_;
};

Record record(std::string description);

// --- Choices ------------------------------------------------------------------

// A closed set of words, each a JSON string: `oneOf` of string constants.
class Words {
 public:
  explicit Words(std::string description) : description_(std::move(description)) {}
  Words& word(std::string word, std::string description = {});
  operator Shape() const;  // NOLINT(google-explicit-constructor)

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> words_;
};

Words words(std::string description);

// An internally tagged union: an object whose `tag` member names the
// alternative. Alternatives are listed in declaration order.
class TaggedUnion {
 public:
  TaggedUnion(std::string tag, std::string description);
  // A word alone: an object holding only the tag.
  TaggedUnion& unit(std::string word, std::string description);
  // An alternative with members; the record's description is the alternative's.
  TaggedUnion& alternative(std::string word, Record members);
  // An alternative that wraps one type (usually a `ref`), the tag beside it.
  TaggedUnion& wrapped(std::string word, Shape type, std::string description);
  operator Shape() const;  // NOLINT(google-explicit-constructor)

 private:
  std::vector<TaggedAlternative>& alternatives();  // copy on write

  std::string tag_;
  std::string description_;
  std::shared_ptr<std::vector<TaggedAlternative>> alternatives_;
};

TaggedUnion tagged(std::string tag, std::string description);

// An externally tagged union: an object with exactly one member, whose name is
// the alternative's word and whose value is the alternative's value.
class SingleMemberUnion {
 public:
  explicit SingleMemberUnion(std::string description) : description_(std::move(description)) {}
  SingleMemberUnion& alternative(std::string word, Shape value, std::string description);
  operator Shape() const;  // NOLINT(google-explicit-constructor)

 private:
  struct Alternative {
    std::string word;
    Shape value;
    std::string description;
  };
  std::string description_;
  std::vector<Alternative> alternatives_;
};

SingleMemberUnion single_member(std::string description);

// --- The generator ---------------------------------------------------------------

// The state of one root document: the definitions made so far and the names
// they took. Shapes receive it to place references; callers use root_schema.
class Generator {
 public:
  explicit Generator(std::string root_identity) : root_identity_(std::move(root_identity)) {}

  // The reference to `type`, building its definition the first time.
  json reference(const TypeDef& type);
  // `type`'s own shape, in place.
  json in_place(const TypeDef& type);

  json take_definitions() { return std::move(defs_); }

 private:
  std::string root_identity_;
  json defs_ = json::object();
  std::vector<std::pair<std::string, std::string>> names_;  // identity, name
};

}  // namespace veltrax::platform::json_schema
