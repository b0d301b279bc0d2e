/*
 * Turns type descriptions into JSON Schema documents in two stages. The builder calls only store
 * closures and member lists; rendering starts in `root_schema`, which makes one `Generator` and
 * passes it down through the nested shapes. Records and choices render their parts depth first and
 * assemble the results, while `reference` moves named types into the generator's shared
 * definitions and hands back a `$ref`. Because the generator numbers names in the order it meets
 * them, the order of `render` calls shows in the document. The definitions are taken out only
 * after the root's shape has rendered completely.
 */
#include "platform/json_schema/builder.hpp"

#include <algorithm>
#include <utility>

namespace veltrax::platform::json_schema {

// Only `kRequired` puts the name into `required`, and only `kOptional` widens the member's schema
// to accept null. `kFlatten` entries have no name of their own: their rendered schema is merged
// into the record.
enum class MemberKind { kRequired, kOptional, kDefaulted, kFlatten };

struct RecordEntry {
  MemberKind kind;
  std::string name;
  Shape type;
  std::string description;
  // An empty optional writes no `default`; one holding a JSON null writes `"default": null`.
  std::optional<json> default_value;
  json constraints;
};

struct TaggedAlternative {
  std::string word;
  Shape base;  // the alternative's schema before the tag is applied
  std::string description;
};

namespace {

// Adds `members` to `schema`; `true` becomes an object holding only them.
void add_members(json& schema, const json& members) {
  // Returning early keeps a schema of `true` as it is when there is nothing to add.
  if (members.empty()) return;
  if (schema.is_boolean()) schema = json::object();
  // A key already in `schema` is replaced, so a description or constraint added by an outer shape
  // wins over the one from the shape it wraps.
  for (const auto& [key, value] : members.items()) schema[key] = value;
}

json described(std::string_view description) {
  json members = json::object();
  if (!description.empty()) members["description"] = std::string(description);
  return members;
}

// Tells whether widening `type` would be too little to let null in: each of these keywords applies
// beside `type` and could still refuse null.
bool holds_combinator(const json& schema) {
  for (const char* key : {"$ref", "oneOf", "anyOf", "allOf", "if"}) {
    if (schema.contains(key)) return true;
  }
  return false;
}

// Looks first, so that an `enum` which already lists null does not get it twice.
void append_null(json& list) {
  if (std::find(list.begin(), list.end(), json(nullptr)) == list.end()) list.push_back(nullptr);
}

// The optional-member form: the value's schema, also accepting null.
json make_nullable(json schema) {
  // `true` accepts null already, so it needs no second form.
  if (schema.is_boolean()) return schema;
  // The schema is wrapped whole, so its own keywords do not apply to the null branch. A reference
  // becomes `{"anyOf": [{"$ref": "#/$defs/Task"}, {"type": "null"}]}`.
  if (holds_combinator(schema)) {
    return json{{"anyOf", json::array({std::move(schema), json{{"type", "null"}}})}};
  }
  // `"string"` becomes `["string", "null"]`, and a list gains `"null"` unless it has it. A schema
  // without `type` does not restrict the type, so nothing is added.
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) {
      *type = json::array({*type, "null"});
    } else if (type->is_array() &&
               std::find(type->begin(), type->end(), json("null")) == type->end()) {
      type->push_back("null");
    }
  }
  // A widened `type` is not enough here, because `const` and `enum` would still refuse null.
  // `{"type": "string", "const": "a"}` ends as `{"type": ["string", "null"], "enum": ["a",
  // null]}`.
  if (auto constant = schema.find("const"); constant != schema.end()) {
    schema["enum"] = json::array({*constant, nullptr});
    schema.erase("const");
  } else if (auto words = schema.find("enum"); words != schema.end() && words->is_array()) {
    append_null(*words);
  }
  return schema;
}

// Sets the tag of a tagged alternative: object type, the tag's constant in
// `properties`, and the tag first in `required`.
void apply_tag(json& schema, const std::string& tag, const std::string& word) {
  // Overwrites the base's own `type` but keeps its other members. On a `$ref` base the tag's
  // keywords stand beside the reference, and draft 2020-12 applies both: the value must fit the
  // referenced type and carry the tag. `schema` must not be a boolean, since indexing one by key
  // throws.
  schema["type"] = "object";
  schema["properties"][tag] = json{{"type", "string"}, {"const", word}};
  json required = json::array({tag});
  if (auto own = schema.find("required"); own != schema.end()) {
    for (const auto& name : *own) required.push_back(name);
  }
  schema["required"] = std::move(required);
}

// Merges a flattened record's or union's schema into the enclosing record.
void merge_flattened(json& into, json& properties, json& required, const json& flat) {
  // A shape of `true` restricts nothing, so it adds nothing to the record.
  if (!flat.is_object()) return;
  // Members and required names are collected in the caller's `properties` and `required`, which
  // are written once all entries are done. For other keywords, apart from a repeated choice, the
  // value already in `into` stays, so the record keeps its own `type`.
  for (const auto& [key, value] : flat.items()) {
    if (key == "properties") {
      for (const auto& [name, member] : value.items()) properties[name] = member;
    } else if (key == "required") {
      for (const auto& name : value) required.push_back(name);
    } else if ((key == "oneOf" || key == "anyOf") && into.contains(key)) {
      // Two choices of one kind cannot stand side by side: both must hold.
      into["allOf"] = json::array({json{{key, into[key]}}, json{{key, value}}});
      into.erase(key);
    } else if (!into.contains(key)) {
      into[key] = value;
    }
  }
}

// The closure keeps the bare pointer, so `type` must outlive the shape; the callers pass string
// literals. The same holds for `format` and `keyword` in the next two functions.
Shape typed(const char* type) {
  return Shape([type](Generator&) { return json{{"type", type}}; });
}

Shape unsigned_count(const char* format, int minimum) {
  return Shape([format, minimum](Generator&) {
    return json{{"type", "integer"}, {"format", format}, {"minimum", minimum}};
  });
}

Shape choice(const char* keyword, std::string description, std::vector<Shape> alternatives) {
  return Shape([keyword, description = std::move(description),
                alternatives = std::move(alternatives)](Generator& gen) {
    json list = json::array();
    // Rendered in the order given, which fixes both the order in the list and the order in which
    // new types take their names.
    for (const auto& alternative : alternatives) list.push_back(alternative.render(gen));
    json schema{{keyword, std::move(list)}};
    add_members(schema, described(description));
    return schema;
  });
}

}  // namespace

// --- Generator ------------------------------------------------------------------

json Generator::reference(const TypeDef& type) {
  // Checked before the names, because the root is never stored under `$defs` and a path there
  // would lead nowhere.
  if (type.id() == root_identity_) return json{{"$ref", "#"}};
  for (const auto& [identity, name] : names_) {
    if (identity == type.id()) return json{{"$ref", "#/$defs/" + name}};
  }
  auto taken = [this](const std::string& candidate) {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const auto& entry) { return entry.second == candidate; });
  };
  std::string name = type.name;
  // With `Qualified` and `Qualified2` taken, a third identity of that name tries both and gets
  // `Qualified3`.
  for (int number = 2; taken(name); ++number) name = type.name + std::to_string(number);
  // The name is taken before the shape is built, so the types it refers to
  // are numbered after it and a reference back to it finds it.
  names_.emplace_back(type.id(), name);
  json schema = in_place(type);
  // A type that refers to itself has already written `$ref`s to this path while its shape was
  // being built; they resolve once the definition is stored here.
  defs_[name] = std::move(schema);
  return json{{"$ref", "#/$defs/" + name}};
}

// Takes no name and checks for no cycle; only `reference` stops recursion. A type must therefore
// not reach itself through in-place uses alone, or rendering would not end.
json Generator::in_place(const TypeDef& type) {
  return type.shape().render(*this);
}

json root_schema(const TypeDef& type) {
  Generator gen(type.id());
  json schema = gen.in_place(type);
  // The members below need an object to go into, so a root that accepts any value starts from an
  // empty one, which accepts the same.
  if (schema.is_boolean()) schema = json::object();
  // A title the shape brought itself, such as one in a `literal`, is kept.
  if (!schema.contains("title")) schema["title"] = type.name;
  schema["$schema"] = kDraft202012;
  // Must follow `in_place`, which fills the definitions; this moves them out of the generator.
  json defs = gen.take_definitions();
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

// --- Primitive and in-place shapes -------------------------------------------------

Shape text() {
  return typed("string");
}
Shape boolean() {
  return typed("boolean");
}
Shape integer() {
  return typed("integer");
}
Shape number() {
  return typed("number");
}
Shape uint32() {
  return unsigned_count("uint32", 0);
}
Shape uint64() {
  return unsigned_count("uint64", 0);
}
Shape positive_u64() {
  return unsigned_count("uint64", 1);
}
Shape any() {
  return Shape([](Generator&) { return json(true); });
}

Shape array(Shape item) {
  return Shape([item = std::move(item)](Generator& gen) {
    return json{{"type", "array"}, {"items", item.render(gen)}};
  });
}

Shape set(Shape item) {
  return Shape([item = std::move(item)](Generator& gen) {
    return json{{"type", "array"}, {"items", item.render(gen)}, {"uniqueItems", true}};
  });
}

Shape map(Shape value) {
  return Shape([value = std::move(value)](Generator& gen) {
    return json{{"type", "object"}, {"additionalProperties", value.render(gen)}};
  });
}

Shape map(Shape value, Shape names) {
  return Shape([value = std::move(value), names = std::move(names)](Generator& gen) {
    // `names` renders before `value`, so a type first met in the member names takes its definition
    // name ahead of one met in the values.
    json schema{{"type", "object"}, {"propertyNames", names.render(gen)}};
    schema["additionalProperties"] = value.render(gen);
    return schema;
  });
}

Shape nullable(Shape value) {
  return Shape(
      [value = std::move(value)](Generator& gen) { return make_nullable(value.render(gen)); });
}

Shape literal(json schema) {
  return Shape([schema = std::move(schema)](Generator&) { return schema; });
}

Shape ref(TypeDef type) {
  return Shape([type = std::move(type)](Generator& gen) { return gen.reference(type); });
}

Shape newtype(Shape wrapped, std::string description, json constraints) {
  // A non-empty description replaces a `description` in `constraints`. `newtype(text(), "An id.",
  // {{"minLength", 1}})` renders as a string schema with `minLength` 1 and that description.
  add_members(constraints, described(description));
  return with(std::move(wrapped), std::move(constraints));
}

Shape with(Shape shape, json members) {
  return Shape([shape = std::move(shape), members = std::move(members)](Generator& gen) {
    json schema = shape.render(gen);
    add_members(schema, members);
    return schema;
  });
}

Shape any_of(std::string description, std::vector<Shape> alternatives) {
  return choice("anyOf", std::move(description), std::move(alternatives));
}

Shape one_of(std::string description, std::vector<Shape> alternatives) {
  return choice("oneOf", std::move(description), std::move(alternatives));
}

// --- Records ------------------------------------------------------------------------

Record::Record(std::string description)
    : description_(std::move(description)),
      entries_(std::make_shared<std::vector<RecordEntry>>()) {}

Record record(std::string description) {
  return Record(std::move(description));
}

// Every edit must go through here. A vector shared with another copy is cloned first; an unshared
// one is changed directly. A shape already made from this record thus keeps the members it had
// then.
std::vector<RecordEntry>& Record::entries() {
  if (entries_.use_count() > 1) entries_ = std::make_shared<std::vector<RecordEntry>>(*entries_);
  return *entries_;
}

Record& Record::closed() {
  closed_ = true;
  return *this;
}

Record& Record::required(std::string name, Shape type, std::string description, json constraints) {
  entries().push_back({MemberKind::kRequired, std::move(name), std::move(type),
                       std::move(description), std::nullopt, std::move(constraints)});
  return *this;
}

Record& Record::optional(std::string name, Shape type, std::string description, json constraints) {
  entries().push_back({MemberKind::kOptional, std::move(name), std::move(type),
                       std::move(description), std::nullopt, std::move(constraints)});
  return *this;
}

Record& Record::defaulted(std::string name, Shape type, std::string description,
                          std::optional<json> value, json constraints) {
  entries().push_back({MemberKind::kDefaulted, std::move(name), std::move(type),
                       std::move(description), std::move(value), std::move(constraints)});
  return *this;
}

// Uses `in_place` rather than `reference`, because the merge needs the type's actual keywords and
// could not combine the members behind a `$ref`.
Record& Record::flatten(TypeDef type) {
  Shape shape([type = std::move(type)](Generator& gen) { return gen.in_place(type); });
  entries().push_back(
      {MemberKind::kFlatten, {}, std::move(shape), {}, std::nullopt, json::object()});
  return *this;
}

json Record::render(Generator& gen) const {
  json schema{{"type", "object"}};
  // Set before the entries are merged, so a flattened type's own `additionalProperties` cannot
  // replace the `false`.
  if (closed_) schema["additionalProperties"] = false;
  json properties = json::object();
  json required = json::array();
  for (const auto& entry : *entries_) {
    json member = entry.type.render(gen);
    if (entry.kind == MemberKind::kFlatten) {
      merge_flattened(schema, properties, required, member);
      continue;
    }
    // Widened before the description and constraints are added, so these stay on the outer object,
    // beside the `anyOf` when the member is a reference, and not inside its first branch.
    if (entry.kind == MemberKind::kOptional) member = make_nullable(std::move(member));
    json extra = described(entry.description);
    if (entry.default_value) extra["default"] = *entry.default_value;
    // Written last into `extra`, so a `description` or `default` among the constraints wins over
    // the separate arguments.
    for (const auto& [key, value] : entry.constraints.items()) extra[key] = value;
    add_members(member, extra);
    properties[entry.name] = std::move(member);
    if (entry.kind == MemberKind::kRequired) required.push_back(entry.name);
  }
  // Empty collections are left out, so a record without members renders without `properties` or
  // `required`.
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  // Written after any merge, so the record's own description is the one shown.
  if (!description_.empty()) schema["description"] = description_;
  return schema;
}

// The captured copy shares the entry list until either side is edited, when `entries` clones it,
// so converting a record is cheap.
Record::operator Shape() const {
  return Shape([self = *this](Generator& gen) { return self.render(gen); });
}

// --- Choices --------------------------------------------------------------------------

Words words(std::string description) {
  return Words(std::move(description));
}

Words& Words::word(std::string word, std::string description) {
  words_.emplace_back(std::move(word), std::move(description));
  return *this;
}

Words::operator Shape() const {
  return Shape([words = words_, description = description_](Generator&) {
    json alternatives = json::array();
    for (const auto& [word, about] : words) {
      // One constant schema per word, instead of a single `enum`, gives each word a place for its
      // own description.
      json alternative{{"type", "string"}, {"const", word}};
      add_members(alternative, described(about));
      alternatives.push_back(std::move(alternative));
    }
    json schema{{"oneOf", std::move(alternatives)}};
    add_members(schema, described(description));
    return schema;
  });
}

TaggedUnion::TaggedUnion(std::string tag, std::string description)
    : tag_(std::move(tag)),
      description_(std::move(description)),
      alternatives_(std::make_shared<std::vector<TaggedAlternative>>()) {}

TaggedUnion tagged(std::string tag, std::string description) {
  return TaggedUnion(std::move(tag), std::move(description));
}

// Clones a list shared with a copy of this union before it is edited, as `Record::entries` does.
std::vector<TaggedAlternative>& TaggedUnion::alternatives() {
  if (alternatives_.use_count() > 1) {
    alternatives_ = std::make_shared<std::vector<TaggedAlternative>>(*alternatives_);
  }
  return *alternatives_;
}

TaggedUnion& TaggedUnion::unit(std::string word, std::string description) {
  // The null schema only holds the place: `apply_tag` overwrites its `type`. With tag `kind`, the
  // word `none` renders as an object whose only property is `kind`, constant `"none"` and
  // required.
  alternatives().push_back(
      {std::move(word), literal(json{{"type", "null"}}), std::move(description)});
  return *this;
}

TaggedUnion& TaggedUnion::alternative(std::string word, Record members) {
  // The description moves from the record to the alternative, which writes it after the tag is
  // applied. `members` is a by-value copy, so clearing it leaves the caller's record unchanged.
  std::string description = members.description_;
  members.description_.clear();
  alternatives().push_back({std::move(word), Shape(members), std::move(description)});
  return *this;
}

TaggedUnion& TaggedUnion::wrapped(std::string word, Shape type, std::string description) {
  alternatives().push_back({std::move(word), std::move(type), std::move(description)});
  return *this;
}

TaggedUnion::operator Shape() const {
  // Copies the list itself, not the pointer, so alternatives added to the union later do not
  // appear in this shape.
  return Shape(
      [tag = tag_, description = description_, alternatives = *alternatives_](Generator& gen) {
        json list = json::array();
        for (const auto& alternative : alternatives) {
          json schema = alternative.base.render(gen);
          // `apply_tag` indexes by key, which throws on a boolean, so a wrapped `any()` becomes an
          // empty object first.
          if (schema.is_boolean()) schema = json::object();
          apply_tag(schema, tag, alternative.word);
          add_members(schema, described(alternative.description));
          list.push_back(std::move(schema));
        }
        json schema{{"oneOf", std::move(list)}};
        add_members(schema, described(description));
        return schema;
      });
}

SingleMemberUnion single_member(std::string description) {
  return SingleMemberUnion(std::move(description));
}

SingleMemberUnion& SingleMemberUnion::alternative(std::string word, Shape value,
                                                  std::string description) {
  alternatives_.push_back({std::move(word), std::move(value), std::move(description)});
  return *this;
}

SingleMemberUnion::operator Shape() const {
  return Shape([alternatives = alternatives_, description = description_](Generator& gen) {
    json list = json::array();
    for (const auto& alternative : alternatives) {
      // `required` demands the word and `additionalProperties` refuses every other name, which
      // together allow exactly one member. Objects for different words therefore cannot match the
      // same value, as `oneOf` needs.
      json schema{{"type", "object"},
                  {"properties", {{alternative.word, alternative.value.render(gen)}}},
                  {"required", json::array({alternative.word})},
                  {"additionalProperties", false}};
      add_members(schema, described(alternative.description));
      list.push_back(std::move(schema));
    }
    json schema{{"oneOf", std::move(list)}};
    add_members(schema, described(description));
    return schema;
  });
}

}  // namespace veltrax::platform::json_schema
