// JSON forms of the detail reports of `task show`, `task show-many` and
// `document show`. A task detail's `cache` member is written by the cache
// record's own writer (veltrax-core/cache/report.hpp).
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
void write_json(platform::JsonWriter& w, const ProjectDetail& detail);

}  // namespace veltrax::core
