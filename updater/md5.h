// MD5 digest (RFC 1321), fed in pieces so that a whole file can be hashed
// without holding it. One portable implementation serves both builds, so
// the native tests and the Windows program give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The 16 digest bytes; the object must not be fed afterwards.
  std::array<uint8_t, 16> finish();

 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes fed so far
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

// The digest of `bytes` as 16 raw bytes in a string.
std::string md5Bytes(std::string_view bytes);

}  // namespace updater
