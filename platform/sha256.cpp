#include "platform/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "platform/hex.hpp"

namespace veltrax::platform {

namespace {

// Fetched once: naming the digest by EVP_sha256() makes OpenSSL look it up
// among its providers on every call, which costs more than hashing a small
// file. Kept for the life of the process.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate; that is a defect
  // of the process, not a value a caller could act on.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr) !=
          1 ||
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
