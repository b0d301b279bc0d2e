// JSON forms of the detail reports of `task show`, `task show-many` and
// `document show`. (The cache use a task read reports is written by the
// cache's own records.)
//
// A detail writes the four members of its single-read response (`items`,
// `next`, `plan`, `errors`) at its own top level, then its own members, each
// left out when absent.
#pragma once

#include "platform/json_write.hpp"
#include "veltrax-core/engine/details.hpp"

namespace veltrax::core {

// {`items`, `next`, `plan`, `errors`, then `comments`, `assets`, `cache`}.
void write_json(platform::JsonWriter& w, const TaskDetail& detail);
// {`details`}.
void write_json(platform::JsonWriter& w, const TaskDetails& details);
// {`items`, `next`, `plan`, `errors`, then `assets`}.
void write_json(platform::JsonWriter& w, const DocumentDetail& detail);

}  // namespace veltrax::core
