// A `linear` source over a state-backed fake Linear, for the tests of its
// writes: the fake serves `workspace` and `items`, and the source is built
// from `block` with the fake's endpoint and key filled in.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax-linear/source.hpp"

namespace veltrax::linear {

struct LinearSourceFixture {
  std::unique_ptr<test::FakeLinear> fake;
  std::shared_ptr<test::FakeLinearState> state;
  std::unique_ptr<LinearSource> source;

  LinearSourceFixture(std::string key, test::FakeLinearItems items,
                      test::FakeLinearWorkspace workspace, nlohmann::json block)
      : fake(test::FakeLinear::start(key)) {
    fake->serve_workspace(std::move(workspace));
    state = test::FakeLinearState::attach(*fake, std::move(items));
    block["endpoint"] = fake->endpoint();
    if (!block.contains("team")) block["team"] = "ENG";
    auto built = build_linear_source(
        "lin", block, [key](std::string_view) { return std::optional<std::string>(key); },
        api::make_system_clock());
    if (!built) throw std::runtime_error(built.error().display());
    source = std::move(*built);
  }

  // The variables of the first request of `doc`, or null.
  nlohmann::json sent(test::LinearDoc doc) const {
    for (const test::LinearRequest& request : fake->requests()) {
      if (request.doc == doc) return request.variables;
    }
    return nullptr;
  }
};

// The failure's message, or "(no error)".
template <class T>
std::string linear_failure_text(const SourceResult<T>& result) {
  return result ? std::string("(no error)") : result.error().message.value_or("");
}

}  // namespace veltrax::linear
