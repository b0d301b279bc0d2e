// The JSON Schemas of the work-item types, each under a definition name equal
// to its type name.
//
// The plain schemas describe what a reader accepts. The `_written_` ones
// describe what the writers always produce: every member the writers always
// write is required there (as null when it has no value), and the members
// they leave out while they hold their defaults (`delivers`, `delivered_by`,
// `version`, a `public` classification) are not.
#pragma once

#include "platform/json_schema/fwd.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

js::TypeDef task_schema();
js::TypeDef project_schema();
js::TypeDef document_schema();
js::TypeDef label_schema();
js::TypeDef status_schema();
js::TypeDef dependency_edge_schema();
js::TypeDef location_schema();

js::TypeDef status_category_schema();
js::TypeDef priority_schema();
js::TypeDef classification_schema();
js::TypeDef dependency_kind_schema();
js::TypeDef direction_schema();
js::TypeDef repository_visibility_schema();

js::TypeDef task_written_schema();
js::TypeDef project_written_schema();
js::TypeDef document_written_schema();
js::TypeDef label_written_schema();

}  // namespace veltrax::api
