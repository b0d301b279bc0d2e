// The JSON Schemas of the identifier types and of metadata keys, each under a
// definition name equal to its type name.
#pragma once

#include "platform/json_schema/fwd.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

js::TypeDef native_id_schema();
js::TypeDef source_name_schema();
js::TypeDef task_ref_schema();
js::TypeDef repository_schema();
js::TypeDef metadata_key_schema();
js::TypeDef item_kind_schema();
js::TypeDef dependency_endpoint_schema();

}  // namespace veltrax::api
