#include "platform/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "platform/hex.hpp"

namespace veltrax::platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate; that is a defect
  // of the process, not a value a caller could act on.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 digest failed inside OpenSSL");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace veltrax::platform
