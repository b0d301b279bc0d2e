/*
 * Builds the engine a command runs on, tells its sources once when the command ends, and lists
 * those sources whether or not they can be used.
 */
#include "veltrax/driver/engine_for.hpp"

#include <algorithm>
#include <utility>

#include "veltrax-core/config/plugins.hpp"

namespace veltrax::driver {

core::Engine engine_for_command(const Invocation& inv) {
  // A copy with shared ownership, so the lookup built from it does not rely on the invocation's
  // own credentials.
  auto credentials = std::make_shared<const core::Credentials>(inv.loaded.credentials);
  auto engine =
      core::build_engine(inv.loaded.config, core::config::source_builders(inv.plugins, inv.clock),
                         core::config::credential_lookup(std::move(credentials)),
                         core::cache::cache_remotes(inv.plugins));
  // No read verb takes a term scope, so the engine's stays absent.
  return engine;
}

CommandEnd::~CommandEnd() {
  if (engine_ != nullptr) (void)core::end_command(*engine_);
}

std::expected<void, Failure> CommandEnd::finish() {
  // Cleared before anything can fail, so the destructor does not tell the sources again. A second
  // call finds null and succeeds, even if the first one failed.
  const core::Engine* engine = std::exchange(engine_, nullptr);
  if (engine == nullptr) return {};
  // Taken before the caches let go of it with the command.
  auto sent = core::take_last_expected_write(*engine);
  auto ended = core::end_command(*engine);
  if (ended) return {};
  // The slot is filled only when the end failed; after a good end the taken write is dropped.
  if (sent) keep_sent_write(std::move(*sent));
  return std::unexpected(core::failure_from_engine_error(ended.error()));
}

std::vector<core::SourceListing> source_listing(const core::Engine& engine) {
  std::vector<core::SourceListing> listing;
  for (const auto& entry : engine.sources) {
    auto usable = core::usable_source(entry);
    if (usable) {
      const auto& built = usable->get();
      listing.push_back({built.name, built.source->kind(),
                         core::SourceListing::Available{built.source->capabilities()}});
    } else {
      auto& broken = usable.error();
      listing.push_back({std::move(broken.name), std::move(broken.kind),
                         core::SourceListing::Unavailable{std::move(broken.error)}});
    }
  }
  // Stable, so entries with equal names would keep the engine's order.
  std::ranges::stable_sort(listing, {}, &core::SourceListing::source);
  return listing;
}

}  // namespace veltrax::driver
