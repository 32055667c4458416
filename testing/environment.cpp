/*
 * Keeps a variable's former value while another one stands in its place.
 */
#include "testing/environment.h"

#include <stdlib.h>

namespace testsupport {

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = ::getenv(name.c_str());
  // Kept apart from old_, since a variable can be set yet empty.
  had_ = old != nullptr;
  if (had_) old_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testsupport
