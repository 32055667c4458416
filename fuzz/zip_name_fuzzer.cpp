// Entry-name decoding: the result is always valid UTF-8, and valid UTF-8
// comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf.h"
#include "updater/archive/zip_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string name = ziparchive::decodeZipFileName(raw);
  if (!base::isValidUtf8(name)) std::abort();
  if (base::isValidUtf8(raw) && name != raw) std::abort();
  return 0;
}
