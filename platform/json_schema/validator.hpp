// Validating JSON values against draft 2020-12 JSON Schemas.
//
// Compile a schema once with `Validator::compile`, then validate any number of
// instances, from any number of threads. The compiled schema is the document
// root: `$ref` resolves `#` and `#/...` pointers within it (into `$defs` or
// anywhere else), and keeps its sibling keywords.
//
// Keywords checked: type, enum, const, multipleOf, minimum, maximum,
// exclusiveMinimum, exclusiveMaximum, minLength, maxLength, pattern
// (ECMAScript), items, prefixItems, contains, minContains, maxContains,
// minItems, maxItems, uniqueItems, properties, patternProperties,
// additionalProperties, required, minProperties, maxProperties,
// propertyNames, dependentRequired, dependentSchemas, allOf, anyOf, oneOf,
// not, if/then/else, $ref, $defs. `format`, `title`, `description`,
// `default` and other unknown keywords are annotations and never fail. A
// schema using a keyword whose meaning this validator does not implement
// (`unevaluatedProperties`, `$dynamicRef`, ...) is refused at compile time
// rather than half-checked. Numbers follow JSON Schema: `1.0` is an integer,
// and `1` equals `1.0` in `enum` and `const`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrax::platform::json_schema {

struct CompiledSchema;

// One way an instance fails its schema.
struct ValidationError {
  // Where in the instance, as JSON Pointer text: "" for the instance itself,
  // else "/" before each member name or list position ("/sources/0").
  std::string instance_location;
  // The keyword that failed ("type", "required", "additionalProperties", ...;
  // "false" for a schema that is `false`).
  std::string keyword;
  // What is wrong, naming the keyword; it does not repeat the location.
  std::string message;
  // For `additionalProperties`: the first member (in byte order) that the
  // schema does not allow. Empty for every other keyword.
  std::string unexpected_member;

  // The location and the message in one line: "at /root: ...", or
  // "at the document's root: ..." for the instance itself.
  std::string text() const;
};

// Why a schema could not be compiled.
struct SchemaError {
  std::string message;
};

class Validator {
 public:
  static std::expected<Validator, SchemaError> compile(const nlohmann::json& schema);

  // Every failure of `instance`, in a fixed order: the keywords of a schema
  // are checked in the order listed above, members in byte order of their
  // names, items in order. Empty when the instance is valid. For `anyOf`,
  // `oneOf` and `not` one error names the keyword, not the alternatives' own.
  std::vector<ValidationError> validate(const nlohmann::json& instance) const;

  bool accepts(const nlohmann::json& instance) const;

 private:
  explicit Validator(std::shared_ptr<const CompiledSchema> compiled)
      : compiled_(std::move(compiled)) {}
  std::shared_ptr<const CompiledSchema> compiled_;
};

}  // namespace veltrax::platform::json_schema
