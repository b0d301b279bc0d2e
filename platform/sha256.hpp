// SHA-256 (FIPS 180-4) through OpenSSL.
//
// Asset digests, the template provenance digest and cache folder names are
// SHA-256 written as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace veltrax::platform {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest of `bytes` as 64 lower-case hexadecimal digits, high half first.
std::string sha256_hex(std::string_view bytes);

}  // namespace veltrax::platform
