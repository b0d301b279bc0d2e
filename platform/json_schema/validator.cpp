#include "platform/json_schema/validator.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"

namespace veltrax::platform::json_schema {

using json = nlohmann::json;

struct CompiledSchema {
  json root;
  // Each schema object holding `$ref`, and the schema it points at.
  std::unordered_map<const json*, const json*> refs;
  // Every `pattern` and `patternProperties` name, compiled.
  std::unordered_map<std::string, std::regex> patterns;
};

namespace {

constexpr std::string_view kTypeNames[] = {"null",   "boolean", "object", "array",
                                           "number", "string",  "integer"};

// Keywords whose meaning this validator does not implement: refusing the
// schema beats accepting instances it would refuse.
constexpr std::string_view kUnsupported[] = {"unevaluatedProperties", "unevaluatedItems",
                                             "$dynamicRef",           "$recursiveRef",
                                             "dependencies",          "additionalItems"};

constexpr std::string_view kSubschema[] = {
    "items", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else"};
constexpr std::string_view kSubschemaLists[] = {"prefixItems", "allOf", "anyOf", "oneOf"};
constexpr std::string_view kSubschemaMaps[] = {"properties", "patternProperties",
                                               "dependentSchemas", "$defs"};
constexpr std::string_view kCounts[] = {"minLength",     "maxLength",    "minItems",
                                        "maxItems",      "minContains",  "maxContains",
                                        "minProperties", "maxProperties"};
constexpr std::string_view kBounds[] = {"minimum", "maximum", "exclusiveMinimum",
                                        "exclusiveMaximum"};

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string escape_segment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_integral(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_count(const json& value) {
  return is_integral(value) && value.get<double>() >= 0;
}

__int128 as_int128(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return value.get<std::int64_t>();
}

// -1, 0 or 1 as a < b, a == b, a > b; integers compare exactly.
int compare_numbers(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const auto x = as_int128(a);
    const auto y = as_int128(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.get<double>();
  const double y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool has_type(const json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "integer") return is_integral(value);
  return false;
}

std::string kind_of(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  return is_integral(value) ? "an integer" : "a number";
}

// "string", "string or null", "string, integer or null".
std::string join_alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// A text too long or complex for the matcher does not match.
bool matches(const std::string& text, const std::regex& pattern) {
  try {
    return std::regex_search(text, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// --- Compiling ----------------------------------------------------------------------

class Compiler {
 public:
  explicit Compiler(CompiledSchema& compiled) : c_(compiled) {}

  std::expected<void, SchemaError> run() {
    if (auto ok = schema(c_.root, ""); !ok) return ok;
    std::unordered_map<const json*, int> state;
    for (const json* node : seen_) {
      if (auto ok = no_loop(*node, state); !ok) return ok;
    }
    return {};
  }

 private:
  static std::unexpected<SchemaError> error(std::string_view path, std::string message) {
    return std::unexpected(SchemaError{
        fmt::format("the schema {} {}",
                    path.empty() ? std::string("root") : fmt::format("at {}", path), message)});
  }

  std::expected<void, SchemaError> regex(const std::string& pattern, std::string_view path) {
    if (c_.patterns.contains(pattern)) return {};
    try {
      c_.patterns.emplace(pattern, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
      return error(path, fmt::format("holds the pattern {}, which is not a valid regular "
                                     "expression",
                                     quoted_form(pattern)));
    }
    return {};
  }

  std::expected<void, SchemaError> schema(const json& s, const std::string& path) {
    if (s.is_boolean()) return {};
    if (!s.is_object()) return error(path, "is neither an object nor a boolean");
    if (!seen_.insert(&s).second) return {};
    for (auto keyword : kUnsupported) {
      if (s.contains(keyword)) {
        return error(path,
                     fmt::format("uses `{}`, which this validator does not implement", keyword));
      }
    }
    for (const auto& [keyword, value] : s.items()) {
      const std::string at = path + "/" + escape_segment(keyword);
      auto wrong = [&](std::string_view what) {
        return error(path, fmt::format("has a `{}` that is not {}", keyword, what));
      };
      if (keyword == "type") {
        const json list = value.is_array() ? value : json::array({value});
        for (const auto& word : list) {
          if (!word.is_string() || std::find(std::begin(kTypeNames), std::end(kTypeNames),
                                             word.get<std::string>()) == std::end(kTypeNames)) {
            return wrong("a type name or a list of them");
          }
        }
      } else if (keyword == "enum" || keyword == "required") {
        if (!value.is_array()) return wrong("an array");
        if (keyword == "required") {
          for (const auto& name : value) {
            if (!name.is_string()) return wrong("an array of member names");
          }
        }
      } else if (keyword == "multipleOf") {
        if (!value.is_number() || value.get<double>() <= 0) return wrong("a positive number");
      } else if (std::find(std::begin(kBounds), std::end(kBounds), keyword) != std::end(kBounds)) {
        if (!value.is_number()) return wrong("a number");
      } else if (std::find(std::begin(kCounts), std::end(kCounts), keyword) != std::end(kCounts)) {
        if (!is_count(value)) return wrong("a non-negative integer");
      } else if (keyword == "uniqueItems") {
        if (!value.is_boolean()) return wrong("a boolean");
      } else if (keyword == "pattern") {
        if (!value.is_string()) return wrong("a string");
        if (auto ok = regex(value.get<std::string>(), path); !ok) return ok;
      } else if (keyword == "dependentRequired") {
        if (!value.is_object()) return wrong("an object");
        for (const auto& [name, list] : value.items()) {
          if (!list.is_array()) return wrong("an object of member-name lists");
          for (const auto& entry : list) {
            if (!entry.is_string()) return wrong("an object of member-name lists");
          }
        }
      } else if (std::find(std::begin(kSubschema), std::end(kSubschema), keyword) !=
                 std::end(kSubschema)) {
        if (auto ok = schema(value, at); !ok) return ok;
      } else if (std::find(std::begin(kSubschemaLists), std::end(kSubschemaLists), keyword) !=
                 std::end(kSubschemaLists)) {
        if (!value.is_array() || value.empty()) return wrong("a non-empty array of schemas");
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (auto ok = schema(value[i], at + "/" + std::to_string(i)); !ok) return ok;
        }
      } else if (std::find(std::begin(kSubschemaMaps), std::end(kSubschemaMaps), keyword) !=
                 std::end(kSubschemaMaps)) {
        if (!value.is_object()) return wrong("an object of schemas");
        for (const auto& [name, sub] : value.items()) {
          if (keyword == "patternProperties") {
            if (auto ok = regex(name, path); !ok) return ok;
          }
          if (auto ok = schema(sub, at + "/" + escape_segment(name)); !ok) return ok;
        }
      } else if (keyword == "$ref") {
        if (!value.is_string()) return wrong("a string");
        const json* target = resolve(value.get<std::string>());
        if (target == nullptr) {
          return error(path, fmt::format("refers to {}, which is not a place in this schema",
                                         quoted_form(value.get<std::string>())));
        }
        c_.refs.emplace(&s, target);
        if (auto ok = schema(*target, value.get<std::string>().substr(1)); !ok) return ok;
      }
    }
    return {};
  }

  // `#` or `#/json/pointer` (percent-encoded as a URI fragment) into the root.
  const json* resolve(const std::string& ref) const {
    if (ref.empty() || ref[0] != '#') return nullptr;
    std::string fragment;
    for (std::size_t i = 1; i < ref.size(); ++i) {
      if (ref[i] == '%' && i + 2 < ref.size() &&
          std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
        fragment += static_cast<char>(std::stoi(ref.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        fragment += ref[i];
      }
    }
    const json* node = &c_.root;
    if (fragment.empty()) return node;
    if (fragment[0] != '/') return nullptr;
    std::size_t start = 1;
    while (true) {
      const std::size_t end = fragment.find('/', start);
      std::string segment = fragment.substr(start, end == std::string::npos ? end : end - start);
      std::string name;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '~' && i + 1 < segment.size() &&
            (segment[i + 1] == '0' || segment[i + 1] == '1')) {
          name += segment[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          name += segment[i];
        }
      }
      if (node->is_object()) {
        auto found = node->find(name);
        if (found == node->end()) return nullptr;
        node = &*found;
      } else if (node->is_array()) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name.size() > 9 || std::stoul(name) >= node->size()) {
          return nullptr;
        }
        node = &(*node)[std::stoul(name)];
      } else {
        return nullptr;
      }
      if (end == std::string::npos) return node;
      start = end + 1;
    }
  }

  // A schema that reaches itself again without descending into the instance
  // would never finish validating.
  std::expected<void, SchemaError> no_loop(const json& s,
                                           std::unordered_map<const json*, int>& state) {
    if (!s.is_object()) return {};
    int& mark = state[&s];
    if (mark == 2) return {};
    if (mark == 1) return std::unexpected(SchemaError{"the schema refers to itself in a loop"});
    mark = 1;
    std::vector<const json*> next;
    if (auto ref = c_.refs.find(&s); ref != c_.refs.end()) next.push_back(ref->second);
    for (const char* key : {"allOf", "anyOf", "oneOf"}) {
      if (auto list = s.find(key); list != s.end()) {
        for (const auto& sub : *list) next.push_back(&sub);
      }
    }
    for (const char* key : {"not", "if", "then", "else"}) {
      if (auto sub = s.find(key); sub != s.end()) next.push_back(&*sub);
    }
    if (auto deps = s.find("dependentSchemas"); deps != s.end()) {
      for (const auto& sub : *deps) next.push_back(&sub);
    }
    for (const json* sub : next) {
      if (auto ok = no_loop(*sub, state); !ok) return ok;
    }
    state[&s] = 2;
    return {};
  }

  CompiledSchema& c_;
  std::unordered_set<const json*> seen_;
};

// --- Validating ----------------------------------------------------------------------

class Run {
 public:
  Run(const CompiledSchema& compiled, std::vector<ValidationError>& out, std::string location)
      : c_(compiled), out_(out), location_(std::move(location)) {}

  void check(const json& schema, const json& instance) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) fail("false", "is not allowed here (the schema is `false`)");
      return;
    }
    if (auto ref = c_.refs.find(&schema); ref != c_.refs.end()) check(*ref->second, instance);
    check_type(schema, instance);
    check_values(schema, instance);
    if (instance.is_number()) check_number(schema, instance);
    if (instance.is_string()) check_string(schema, instance);
    if (instance.is_array()) check_array(schema, instance);
    if (instance.is_object()) check_object(schema, instance);
    check_combinators(schema, instance);
  }

 private:
  void fail(std::string keyword, std::string message, std::string unexpected = {}) {
    out_.push_back({location_, std::move(keyword), std::move(message), std::move(unexpected)});
  }

  bool valid(const json& schema, const json& instance) const {
    std::vector<ValidationError> errors;
    Run(c_, errors, location_).check(schema, instance);
    return errors.empty();
  }

  void at(const std::string& segment, const json& schema, const json& instance) {
    const std::size_t size = location_.size();
    location_ += "/" + escape_segment(segment);
    check(schema, instance);
    location_.resize(size);
  }

  static const json* find(const json& schema, const char* keyword) {
    auto found = schema.find(keyword);
    return found == schema.end() ? nullptr : &*found;
  }

  void check_type(const json& schema, const json& instance) {
    const json* type = find(schema, "type");
    if (type == nullptr) return;
    const json list = type->is_array() ? *type : json::array({*type});
    std::vector<std::string> words;
    for (const auto& word : list) {
      if (has_type(instance, word.get<std::string>())) return;
      words.push_back(word.get<std::string>());
    }
    fail("type",
         fmt::format("is {}, but `type` asks for {}", kind_of(instance), join_alternatives(words)));
  }

  void check_values(const json& schema, const json& instance) {
    if (const json* values = find(schema, "enum")) {
      if (std::find(values->begin(), values->end(), instance) == values->end()) {
        std::vector<std::string> shown;
        for (const auto& value : *values) shown.push_back(dump(value));
        fail("enum",
             fmt::format("is not one of the values `enum` lists: {}", fmt::join(shown, ", ")));
      }
    }
    if (const json* value = find(schema, "const"); value != nullptr && *value != instance) {
      fail("const", fmt::format("is not the value `const` asks for: {}", dump(*value)));
    }
  }

  void check_number(const json& schema, const json& instance) {
    if (const json* factor = find(schema, "multipleOf")) {
      bool multiple;
      if (instance.is_number_integer() && factor->is_number_integer()) {
        multiple = as_int128(instance) % as_int128(*factor) == 0;
      } else {
        const double quotient = instance.get<double>() / factor->get<double>();
        multiple = std::isfinite(quotient) && std::trunc(quotient) == quotient;
      }
      if (!multiple) {
        fail("multipleOf", fmt::format("{} is not a multiple of {}, as `multipleOf` asks",
                                       dump(instance), dump(*factor)));
      }
    }
    struct Bound {
      const char* keyword;
      bool (*ok)(int);
      const char* text;
    };
    static constexpr Bound kChecks[] = {
        {"minimum", [](int c) { return c >= 0; }, "{} is less than the `minimum` of {}"},
        {"maximum", [](int c) { return c <= 0; }, "{} is greater than the `maximum` of {}"},
        {"exclusiveMinimum", [](int c) { return c > 0; },
         "{} is not greater than the `exclusiveMinimum` of {}"},
        {"exclusiveMaximum", [](int c) { return c < 0; },
         "{} is not less than the `exclusiveMaximum` of {}"},
    };
    for (const auto& bound : kChecks) {
      const json* limit = find(schema, bound.keyword);
      if (limit != nullptr && !bound.ok(compare_numbers(instance, *limit))) {
        fail(bound.keyword, fmt::format(fmt::runtime(bound.text), dump(instance), dump(*limit)));
      }
    }
  }

  // Checks a size against `min<what>`/`max<what>`, as "has 3 <unit>s, fewer than ...".
  void check_size(const json& schema, std::size_t size, const char* min, const char* max,
                  const char* unit) {
    if (const json* limit = find(schema, min); limit && size < limit->get<double>()) {
      fail(min, fmt::format("has {} {}, fewer than the `{}` of {}", size, unit, min, dump(*limit)));
    }
    if (const json* limit = find(schema, max); limit && size > limit->get<double>()) {
      fail(max, fmt::format("has {} {}, more than the `{}` of {}", size, unit, max, dump(*limit)));
    }
  }

  void check_string(const json& schema, const json& instance) {
    const auto& text = instance.get_ref<const std::string&>();
    check_size(schema, code_points(text), "minLength", "maxLength", "characters");
    if (const json* pattern = find(schema, "pattern")) {
      const auto& source = pattern->get_ref<const std::string&>();
      if (!matches(text, c_.patterns.at(source))) {
        fail("pattern", fmt::format("does not match the `pattern` {}", quoted_form(source)));
      }
    }
  }

  void check_array(const json& schema, const json& instance) {
    std::size_t first_item = 0;
    if (const json* prefix = find(schema, "prefixItems")) {
      first_item = std::min(prefix->size(), instance.size());
      for (std::size_t i = 0; i < first_item; ++i) {
        at(std::to_string(i), (*prefix)[i], instance[i]);
      }
    }
    if (const json* items = find(schema, "items")) {
      if (items->is_boolean() && !items->get<bool>()) {
        if (instance.size() > first_item) {
          fail("items", fmt::format("has {} items, but `items` allows no more than the {} "
                                    "that `prefixItems` lists",
                                    instance.size(), first_item));
        }
      } else {
        for (std::size_t i = first_item; i < instance.size(); ++i) {
          at(std::to_string(i), *items, instance[i]);
        }
      }
    }
    if (const json* contains = find(schema, "contains")) {
      std::size_t matches = 0;
      for (const auto& item : instance) matches += valid(*contains, item);
      const json* min = find(schema, "minContains");
      const std::size_t least = min ? static_cast<std::size_t>(min->get<double>()) : 1;
      if (matches < least) {
        fail(min ? "minContains" : "contains",
             fmt::format("has {} items that `contains` accepts, fewer than {}", matches, least));
      }
      if (const json* max = find(schema, "maxContains"); max && matches > max->get<double>()) {
        fail("maxContains",
             fmt::format("has {} items that `contains` accepts, more than the `maxContains` of {}",
                         matches, dump(*max)));
      }
    }
    check_size(schema, instance.size(), "minItems", "maxItems", "items");
    if (const json* unique = find(schema, "uniqueItems"); unique && unique->get<bool>()) {
      for (std::size_t i = 0; i < instance.size(); ++i) {
        for (std::size_t j = i + 1; j < instance.size(); ++j) {
          if (instance[i] == instance[j]) {
            fail("uniqueItems",
                 fmt::format("repeats an item (positions {} and {}), which `uniqueItems` forbids",
                             i, j));
            return;
          }
        }
      }
    }
  }

  void check_object(const json& schema, const json& instance) {
    if (const json* required = find(schema, "required")) {
      for (const auto& name : *required) {
        if (!instance.contains(name.get_ref<const std::string&>())) {
          fail("required", fmt::format("lacks the member {} that `required` lists",
                                       quoted_form(name.get_ref<const std::string&>())));
        }
      }
    }
    const json* properties = find(schema, "properties");
    const json* patterns = find(schema, "patternProperties");
    const json* additional = find(schema, "additionalProperties");
    std::vector<std::string> unexpected;
    for (const auto& [name, value] : instance.items()) {
      bool known = false;
      if (properties != nullptr) {
        if (auto sub = properties->find(name); sub != properties->end()) {
          known = true;
          at(name, *sub, value);
        }
      }
      if (patterns != nullptr) {
        for (const auto& [pattern, sub] : patterns->items()) {
          if (matches(name, c_.patterns.at(pattern))) {
            known = true;
            at(name, sub, value);
          }
        }
      }
      if (known || additional == nullptr) continue;
      if (additional->is_boolean()) {
        if (!additional->get<bool>()) unexpected.push_back(name);
      } else {
        at(name, *additional, value);
      }
    }
    if (!unexpected.empty()) {
      std::vector<std::string> shown;
      for (const auto& name : unexpected) shown.push_back(quoted_form(name));
      fail("additionalProperties",
           fmt::format("has the member{} {}, which `additionalProperties` does not allow",
                       unexpected.size() > 1 ? "s" : "", fmt::join(shown, ", ")),
           unexpected.front());
    }
    check_size(schema, instance.size(), "minProperties", "maxProperties", "members");
    if (const json* names = find(schema, "propertyNames")) {
      for (const auto& [name, value] : instance.items()) {
        if (!valid(*names, json(name))) {
          fail("propertyNames", fmt::format("has the member name {}, which `propertyNames` "
                                            "refuses",
                                            quoted_form(name)));
        }
      }
    }
    if (const json* dependent = find(schema, "dependentRequired")) {
      for (const auto& [name, needed] : dependent->items()) {
        if (!instance.contains(name)) continue;
        for (const auto& other : needed) {
          if (!instance.contains(other.get_ref<const std::string&>())) {
            fail("dependentRequired",
                 fmt::format("has the member {} but lacks {}, which `dependentRequired` asks "
                             "for with it",
                             quoted_form(name), quoted_form(other.get_ref<const std::string&>())));
          }
        }
      }
    }
    if (const json* dependent = find(schema, "dependentSchemas")) {
      for (const auto& [name, sub] : dependent->items()) {
        if (instance.contains(name)) check(sub, instance);
      }
    }
  }

  void check_combinators(const json& schema, const json& instance) {
    if (const json* all = find(schema, "allOf")) {
      for (const auto& sub : *all) check(sub, instance);
    }
    if (const json* any = find(schema, "anyOf")) {
      if (std::none_of(any->begin(), any->end(),
                       [&](const json& sub) { return valid(sub, instance); })) {
        fail("anyOf", "matches none of the alternatives `anyOf` lists");
      }
    }
    if (const json* one = find(schema, "oneOf")) {
      std::vector<std::size_t> matched;
      for (std::size_t i = 0; i < one->size(); ++i) {
        if (valid((*one)[i], instance)) matched.push_back(i + 1);
      }
      if (matched.empty()) {
        fail("oneOf", "matches none of the alternatives `oneOf` lists");
      } else if (matched.size() > 1) {
        fail("oneOf", fmt::format("matches the alternatives {} and {} of `oneOf`, which allows "
                                  "only one",
                                  matched[0], matched[1]));
      }
    }
    if (const json* negated = find(schema, "not"); negated && valid(*negated, instance)) {
      fail("not", "matches the schema that `not` refuses");
    }
    if (const json* condition = find(schema, "if")) {
      const json* branch = find(schema, valid(*condition, instance) ? "then" : "else");
      if (branch != nullptr) check(*branch, instance);
    }
  }

  const CompiledSchema& c_;
  std::vector<ValidationError>& out_;
  std::string location_;
};

}  // namespace

std::string ValidationError::text() const {
  return fmt::format(
      "at {}: {}", instance_location.empty() ? "the document's root" : instance_location, message);
}

std::expected<Validator, SchemaError> Validator::compile(const json& schema) {
  auto compiled = std::make_shared<CompiledSchema>();
  compiled->root = schema;
  if (auto ok = Compiler(*compiled).run(); !ok) return std::unexpected(ok.error());
  return Validator(std::move(compiled));
}

std::vector<ValidationError> Validator::validate(const json& instance) const {
  std::vector<ValidationError> errors;
  Run(*compiled_, errors, "").check(compiled_->root, instance);
  return errors;
}

bool Validator::accepts(const json& instance) const {
  return validate(instance).empty();
}

}  // namespace veltrax::platform::json_schema
