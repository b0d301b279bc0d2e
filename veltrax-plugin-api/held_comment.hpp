// One comment of an in-memory source's `config` block, with the task it is
// on. The comment keeps the contract's own shape; the task is where the
// source keeps it, so it stands beside the comment rather than inside it.
#pragma once

#include <string>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

struct HeldComment {
  // The task's id as the same block writes it; not checked while reading.
  std::string task;
  Comment comment;

  friend bool operator==(const HeldComment&, const HeldComment&) = default;
};

// Unlike the contract's records, a member of another name is refused
// ("unknown field"), and so is a member given twice. The array form is
// `[task, comment]`.
bool read_json(JsonReader& in, HeldComment& out);
// `task`, then `comment`.
void write_json(platform::JsonWriter& w, const HeldComment& held);

}  // namespace veltrax::api
