// The host side of the plug-in protocol after the handshake: one request's
// method looked up by name, its `params` read as the method's parameter
// record, the hosted source asked, and its answer turned into the response's
// `result` value (or its failure into the `error`).
//
// The host changes a source's answer in two ways only: a `queued` status
// category becomes `unknown` for an engine whose handshake did not list
// `queued`, and a detail read must answer exactly the one task asked for.
// Every result is a value tree, so its members go out in name order.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core::subprocess::host {

// What a connection holds once its handshake succeeded.
struct HostConnection {
  std::unique_ptr<api::TaskSource> source;
  // The engine's handshake listed the status word `queued`.
  bool queued_listed = false;
};

// The `result` value of one request, or the error it is answered with. No
// failure here changes the connection.
api::SourceResult<nlohmann::json> dispatch_request(HostConnection& connection,
                                                   std::string_view method, nlohmann::json params);

}  // namespace veltrax::core::subprocess::host
