// The copy as a command runs it: `copy` checks the request, resolves the
// destination, meters the sources the copy involves, runs the copy, undoes
// one that failed part way, keeps delivered tasks in step with what it
// landed, and answers the report. `run_copy` is the copy itself: choosing,
// reading and planning the items, writing them (or the project batch), then
// the reference pass, the membership pass and the link pass.
#pragma once

#include <expected>
#include <vector>

#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/error.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;

// The outcomes of one copy, in the order its items were considered. On
// failure what was written stays on `context.undo` for the caller to undo.
std::expected<std::vector<CopyOutcome>, EngineError> run_copy(const Engine& engine,
                                                              const CopyRequest& request,
                                                              CopyContext& context);

// The whole copy; a failure is reported only after what it wrote was undone.
std::expected<CopyReport, EngineError> copy(const Engine& engine, const CopyRequest& request);

}  // namespace veltrax::core
