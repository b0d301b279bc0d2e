/*
 * Describes the identifier types as JSON Schemas. Each function pairs a definition name with a
 * captureless callable, and the schema is built when that callable runs, not when the function is
 * called. The description texts are part of the schema, so editing one changes what its consumers
 * see.
 */
#include "veltrax-plugin-api/id_schema.hpp"

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::api {

// No constraint is attached, matching the unchecked alias: even the empty text is a valid native
// id.
js::TypeDef native_id_schema() {
  return {"NativeId", [] {
            return js::newtype(
                js::text(),
                "A source's own opaque identifier for one item. It is not validated: it is "
                "whatever the upstream system says it is, colons included. The engine parses a "
                "qualified id by splitting on the first colon, so that this stays true.");
          }};
}

js::TypeDef source_name_schema() {
  return {"SourceName", [] {
            // The pattern is taken from the class constant, so the published rule follows any
            // change made there. It admits `a-1` but not `-a`.
            return js::newtype(js::text(),
                               "The name a configuration document gives one configured source.",
                               {{"pattern", std::string(SourceName::PATTERN)}});
          }};
}

// `work:7` and `7` both fit this schema; the difference a colon makes is told only in the
// description.
js::TypeDef task_ref_schema() {
  return {"TaskRef", [] {
            return js::newtype(
                js::text(),
                "One task named by another task's [`Task::delivers`] or "
                "[`Task::delivered_by`].\n\nA text holding a colon is a qualified id, "
                "`<source>:<native>`, and names a task of any source; a text without one is a "
                "bare native id and names a task of the source that holds the list. The text is "
                "kept exactly as given.");
          }};
}

// Normalization is not expressed as a constraint, so a text that fits the schema can still be
// refused by `parse_repository_origin`.
js::TypeDef repository_schema() {
  return {"Repository", [] {
            return js::newtype(js::text(),
                               "A repository identified by its normalized origin, without a URL "
                               "scheme or `.git` suffix.");
          }};
}

// The segment and namespace rules are stated in prose only, with no pattern to enforce them.
js::TypeDef metadata_key_schema() {
  return {"MetadataKey", [] {
            return js::newtype(
                js::text(),
                "One caller-owned metadata key: `<namespace>.<name>`, at least two non-empty "
                "segments\nseparated by dots, whose first segment is not "
                "[`MetadataKey::RESERVED_NAMESPACE`].\n\nThe key is validated wherever one is "
                "built, deserialized included, so a plugin handed one never has to ask whether it "
                "names a key this product owns.");
          }};
}

// These words have to agree with `kItemKindWords`, which the reader matches against, and with the
// `enum` list in the endpoint schema below; a new kind touches all three.
js::TypeDef item_kind_schema() {
  return {"ItemKind", [] {
            return js::words("The kind of work item named by a dependency endpoint.")
                .word("task", "A task.")
                .word("project", "A project.");
          }};
}

js::TypeDef dependency_endpoint_schema() {
  return {"DependencyEndpoint", [] {
            // Stricter than the reader on one point: extra members are ruled out here, while
            // `read_endpoint_object` skips them.
            const js::json object = {
                {"type", "object"},
                {"additionalProperties", false},
                {"required", {"id", "kind"}},
                {"properties",
                 {{"id", {{"type", "string"}, {"minLength", 1}}},
                  {"kind", {{"type", "string"}, {"enum", {"task", "project"}}}}}},
            };
            // One form is a string and the other an object, so no value can match both. The
            // minimum length on the string form mirrors the reader's refusal of an empty bare id.
            return js::one_of(
                "A dependency endpoint. A bare string is a native id of the source reporting it, "
                "and this decoding reads one as a task; a reader that knows the level it was "
                "written at — a source's own configuration, say — may read it at that level "
                "instead.",
                {js::literal({{"type", "string"}, {"minLength", 1}}), js::literal(object)});
          }};
}

}  // namespace veltrax::api
