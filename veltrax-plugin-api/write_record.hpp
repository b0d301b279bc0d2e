// What a source records of the requests its writes send, while the caching
// wrapper asks it to (`begin_write_record` / `take_write_record`): one
// `SentRequest` per request, in the order sent. The wrapper decides from
// them whether an expected write landed and what its cache keeps.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/cache.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// One task as a source now holds it, whole: what a cache keeps of it.
struct PrimedContext {
  Task task;
  // Its complete comment list.
  std::vector<Comment> comments;
  std::vector<DependencyEdge> edges;
  // Absent when the answer did not show them.
  std::optional<std::vector<Asset>> assets;

  friend bool operator==(const PrimedContext&, const PrimedContext&) = default;
};

// One request a write sent.
struct SentRequest {
  // The change token the answer shows for the written task.
  struct Version {
    std::string version;
    friend bool operator==(const Version&, const Version&) = default;
  };

  // Which part of the item the request wrote, in the source's words
  // (`fields`, `issue`, `comment`, ...).
  std::string part;
  RequestOutcome outcome;
  // What the answer tells of the written task afterwards: nothing, its
  // change token, or the whole task.
  std::variant<std::monostate, Version, PrimedContext> answered;
  // Each field the request set, with the value the answer shows (a JSON
  // object; empty for a request that is not a landed mutation).
  nlohmann::json fields = nlohmann::json::object();
  // True for a request that changed something, false for a read.
  bool mutation = false;

  friend bool operator==(const SentRequest&, const SentRequest&) = default;
};

}  // namespace veltrax::api
