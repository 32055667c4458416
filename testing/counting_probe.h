// The real "host:version" request of discovery, counted: how many listeners
// were asked, and the most requests in flight at once.
#pragma once

#include <memory>
#include <mutex>

#include "guard/server_probe.h"

namespace testsupport {

class CountingProbe {
 public:
  CountingProbe();

  // Requests may outlive the asking that started them (a silent
  // listener's): the probe shares the counts with them.
  guard::ServerProbe probe() const;

  int asked() const;
  int mostAtOnce() const;
  // Waits until no request is in flight any more.
  void waitUntilIdle() const;

 private:
  struct Counts {
    mutable std::mutex mu;
    int inFlight = 0, most = 0, asked = 0;
  };
  std::shared_ptr<Counts> counts_;
};

}  // namespace testsupport
