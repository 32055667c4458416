// The platform-independent part of the TCP seam.
#include "base/tcp.h"

#include "base/format.h"

namespace base {

// A colon in the host marks an IPv6 literal: "::1" and 80 give "[::1]:80", where the port stays
// distinct.
std::string endpointText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return format("[%s]:%d", host, port);
  return format("%s:%d", host, port);
}

bool isLoopbackAddress(const unsigned char* bytes, size_t size) {
  if (size == 4) return bytes[0] == 127;
  if (size != 16) return false;
  // ::1, or ::ffff:a.b.c.d with a.b.c.d in 127.0.0.0/8.
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  if (bytes[10] == 0xff && bytes[11] == 0xff) return bytes[12] == 127;
  if (bytes[10] != 0 || bytes[11] != 0) return false;
  return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1;
}

}  // namespace base
