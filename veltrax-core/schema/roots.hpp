// The documented types that the schema bundle publishes as roots, in build
// order, each under the name the bundle files it by. A root name is the
// type's own name except for generic instances (`PageOfTask`, `QualifiedTask`,
// `QueryResponseOfSearchHit`, ...) and `SourceListings`, whose schemas keep
// their generic titles.
#pragma once

#include <string>
#include <vector>

#include "platform/json_schema/fwd.hpp"

namespace veltrax::core::schema {

struct SchemaRoot {
  std::string name;
  platform::json_schema::TypeDef (*type)();
};

// Every root but the ones the bundle adds from the plug-in kinds.
const std::vector<SchemaRoot>& schema_roots();

}  // namespace veltrax::core::schema
