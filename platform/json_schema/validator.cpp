/*
 * Checks JSON instances against a JSON Schema in two stages. Compiling copies the schema into a
 * CompiledSchema, lets Compiler check the shape of its keywords, resolve references and compile
 * patterns, then has NodeBuilder turn it into a graph of Node objects. NodeBuilder relies on what
 * Compiler stored, so it may run only after Compiler has succeeded. The nodes point into the
 * copied schema and its compiled patterns, which must therefore outlive them and stay in place.
 * Run then walks the graph alongside an instance, either listing failures with their locations or
 * just finding out whether there is one.
 */
#include "platform/json_schema/validator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"

namespace veltrax::platform::json_schema {

using json = nlohmann::json;

// A schema with its keywords looked up. Absent keywords are null pointers
// (or empty lists); a boolean schema only says whether it accepts.
struct Node {
  bool is_boolean = false;
  bool accepts_all = true;
  // The target of `$ref`. It is checked in addition to the keywords beside it, not instead of
  // them.
  const Node* ref = nullptr;

  // Kept apart from `type_bits` because an empty `type` list sets no bits and must still differ
  // from an absent keyword: the empty list refuses an instance of whatever type.
  bool has_type = false;
  // Bits of `kTypeNames` the `type` keyword lists, and the list as the
  // refusal writes it ("string or null").
  unsigned type_bits = 0;
  std::string type_words;
  // These pointers lead into `CompiledSchema::root`. Keeping the JSON value rather than a
  // converted number lets integers compare exactly and lets messages show a limit as the schema
  // holds it.
  const json* enum_values = nullptr;
  const json* const_value = nullptr;

  const json* multiple_of = nullptr;
  // Indexed in the order of `kBounds`, which `kChecks` in `check_number` has to follow as well.
  const json* bounds[4] = {nullptr, nullptr, nullptr, nullptr};

  const json* min_length = nullptr;
  const json* max_length = nullptr;
  // Points into `CompiledSchema::patterns`; an unordered_map keeps its elements in place when it
  // grows, so the address stays good while further patterns are added.
  const std::regex* pattern = nullptr;
  const std::string* pattern_source = nullptr;

  const json* prefix_items = nullptr;
  std::vector<const Node*> prefix_nodes;
  // The raw value is kept beside its node so that `check_array` can tell a literal `false` from
  // other schemas and report it once for the whole array.
  const json* items = nullptr;
  const Node* items_node = nullptr;
  const Node* contains = nullptr;
  const json* min_contains = nullptr;
  const json* max_contains = nullptr;
  const json* min_items = nullptr;
  const json* max_items = nullptr;
  bool unique_items = false;

  const json* required = nullptr;
  bool has_properties = false;
  // By member name; the names are the schema's own.
  std::map<std::string_view, const Node*> properties;
  // A member name may match several patterns, and then each matching schema applies to its value.
  std::vector<std::pair<const std::regex*, const Node*>> pattern_properties;
  bool has_pattern_properties = false;
  // Null when the keyword is absent, which lets unmatched members through; a literal `false`
  // gathers them into one failure instead of going through `additional_node`.
  const json* additional = nullptr;
  const Node* additional_node = nullptr;
  const json* min_properties = nullptr;
  const json* max_properties = nullptr;
  const Node* property_names = nullptr;
  const json* dependent_required = nullptr;
  // Each schema here applies to the whole object that has the named member, not to the member's
  // value.
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;

  std::vector<const Node*> all_of;
  bool has_any_of = false;
  std::vector<const Node*> any_of;
  bool has_one_of = false;
  std::vector<const Node*> one_of;
  const Node* not_node = nullptr;
  const Node* if_node = nullptr;
  // `then` and `else` are looked at only when `if_node` is set; without `if` they have no effect.
  const Node* then_node = nullptr;
  const Node* else_node = nullptr;
};

// Holds all that validation needs. The maps are keyed by the addresses of values inside `root`,
// and the nodes point there too, so `root` must not change once compiling has begun, and a copy of
// this struct would still point into the one it was copied from.
struct CompiledSchema {
  json root;
  // Each schema object holding `$ref`, and the schema it points at.
  std::unordered_map<const json*, const json*> refs;
  // Every `pattern` and `patternProperties` name, compiled.
  std::unordered_map<std::string, std::regex> patterns;
  // Every schema reachable from the root with its keywords looked up once,
  // so that validating a large instance does not look them up per value.
  std::deque<Node> nodes;
  // The node of `root`, set as the last step of compiling; validation dereferences it without a
  // check.
  const Node* start = nullptr;
};

namespace {

// The position of a name is its bit number in `Node::type_bits`, so "null" is 1 and "integer" is 1
// << 6 = 64.
constexpr std::string_view kTypeNames[] = {"null",   "boolean", "object", "array",
                                           "number", "string",  "integer"};

// Keywords whose meaning this validator does not implement: refusing the
// schema beats accepting instances it would refuse.
constexpr std::string_view kUnsupported[] = {"unevaluatedProperties", "unevaluatedItems",
                                             "$dynamicRef",           "$recursiveRef",
                                             "dependencies",          "additionalItems"};

// Keywords whose value is a single schema. The tables here steer the walk in `Compiler::schema`; a
// keyword that is in none of them and has no branch of its own there is passed over without a
// check.
constexpr std::string_view kSubschema[] = {
    "items", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else"};
constexpr std::string_view kSubschemaLists[] = {"prefixItems", "allOf", "anyOf", "oneOf"};
// Keywords whose value maps names to schemas. Schemas under `$defs` are checked even if nothing
// refers to them, but get a node only when a `$ref` leads there.
constexpr std::string_view kSubschemaMaps[] = {"properties", "patternProperties",
                                               "dependentSchemas", "$defs"};
// Limits on sizes, which must be whole and not negative. 2.0 passes as well as 2, so code that
// reads them asks for a double.
constexpr std::string_view kCounts[] = {"minLength",     "maxLength",    "minItems",
                                        "maxItems",      "minContains",  "maxContains",
                                        "minProperties", "maxProperties"};
// `NodeBuilder` fills `Node::bounds` by index from this list, so reordering it means reordering
// `kChecks` too.
constexpr std::string_view kBounds[] = {"minimum", "maximum", "exclusiveMinimum",
                                        "exclusiveMaximum"};

// Writes compact JSON for messages. The `replace` handler substitutes bytes that are not valid
// UTF-8; the default handler would throw while an error is being written.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Escapes a name for use in a JSON Pointer, where "/" separates segments: "a/b~c" becomes
// "a~1b~0c". `resolve` undoes this.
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

// A number counts as an integer by its value, not by how it is stored: 3.0 is one, 3.5 is not.
// Infinity has to be excluded explicitly, since its floor equals itself.
bool is_integral(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_count(const json& value) {
  return is_integral(value) && value.get<double>() >= 0;
}

// Expects a stored integer. nlohmann::json keeps integers as either signed or unsigned 64-bit
// values, and 128 bits hold both ranges, so -1 stays below 18446744073709551615 instead of
// wrapping around to it.
__int128 as_int128(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return value.get<std::int64_t>();
}

// -1, 0 or 1 as a < b, a == b, a > b; integers compare exactly.
int compare_numbers(const json& a, const json& b) {
  // Going through double here would merge neighbours such as 9007199254740992 and
  // 9007199254740993. `is_number_integer` is true for unsigned values as well.
  if (a.is_number_integer() && b.is_number_integer()) {
    const auto x = as_int128(a);
    const auto y = as_int128(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.get<double>();
  const double y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Words the kind of a value so that it fits after "is" in the `type` message, as in "is an
// integer, but `type` asks for string".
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
    // With three words, i = 1 adds a comma, and i = 2 adds " or " because i + 1 equals the number
    // of words.
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// A text too long or complex for the matcher does not match.
bool matches(const std::string& text, const std::regex& pattern) {
  try {
    // Searches rather than matching the whole text, so the pattern "b" accepts "abc" unless the
    // pattern anchors itself.
    return std::regex_search(text, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is stored as C3
  // A9: C3 counts, A9 does not, so its length is 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// --- Compiling ----------------------------------------------------------------------

class Compiler {
 public:
  explicit Compiler(CompiledSchema& compiled) : c_(compiled) {}

  // The walk through `schema` comes first because `no_loop` relies on the references it records
  // and the keyword shapes it has checked. The loop search then starts from each schema seen,
  // since `no_loop` does not follow keywords such as `properties` or `items` and would miss a loop
  // lying below them.
  std::expected<void, SchemaError> run() {
    if (auto ok = schema(c_.root, ""); !ok) return ok;
    // 1 marks a schema whose search is under way, 2 one that is finished. Sharing the map between
    // the starts keeps a schema from being searched again.
    std::unordered_map<const json*, int> state;
    for (const json* node : seen_) {
      if (auto ok = no_loop(*node, state); !ok) return ok;
    }
    return {};
  }

 private:
  // Completes a sentence that begins with the place, such as "the schema at /properties/a has a
  // `type` that is not ..."; an empty path reads "the schema root".
  static std::unexpected<SchemaError> error(std::string_view path, std::string message) {
    return std::unexpected(SchemaError{
        fmt::format("the schema {} {}",
                    path.empty() ? std::string("root") : fmt::format("at {}", path), message)});
  }

  // Compiles a pattern once per distinct text and stores it under that text. `NodeBuilder` later
  // fetches it with `at`, so each pattern that ends up in a node has to pass through here first.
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

  // Checks one schema and, recursively, those below it, stopping at the first error. `path` is the
  // JSON Pointer of `s`, used only in messages.
  std::expected<void, SchemaError> schema(const json& s, const std::string& path) {
    if (s.is_boolean()) return {};
    if (!s.is_object()) return error(path, "is neither an object nor a boolean");
    // A schema already entered is not entered again, even if its check is still under way. This
    // ends the recursion for schemas that refer back to themselves, such as `$ref` "#" inside a
    // property.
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
        // Wraps a single type name in a list so that both spellings share the loop below.
        const json list = value.is_array() ? value : json::array({value});
        for (const auto& word : list) {
          // The `is_string` test has to come first, because `get<std::string>` throws on other
          // types.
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
        // Refusing zero here is what lets `check_number` divide by the factor, and take a
        // remainder by it, without a test of its own.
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
        // An empty list is refused here, so `anyOf` and `oneOf` reach validation with at least one
        // alternative.
        if (!value.is_array() || value.empty()) return wrong("a non-empty array of schemas");
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (auto ok = schema(value[i], at + "/" + std::to_string(i)); !ok) return ok;
        }
      } else if (std::find(std::begin(kSubschemaMaps), std::end(kSubschemaMaps), keyword) !=
                 std::end(kSubschemaMaps)) {
        if (!value.is_object()) return wrong("an object of schemas");
        for (const auto& [name, sub] : value.items()) {
          if (keyword == "patternProperties") {
            // The names under `patternProperties` are regular expressions themselves, so they are
            // compiled along with the schemas they lead to.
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
        // Keyed by the address of the schema that holds the `$ref`, which is how both `no_loop`
        // and `NodeBuilder` look it up.
        c_.refs.emplace(&s, target);
        // The target may lie under a keyword this walk passes over, such as `definitions`, so it
        // is checked from here. Dropping the leading "#" leaves the pointer, which serves as the
        // path: "#/definitions/a" is reported as "/definitions/a".
        if (auto ok = schema(*target, value.get<std::string>().substr(1)); !ok) return ok;
      }
    }
    return {};
  }

  // `#` or `#/json/pointer` (percent-encoded as a URI fragment) into the root.
  const json* resolve(const std::string& ref) const {
    // Only references into the same schema are resolved; one that names another document gives
    // null, which the caller reports as an error.
    if (ref.empty() || ref[0] != '#') return nullptr;
    std::string fragment;
    for (std::size_t i = 1; i < ref.size(); ++i) {
      // Decodes "%20" to a space. A "%" without two hex digits after it is kept as it stands.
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
    // A fragment that is not a pointer, such as "#name", is not looked up.
    if (fragment[0] != '/') return nullptr;
    std::size_t start = 1;
    // Takes one segment per round, moving `node` down one level each time. In "/properties/a~1b"
    // the first round finds the member "properties" and the second the member "a/b", and then,
    // with no further slash, returns it.
    while (true) {
      const std::size_t end = fragment.find('/', start);
      std::string segment = fragment.substr(start, end == std::string::npos ? end : end - start);
      std::string name;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        // Both escapes are undone in a single pass, so "~01" gives "~1"; replacing "~0" first and
        // "~1" afterwards would turn it into "/".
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
        // The order of these tests matters: `std::stoul` would throw on an empty or non-numeric
        // segment, and at most nine digits keeps the value within its range.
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
    // Reaching a finished schema by a second route is ordinary sharing, not a loop.
    if (mark == 2) return {};
    // A schema still marked 1 is on the path now being followed, so the path has come back to it.
    if (mark == 1) return std::unexpected(SchemaError{"the schema refers to itself in a loop"});
    mark = 1;
    std::vector<const json*> next;
    if (auto ref = c_.refs.find(&s); ref != c_.refs.end()) next.push_back(ref->second);
    // Only keywords that apply to the same instance are followed. A tree schema whose property
    // `child` refers to "#" is therefore fine: each step goes one level deeper into the instance,
    // which ends.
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
  // Addresses of the schema objects visited, all inside `c_.root`. It keeps `schema` from
  // repeating work and gives `run` its starting points.
  std::unordered_set<const json*> seen_;
};

// --- Validating ----------------------------------------------------------------------

unsigned type_bit(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (kTypeNames[i] == name) return 1u << i;
  }
  // No bit for an unknown name; `Compiler` has refused such names in a `type` before the nodes are
  // built.
  return 0;
}

// The `kTypeNames` bits an instance has: "integer" as well as "number" for
// a number without a fraction.
unsigned instance_type_bits(const json& value) {
  if (value.is_null()) return type_bit("null");
  if (value.is_boolean()) return type_bit("boolean");
  if (value.is_object()) return type_bit("object");
  if (value.is_array()) return type_bit("array");
  if (value.is_string()) return type_bit("string");
  if (value.is_number()) {
    // 3.0 gets 16 | 64 = 80 and so satisfies "number" as well as "integer", while 3.5 gets only
    // 16.
    return type_bit("number") | (is_integral(value) ? type_bit("integer") : 0);
  }
  return 0;
}

// Builds the nodes of a schema the compiler has already checked.
class NodeBuilder {
 public:
  explicit NodeBuilder(CompiledSchema& compiled) : c_(compiled) {}

  // Returns the one node for `s`, building it on first request. In a recursive schema the node
  // returned may still be partly filled; it is complete once the outermost call returns.
  const Node* build(const json& s) {
    if (auto found = built_.find(&s); found != built_.end()) return found->second;
    // Appending to a deque leaves existing elements where they are, so this reference and the
    // pointers already handed out survive the nested calls below. A vector could move them.
    Node& node = c_.nodes.emplace_back();
    // Must be recorded before any subschema is built, or a schema that refers to itself would
    // recurse without end.
    built_.emplace(&s, &node);
    if (s.is_boolean()) {
      node.is_boolean = true;
      node.accepts_all = s.get<bool>();
      return &node;
    }
    if (auto ref = c_.refs.find(&s); ref != c_.refs.end()) node.ref = build(*ref->second);
    if (const json* type = find(s, "type")) {
      node.has_type = true;
      const json list = type->is_array() ? *type : json::array({*type});
      std::vector<std::string> words;
      for (const auto& word : list) {
        node.type_bits |= type_bit(word.get<std::string>());
        words.push_back(word.get<std::string>());
      }
      node.type_words = join_alternatives(words);
    }
    node.enum_values = find(s, "enum");
    node.const_value = find(s, "const");
    node.multiple_of = find(s, "multipleOf");
    for (std::size_t i = 0; i < std::size(kBounds); ++i) node.bounds[i] = find(s, kBounds[i]);
    node.min_length = find(s, "minLength");
    node.max_length = find(s, "maxLength");
    if (const json* pattern = find(s, "pattern")) {
      // Points at the string inside the root rather than at a copy, so it lasts as long as the
      // compiled schema.
      node.pattern_source = &pattern->get_ref<const std::string&>();
      node.pattern = &c_.patterns.at(*node.pattern_source);
    }
    if ((node.prefix_items = find(s, "prefixItems"))) {
      for (const auto& sub : *node.prefix_items) node.prefix_nodes.push_back(build(sub));
    }
    if ((node.items = find(s, "items"))) node.items_node = build(*node.items);
    if (const json* contains = find(s, "contains")) node.contains = build(*contains);
    node.min_contains = find(s, "minContains");
    node.max_contains = find(s, "maxContains");
    node.min_items = find(s, "minItems");
    node.max_items = find(s, "maxItems");
    if (const json* unique = find(s, "uniqueItems")) node.unique_items = unique->get<bool>();
    node.required = find(s, "required");
    if (const json* properties = find(s, "properties")) {
      node.has_properties = true;
      // Iterates over the stored object itself, because the keys of `node.properties` are string
      // views and must refer to the strings kept in the schema.
      for (const auto& [name, sub] : properties->get_ref<const json::object_t&>()) {
        node.properties.emplace(name, build(sub));
      }
    }
    if (const json* patterns = find(s, "patternProperties")) {
      node.has_pattern_properties = true;
      for (const auto& [pattern, sub] : patterns->items()) {
        node.pattern_properties.emplace_back(&c_.patterns.at(pattern), build(sub));
      }
    }
    if ((node.additional = find(s, "additionalProperties"))) {
      node.additional_node = build(*node.additional);
    }
    node.min_properties = find(s, "minProperties");
    node.max_properties = find(s, "maxProperties");
    if (const json* names = find(s, "propertyNames")) node.property_names = build(*names);
    node.dependent_required = find(s, "dependentRequired");
    if (const json* dependent = find(s, "dependentSchemas")) {
      for (const auto& [name, sub] : dependent->items()) {
        node.dependent_schemas.emplace_back(name, build(sub));
      }
    }
    if (const json* all = find(s, "allOf")) {
      for (const auto& sub : *all) node.all_of.push_back(build(sub));
    }
    if (const json* any = find(s, "anyOf")) {
      node.has_any_of = true;
      for (const auto& sub : *any) node.any_of.push_back(build(sub));
    }
    if (const json* one = find(s, "oneOf")) {
      node.has_one_of = true;
      for (const auto& sub : *one) node.one_of.push_back(build(sub));
    }
    if (const json* negated = find(s, "not")) node.not_node = build(*negated);
    if (const json* condition = find(s, "if")) node.if_node = build(*condition);
    if (const json* branch = find(s, "then")) node.then_node = build(*branch);
    if (const json* branch = find(s, "else")) node.else_node = build(*branch);
    return &node;
  }

 private:
  // Gives null for an absent keyword. A keyword whose value is JSON null still gives a valid
  // pointer, which is how `const: null` differs from having no `const`.
  static const json* find(const json& schema, std::string_view keyword) {
    auto found = schema.find(keyword);
    return found == schema.end() ? nullptr : &*found;
  }

  CompiledSchema& c_;
  std::unordered_map<const json*, const Node*> built_;
};

// Checks one instance against one node. A run that lists errors writes
// each failure with its location; a run that only asks whether the instance
// passes (`out` null) stops at the first failure and formats nothing.
class Run {
 public:
  // `out` is borrowed and must outlive the run. `location` is where the instance sits, empty for
  // the root.
  Run(std::vector<ValidationError>* out, std::string location)
      : out_(out), location_(std::move(location)) {}

  bool failed() const { return failed_; }

  // Applies all keyword groups that fit the instance's type and ignores the others: {"minLength":
  // 3} accepts the number 5. When listing errors it carries on after a failure, so one instance
  // can yield several.
  void check(const Node& schema, const json& instance) {
    if (settled()) return;
    if (schema.is_boolean) {
      if (!schema.accepts_all && !quiet_failure()) {
        fail("false", "is not allowed here (the schema is `false`)");
      }
      return;
    }
    if (schema.ref != nullptr) check(*schema.ref, instance);
    check_type(schema, instance);
    check_values(schema, instance);
    if (instance.is_number()) check_number(schema, instance);
    if (instance.is_string()) check_string(schema, instance);
    if (instance.is_array()) check_array(schema, instance);
    if (instance.is_object()) check_object(schema, instance);
    check_combinators(schema, instance);
  }

 private:
  // Whether the answer is already known: a run that only asks whether the
  // instance passes is done at its first failure.
  bool settled() const { return out_ == nullptr && failed_; }

  // Records a failure; true when the run lists no errors, so the caller
  // need not write the message.
  bool quiet_failure() {
    // The failure is recorded here and not in `fail`, so a caller has to go through this method
    // even when it will write a message.
    failed_ = true;
    return out_ == nullptr;
  }

  // Only for use after `quiet_failure` has returned false, since `out_` is null in a quiet run.
  void fail(std::string keyword, std::string message, std::string unexpected = {}) {
    out_->push_back({location_, std::move(keyword), std::move(message), std::move(unexpected)});
  }

  static bool valid(const Node& schema, const json& instance) {
    // A separate quiet run keeps a trial from affecting the current one: a failed alternative of
    // `anyOf` neither sets `failed_` here nor adds to the error list.
    Run run(nullptr, {});
    run.check(schema, instance);
    return !run.failed_;
  }

  template <typename Segment>
  void at(const Segment& segment, const Node& schema, const json& instance) {
    if (out_ == nullptr) {
      check(schema, instance);
      return;
    }
    // One string is extended and cut back instead of being copied for each child: at "/orders",
    // item 2 makes it "/orders/2" during the check, and the resize to 7 characters restores it.
    const std::size_t size = location_.size();
    location_ += '/';
    if constexpr (std::is_same_v<Segment, std::size_t>) {
      // Room for the 20 digits of the largest 64-bit index. `std::to_chars` writes no terminator,
      // hence the append by range.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, segment).ptr;
      location_.append(digits, end);
    } else {
      // The same escaping as `escape_segment`, written straight into the location to save a
      // temporary string.
      for (const char c : std::string_view(segment)) {
        if (c == '~') {
          location_ += "~0";
        } else if (c == '/') {
          location_ += "~1";
        } else {
          location_ += c;
        }
      }
    }
    check(schema, instance);
    location_.resize(size);
  }

  void check_type(const Node& schema, const json& instance) {
    // One shared bit is enough. For the types integer and null the mask is 64 | 1 = 65: the
    // instance 3 has 80, and 65 & 80 = 64 passes, while 3.5 has 16, and 65 & 16 = 0 fails.
    if (!schema.has_type || (schema.type_bits & instance_type_bits(instance)) != 0) return;
    if (quiet_failure()) return;
    fail("type",
         fmt::format("is {}, but `type` asks for {}", kind_of(instance), schema.type_words));
  }

  void check_values(const Node& schema, const json& instance) {
    if (const json* values = schema.enum_values) {
      // In conditions like this one `quiet_failure` has to stay last, because calling it records a
      // failure; the tests before it must have shown that there is one. The comparison is
      // nlohmann's, so 1 equals 1.0.
      if (std::find(values->begin(), values->end(), instance) == values->end() &&
          !quiet_failure()) {
        std::vector<std::string> shown;
        for (const auto& value : *values) shown.push_back(dump(value));
        fail("enum",
             fmt::format("is not one of the values `enum` lists: {}", fmt::join(shown, ", ")));
      }
    }
    if (const json* value = schema.const_value;
        value != nullptr && *value != instance && !quiet_failure()) {
      fail("const", fmt::format("is not the value `const` asks for: {}", dump(*value)));
    }
  }

  void check_number(const Node& schema, const json& instance) {
    if (const json* factor = schema.multiple_of) {
      bool multiple;
      // Two integers use an exact remainder. Otherwise the quotient must be whole: 7.5 by 2.5
      // gives 3 and passes, 7 by 2.5 gives 2.8 and fails.
      if (instance.is_number_integer() && factor->is_number_integer()) {
        multiple = as_int128(instance) % as_int128(*factor) == 0;
      } else {
        const double quotient = instance.get<double>() / factor->get<double>();
        multiple = std::isfinite(quotient) && std::trunc(quotient) == quotient;
      }
      if (!multiple && !quiet_failure()) {
        fail("multipleOf", fmt::format("{} is not a multiple of {}, as `multipleOf` asks",
                                       dump(instance), dump(*factor)));
      }
    }
    // `ok` receives the result of `compare_numbers(instance, limit)`. For 5 against a limit of 5
    // that is 0, which `minimum` accepts (c >= 0) and `exclusiveMinimum` refuses (c > 0).
    struct Bound {
      const char* keyword;
      bool (*ok)(int);
      const char* text;
    };
    // Entry i is paired with `schema.bounds[i]`, so the order must be that of `kBounds`.
    static constexpr Bound kChecks[] = {
        {"minimum", [](int c) { return c >= 0; }, "{} is less than the `minimum` of {}"},
        {"maximum", [](int c) { return c <= 0; }, "{} is greater than the `maximum` of {}"},
        {"exclusiveMinimum", [](int c) { return c > 0; },
         "{} is not greater than the `exclusiveMinimum` of {}"},
        {"exclusiveMaximum", [](int c) { return c < 0; },
         "{} is not less than the `exclusiveMaximum` of {}"},
    };
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
      const auto& bound = kChecks[i];
      const json* limit = schema.bounds[i];
      if (limit != nullptr && !bound.ok(compare_numbers(instance, *limit)) && !quiet_failure()) {
        // The format string is picked at run time, so it needs `fmt::runtime` to get past fmt's
        // compile-time check.
        fail(bound.keyword, fmt::format(fmt::runtime(bound.text), dump(instance), dump(*limit)));
      }
    }
  }

  // Checks a size against `min<what>`/`max<what>`, as "has 3 <unit>s, fewer than ...".
  void check_size(std::size_t size, const json* min_limit, const json* max_limit, const char* min,
                  const char* max, const char* unit) {
    // Both limits are inclusive: a size equal to one passes. The limits are read as doubles
    // because 2.0 is a permitted count.
    if (min_limit != nullptr && size < min_limit->get<double>() && !quiet_failure()) {
      fail(min,
           fmt::format("has {} {}, fewer than the `{}` of {}", size, unit, min, dump(*min_limit)));
    }
    if (max_limit != nullptr && size > max_limit->get<double>() && !quiet_failure()) {
      fail(max,
           fmt::format("has {} {}, more than the `{}` of {}", size, unit, max, dump(*max_limit)));
    }
  }

  void check_string(const Node& schema, const json& instance) {
    const auto& text = instance.get_ref<const std::string&>();
    // Counting code points goes through the whole text, so it is done only if a length limit needs
    // it.
    if (schema.min_length != nullptr || schema.max_length != nullptr) {
      check_size(code_points(text), schema.min_length, schema.max_length, "minLength", "maxLength",
                 "characters");
    }
    if (schema.pattern != nullptr && !matches(text, *schema.pattern) && !quiet_failure()) {
      fail("pattern",
           fmt::format("does not match the `pattern` {}", quoted_form(*schema.pattern_source)));
    }
  }

  void check_array(const Node& schema, const json& instance) {
    std::size_t first_item = 0;
    if (schema.prefix_items != nullptr) {
      // The index where `items` takes over. With three prefix schemas and two items it is 2: both
      // items are checked against their prefix, nothing is left for `items`, and the missing third
      // is no failure.
      first_item = std::min(schema.prefix_nodes.size(), instance.size());
      for (std::size_t i = 0; i < first_item && !settled(); ++i) {
        at(i, *schema.prefix_nodes[i], instance[i]);
      }
    }
    if (schema.items != nullptr) {
      // With `items: false`, surplus items give one failure for the array instead of one for each
      // item.
      if (schema.items->is_boolean() && !schema.items->get<bool>()) {
        if (instance.size() > first_item && !quiet_failure()) {
          fail("items", fmt::format("has {} items, but `items` allows no more than the {} "
                                    "that `prefixItems` lists",
                                    instance.size(), first_item));
        }
      } else if (!(schema.items_node->is_boolean && schema.items_node->accepts_all)) {
        for (std::size_t i = first_item; i < instance.size() && !settled(); ++i) {
          at(i, *schema.items_node, instance[i]);
        }
      }
    }
    if (const Node* contains = schema.contains) {
      std::size_t matches = 0;
      // Items that do not fit are simply not counted; why they failed is not reported.
      for (const auto& item : instance) matches += valid(*contains, item);
      const json* min = schema.min_contains;
      // Without `minContains` one match is needed. With `minContains` 0 the test below cannot
      // fail, even for an empty array.
      const std::size_t least = min ? static_cast<std::size_t>(min->get<double>()) : 1;
      if (matches < least && !quiet_failure()) {
        fail(min ? "minContains" : "contains",
             fmt::format("has {} items that `contains` accepts, fewer than {}", matches, least));
      }
      if (const json* max = schema.max_contains;
          max && matches > max->get<double>() && !quiet_failure()) {
        fail("maxContains",
             fmt::format("has {} items that `contains` accepts, more than the `maxContains` of {}",
                         matches, dump(*max)));
      }
    }
    check_size(instance.size(), schema.min_items, schema.max_items, "minItems", "maxItems",
               "items");
    if (schema.unique_items) {
      // Compares each pair once, so four items need up to six comparisons and the cost grows with
      // the square of the array's length. The first repeat found ends the search, giving at most
      // one error.
      for (std::size_t i = 0; i < instance.size(); ++i) {
        for (std::size_t j = i + 1; j < instance.size(); ++j) {
          if (instance[i] == instance[j]) {
            if (quiet_failure()) return;
            fail("uniqueItems",
                 fmt::format("repeats an item (positions {} and {}), which `uniqueItems` forbids",
                             i, j));
            // Leaves the whole method, so a check added after this block would be skipped for
            // arrays with a repeat.
            return;
          }
        }
      }
    }
  }

  void check_object(const Node& schema, const json& instance) {
    if (const json* required = schema.required) {
      for (const auto& name : *required) {
        // In a listing run each missing member gets an error of its own.
        if (!instance.contains(name.get_ref<const std::string&>()) && !quiet_failure()) {
          fail("required", fmt::format("lacks the member {} that `required` lists",
                                       quoted_form(name.get_ref<const std::string&>())));
        }
      }
    }
    const json* additional = schema.additional;
    std::vector<std::string> unexpected;
    for (const auto& [name, value] : instance.items()) {
      if (settled()) return;
      // Set once `properties` or a pattern claims the member. `additionalProperties` applies only
      // to members that stay unclaimed.
      bool known = false;
      if (schema.has_properties) {
        if (auto sub = schema.properties.find(name); sub != schema.properties.end()) {
          known = true;
          at(name, *sub->second, value);
        }
      }
      if (schema.has_pattern_properties) {
        // There is no early exit, because a member has to satisfy each pattern it matches, on top
        // of its own entry in `properties`.
        for (const auto& [pattern, sub] : schema.pattern_properties) {
          if (matches(name, *pattern)) {
            known = true;
            at(name, *sub, value);
          }
        }
      }
      if (known || additional == nullptr) continue;
      if (additional->is_boolean()) {
        // Collected rather than reported at once, so that a single error can name all the members
        // not allowed.
        if (!additional->get<bool>()) unexpected.push_back(name);
      } else {
        at(name, *schema.additional_node, value);
      }
    }
    // The message lists all the names, while the error's `unexpected` field carries only the
    // first.
    if (!unexpected.empty() && !quiet_failure()) {
      std::vector<std::string> shown;
      for (const auto& name : unexpected) shown.push_back(quoted_form(name));
      fail("additionalProperties",
           fmt::format("has the member{} {}, which `additionalProperties` does not allow",
                       unexpected.size() > 1 ? "s" : "", fmt::join(shown, ", ")),
           unexpected.front());
    }
    check_size(instance.size(), schema.min_properties, schema.max_properties, "minProperties",
               "maxProperties", "members");
    if (const Node* names = schema.property_names) {
      for (const auto& [name, value] : instance.items()) {
        // The name is wrapped as a JSON string so that an ordinary schema, for example one with
        // `maxLength`, can judge it.
        if (!valid(*names, json(name)) && !quiet_failure()) {
          fail("propertyNames", fmt::format("has the member name {}, which `propertyNames` "
                                            "refuses",
                                            quoted_form(name)));
        }
      }
    }
    if (const json* dependent = schema.dependent_required) {
      for (const auto& [name, needed] : dependent->items()) {
        // The demand holds only if the naming member is present: with {"a": ["b"]}, the object
        // {"a": 1} fails and {} passes.
        if (!instance.contains(name)) continue;
        for (const auto& other : needed) {
          if (!instance.contains(other.get_ref<const std::string&>()) && !quiet_failure()) {
            fail("dependentRequired",
                 fmt::format("has the member {} but lacks {}, which `dependentRequired` asks "
                             "for with it",
                             quoted_form(name), quoted_form(other.get_ref<const std::string&>())));
          }
        }
      }
    }
    for (const auto& [name, sub] : schema.dependent_schemas) {
      // Uses `check` and not `at`, since the schema applies to this same object and its location
      // does not change.
      if (instance.contains(name)) check(*sub, instance);
    }
  }

  void check_combinators(const Node& schema, const json& instance) {
    // Failures inside `allOf` are listed one by one, as if its schemas were part of this one. For
    // `anyOf`, `oneOf` and `not` only a summary is reported, because their schemas are tried in
    // separate quiet runs.
    for (const Node* sub : schema.all_of) check(*sub, instance);
    if (schema.has_any_of) {
      if (std::none_of(schema.any_of.begin(), schema.any_of.end(),
                       [&](const Node* sub) { return valid(*sub, instance); }) &&
          !quiet_failure()) {
        fail("anyOf", "matches none of the alternatives `anyOf` lists");
      }
    }
    if (schema.has_one_of) {
      // Positions counted from 1, for the message. If the first and third alternatives accept,
      // this holds 1 and 3, and both are named; further matches are counted but not shown.
      std::vector<std::size_t> matched;
      for (std::size_t i = 0; i < schema.one_of.size(); ++i) {
        if (valid(*schema.one_of[i], instance)) matched.push_back(i + 1);
      }
      if (matched.empty()) {
        if (!quiet_failure()) fail("oneOf", "matches none of the alternatives `oneOf` lists");
      } else if (matched.size() > 1 && !quiet_failure()) {
        fail("oneOf", fmt::format("matches the alternatives {} and {} of `oneOf`, which allows "
                                  "only one",
                                  matched[0], matched[1]));
      }
    }
    if (const Node* negated = schema.not_node;
        negated && valid(*negated, instance) && !quiet_failure()) {
      fail("not", "matches the schema that `not` refuses");
    }
    if (const Node* condition = schema.if_node) {
      // The outcome of `if` only selects a branch and is not itself a failure. If the selected
      // branch is absent, the instance passes this step.
      const Node* branch = valid(*condition, instance) ? schema.then_node : schema.else_node;
      if (branch != nullptr) check(*branch, instance);
    }
  }

  // Null in a run that only asks whether the instance passes; `settled` and `quiet_failure` tell
  // the two modes apart by it.
  std::vector<ValidationError>* out_;
  // JSON Pointer to the value being checked, kept up to date by `at` only when errors are listed.
  std::string location_;
  bool failed_ = false;
};

}  // namespace

std::string ValidationError::text() const {
  // Gives, for example, "at /age: is a string, but `type` asks for integer".
  return fmt::format(
      "at {}: {}", instance_location.empty() ? "the document's root" : instance_location, message);
}

std::expected<Validator, SchemaError> Validator::compile(const json& schema) {
  auto compiled = std::make_shared<CompiledSchema>();
  // The copy has to be made before anything else, as the compiler and the nodes take addresses
  // inside it. The caller's schema is not needed afterwards.
  compiled->root = schema;
  if (auto ok = Compiler(*compiled).run(); !ok) return std::unexpected(ok.error());
  compiled->start = NodeBuilder(*compiled).build(compiled->root);
  // Handing over the shared pointer leaves the compiled schema at its address, so the pointers
  // inside it stay valid.
  return Validator(std::move(compiled));
}

// An empty result means that the instance passes. Each call uses its own `Run`, and the compiled
// schema is only read.
std::vector<ValidationError> Validator::validate(const json& instance) const {
  std::vector<ValidationError> errors;
  Run(&errors, "").check(*compiled_->start, instance);
  return errors;
}

// Runs the same checks as `validate`, but without building messages or locations, so it suits
// callers that need only a yes or no.
bool Validator::accepts(const json& instance) const {
  Run run(nullptr, "");
  run.check(*compiled_->start, instance);
  return !run.failed();
}

}  // namespace veltrax::platform::json_schema
