/*
 * Overwrites secret text in place before its memory is reused or freed.
 */
#include "platform/wiped_text.hpp"

#include <openssl/crypto.h>

namespace veltrax::platform {

void wipe_string(std::string& value) noexcept {
  // Growing to the capacity does not reallocate, so the spare bytes are wiped too.
  value.resize(value.capacity());
  OPENSSL_cleanse(value.data(), value.size());
  value.clear();
}

WipedText& WipedText::operator=(const WipedText& other) {
  if (this != &other) {
    // Wiped first, because the assignment may free the old buffer.
    wipe();
    value_ = other.value_;
  }
  return *this;
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = other.value_;
    other.wipe();
  }
  return *this;
}

}  // namespace veltrax::platform
