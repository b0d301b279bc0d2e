// Keeping delivered tasks in step with the task that delivers them.
//
// A task lists the tasks it delivers (`delivers`); a delivered task lists
// the tasks that deliver it (`delivered_by`), possibly in other sources.
// After a deliverer's own write has landed (a status set, an update, a
// create from a template, a copy), every task it delivers, and every task
// it stopped delivering, is re-evaluated one after another: its
// `delivered_by` is brought in step with the deliverer, deliverers its
// source no longer holds are pruned from it, and its status moves to the
// category its deliverers claim (`derive_delivered_category`), but only
// from `todo`, `queued` or `in-progress`. Every write to a delivered task
// passes the write boundary first.
//
// Nothing here undoes the deliverer's write, and nothing fails as a whole:
// what went wrong for one delivered task is that task's `failed` entry, and
// the others are still handled.
#pragma once

#include <vector>

#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// One `Delivered` entry per task the deliverer delivers now (in that
// order), then per task it delivered before and no longer does, each task
// once. `deliverer_category` is the deliverer's category after its write,
// taken without a read. A private deliverer's id is never written into the
// `delivered_by` of a task of another source that is not declared private.
//
// An entry of a `delivered_by` that does not read as a task (not even with
// the delivered task's source put before it) is kept where it stands when
// the list is written back: it is neither a deliverer nor pruned.
std::vector<Delivered> keep_delivered_in_step(const Engine& engine, const GlobalId& deliverer,
                                              api::StatusCategory deliverer_category,
                                              bool deliverer_private,
                                              const std::vector<GlobalId>& delivers_now,
                                              const std::vector<GlobalId>& delivered_before);

// Whether a deliverer counts as private: its own classification, raised by
// its repositories and, while the boundary is active, by the project it is
// filed under, as a classifying read establishes it. What cannot be
// established counts as private, so a deliverer's id never leaks on a guess.
bool deliverer_is_private(const Engine& engine, const GlobalId& deliverer, const api::Task& task);

// The same for a deliverer as its write answered it (`written`): its
// category, and its privacy as `deliverer_is_private` works it out, which
// is asked only when there is some task to re-evaluate.
std::vector<Delivered> keep_delivered_in_step(const Engine& engine, const GlobalId& deliverer,
                                              const api::Task& written,
                                              const std::vector<GlobalId>& delivers_now,
                                              const std::vector<GlobalId>& delivered_before);

}  // namespace veltrax::core
