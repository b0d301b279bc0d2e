// The upload grant Linear's `fileUpload` answers (where the bytes go, where
// the stored file is served, the headers the PUT carries), the URL rules a
// grant must pass while it is read, and the refusal that names the failed
// step of an asset upload.
//
// An upload and its verifying read stay on HTTPS, except towards a loopback
// address; the verifying read carries the API key, so the served URL may
// only be on Linear's upload host or on a loopback address. A grant that
// breaks a rule is refused whole, before any byte leaves.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/url.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::linear {

// The one host Linear serves authenticated uploads from.
inline constexpr std::string_view kLinearUploadHost = "uploads.linear.app";

struct UploadHeader {
  // Lower case.
  std::string key;
  std::string value;
};

struct UploadFile {
  platform::Url upload_url;
  platform::Url asset_url;
  std::vector<UploadHeader> headers;
};

// The step of an upload that failed.
enum class AssetUploadStep { mutation, put, verifying_read };

// "mutation", "PUT" or "verifying read".
std::string_view asset_step_word(AssetUploadStep step);

// The grant read from a parsed `uploadFile` value (object, or array in
// member order), or the reader's failure text.
std::expected<UploadFile, std::string> read_upload_file(const nlohmann::json& value);
std::expected<UploadHeader, std::string> read_upload_header(const nlohmann::json& value);
// The same from JSON text, where a member may be given twice.
std::expected<UploadFile, std::string> read_upload_file_text(std::string_view text);

// https anywhere, or http to a loopback address literal; never a user name,
// a password or a fragment.
std::expected<platform::Url, std::string> check_upload_url(std::string_view text);
// `check_upload_url`, then only Linear's upload host over https on its
// default port, or a loopback address literal.
std::expected<platform::Url, std::string> check_asset_url(std::string_view text);

// `refused` "Linear asset {name} {step} failed: {detail}".
api::SourceError asset_step_failure(const api::AssetName& asset, AssetUploadStep step,
                                    std::string_view detail);

// `refused`: an asset of `size` bytes, more than the verifying read can read
// back of one answer, is not uploaded at all.
api::SourceError asset_too_large_failure(const api::AssetName& asset, std::size_t size);

}  // namespace veltrax::linear
