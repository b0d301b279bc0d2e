// Forward declarations for headers that only name a type's schema, so they
// need not include the builder (and with it nlohmann/json.hpp).
#pragma once

namespace veltrax::platform::json_schema {

struct TypeDef;
class Record;
class Validator;
struct ValidationError;

}  // namespace veltrax::platform::json_schema
