// A source kind for tests of the local task cache, which needs a kind that
// names a remote: an in-memory source that counts what reaches its backend.
//
// Its `config` block holds the in-memory block under `memory`, the remote
// its factory names for the cache under `remote` (no cache without one), and
// optionally under `requests_log` a file to which it appends one line per
// backend call ("<operation>" and the ids it names); the synchronous hooks,
// `health`, `metering` and `end_command` are not backend calls. With
// `meter: true` it meters its own requests: each backend call counts as one
// request, measured under the budget `calls` (unit `requests`) and modelled
// once more under `estimate` (unit `points`).
//
// Its change tokens are `v<N>`, ordered by N; every task starts at the
// version its block gives it, else v1, and each write raises it by one. It
// declares no caveat. It keeps a context for each task and one for its board,
// and takes a task's cached context as priming; while it records a write, a
// write of a task it was not primed for records a read before the mutation,
// and each mutation answers the whole task as it now stands.
//
// The factory takes the kind word `in-memory`, so a program registers it in
// place of the in-memory kind.
#pragma once

#include <memory>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::test {

std::shared_ptr<const api::Plugin> counting_plugin();

}  // namespace veltrax::test
