// Image assets stored in Linear's file storage: each new asset of a write
// is granted an upload by the `fileUpload` mutation, PUT to the grant's
// upload URL and read back from its served URL with the API key; an asset
// whose recorded upload has the same digest is reused without a request.
// Rate limits met on the way are slept out on the source's clock, 60 seconds
// in all per call; a wait that would cross that bound fails at once.
//
// The upload client is made per call and follows no redirect. A loopback
// URL in a grant is used only when the endpoint is that very loopback
// origin, so the key goes only to Linear's upload host over https or to a
// loopback endpoint's own origin.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/url.hpp"
#include "veltrax-linear/grant.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/clock.hpp"

namespace veltrax::linear {

// The total one upload call may sleep.
inline constexpr api::Duration kLinearUploadWaitBound{60, 0};

// Sleeps `wait` (1 second when none, at least 1 millisecond) on `clock`
// and adds it to `waited`; a wait beyond what is left of the bound fails in
// `step` without sleeping. `limiter` says what asked for the wait.
SourceResult<void> linear_rate_limit_wait(api::Clock& clock, api::Duration& waited,
                                          const api::AssetName& asset, AssetUploadStep step,
                                          std::string_view limiter,
                                          std::optional<api::Duration> wait);

// The grant of a `fileUpload` answer's `data`, its URLs checked as they are
// read and then against the endpoint: a loopback URL only on the endpoint's
// own loopback origin. Sends nothing.
SourceResult<UploadFile> granted_upload(const platform::Url& endpoint, const api::AssetName& asset,
                                        const nlohmann::json& data);

// The uploads of the write's assets, by name.
SourceResult<api::AssetUploads> upload_linear_asset(const LinearSource& source,
                                                    const api::AssetWrite& write);

}  // namespace veltrax::linear
