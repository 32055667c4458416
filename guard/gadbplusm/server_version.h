// Asking a port whether an adb server answers there. An adb process listens
// on more than its server's port: every "adb forward tcp:N" is a listener of
// the same process that carries whatever arrives to a service on a device.
// "host:version" tells the two apart: only a server answers it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/error.h"

namespace gadbplusm {

// The protocol version of the adb server on host:port: it must answer
// "host:version" as a server does, "OKAY" followed by a block of one to
// eight hex digits, before `deadline` (the connect included). Anything else
// (refused, closed, silent, another reply) is an error that says what came.
// When `abandon` turns true, the wait for the reply ends as at the deadline.
base::Result<int> ServerVersion(const std::string& host, int port, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>* abandon = nullptr);

}  // namespace gadbplusm
