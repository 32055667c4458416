// Environment variables set for a while (native builds).
#pragma once

#include <string>

namespace testsupport {

// Sets an environment variable for the life of the object, then restores
// it (or removes it when it was not set).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace testsupport
