// The JSON Schemas of the status-mapping types.
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

namespace {

// Builds an object shape in which every listed kind is required and holds a status name. The
// record is closed, so a kind that is not listed has no place in it.
js::Record names_for(std::initializer_list<const char*> kinds) {
  js::Record record = js::record("");
  record.closed();
  for (const char* kind : kinds) record.required(kind, js::ref(status_name_schema()), "");
  return record;
}

}  // namespace

// The two constraints mirror the blank check in StatusName::create. A string of two spaces meets
// minLength but fails the pattern, which needs one non-space character somewhere; " Done" meets
// both.
js::TypeDef status_name_schema() {
  return {"StatusName", [] {
            return js::newtype(
                js::text(),
                "One status name a source's backend holds, matched ignoring case. Never blank.",
                {{"minLength", 1}, {"pattern", "\\S"}});
          }};
}

// Three object shapes are listed, task only, project only and both, so that an empty object fits
// none of them, just as parse_status_mapping refuses it.
js::TypeDef status_names_schema() {
  return {"StatusNames", [] {
            return js::any_of(
                "What one category of a status_mapping names: one name for every item kind, or "
                "an object naming it for a task, for a project, or for each. A kind the object "
                "leaves out leaves the category unmapped for that kind.",
                {js::ref(status_name_schema()), names_for({"task"}), names_for({"project"}),
                 names_for({"task", "project"})});
          }};
}

// No property is listed by name, so additionalProperties governs every value while propertyNames
// limits the keys to category words. Null is allowed here and not in StatusNames, matching the
// reader, which handles null before it parses names.
js::TypeDef status_mapping_schema() {
  return {"StatusMapping", [] {
            return js::Shape([](js::Generator& gen) {
              return js::json{
                  {"type", "object"},
                  {"description",
                   "Which name each status category is, for each item kind. Keyed by status "
                   "category; each value is one name for every kind, null to disable the category "
                   "for every kind, or an object naming it for a task, a project or each."},
                  {"propertyNames", gen.reference(status_category_schema())},
                  {"additionalProperties",
                   {{"anyOf", js::json::array({gen.reference(status_names_schema()),
                                               js::json{{"type", "null"}}})}}}};
            });
          }};
}

}  // namespace veltrax::api
