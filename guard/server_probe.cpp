#include "guard/server_probe.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/tcp.h"
#include "guard/gadbplusm/server_version.h"

namespace guard {

namespace {

using Clock = std::chrono::steady_clock;

struct ProcessState {
  std::vector<int> ports;  // in the order to ask them
  size_t next = 0;         // the next to ask
  ListenerAnswers answers;
};

// What the asking threads share. A thread takes the process at the head of
// the queue, asks its next listener without the lock, and puts it back at
// the end unless it has its server or nothing left to ask: so a process has
// one request in flight at most, and the processes take turns.
class Asking {
 public:
  Asking(const std::vector<std::vector<int>>& listenersOf, const ProbeLimits& limits)
      : deadline_(Clock::now() + limits.bound), patience_(limits.patience), firstAsked_(limits.firstAsked),
        processes_(listenersOf.size()) {
    for (size_t p = 0; p < listenersOf.size(); ++p) {
      std::vector<int>& ports = processes_[p].ports;
      ports = listenersOf[p];
      std::stable_partition(ports.begin(), ports.end(), [&](int port) { return port == firstAsked_; });
      if (!ports.empty()) ready_.push_back(p);
    }
  }

  size_t processesToAsk() const { return ready_.size(); }

  // One asking thread; ends when no process waits for its turn (those in
  // flight go on with their own threads) or the deadline has passed.
  void work(const ServerProbe& probe) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (ready_.empty() || now >= deadline_) return;
      const size_t p = ready_.front();
      ready_.pop_front();
      ProcessState& process = processes_[p];
      const int port = process.ports[process.next++];
      const Clock::time_point answerBy = port == firstAsked_ ? deadline_ : std::min(deadline_, now + patience_);
      lock.unlock();
      const ProbeAnswer answer = probe(port, answerBy);
      lock.lock();
      record(process, port, answer);
      // The listeners after the first-asked port wait for its answer: while
      // a server may be there, they are likely its forwards.
      const bool held = port == firstAsked_ && answer != ProbeAnswer::Other;
      if (!held && process.answers.server == 0 && process.next < process.ports.size()) ready_.push_back(p);
    }
  }

  // Read once every thread has ended.
  std::vector<ListenerAnswers> answers() const {
    std::vector<ListenerAnswers> out;
    for (const ProcessState& p : processes_) out.push_back(p.answers);
    return out;
  }

 private:
  static void record(ProcessState& process, int port, ProbeAnswer answer) {
    switch (answer) {
      case ProbeAnswer::Server: process.answers.server = port; break;
      case ProbeAnswer::Other: process.answers.others.push_back(port); break;
      case ProbeAnswer::Silent: process.answers.silent.push_back(port); break;
      case ProbeAnswer::LocalFailure: break;  // as if not asked
    }
  }

  const Clock::time_point deadline_;
  const std::chrono::milliseconds patience_;
  const int firstAsked_;
  std::mutex mu_;
  std::vector<ProcessState> processes_;
  std::deque<size_t> ready_;  // processes waiting for their next turn
};

}  // namespace

ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline) {
  base::Result<int> version = gadbplusm::ServerVersion("127.0.0.1", port, deadline);
  if (version.ok()) return ProbeAnswer::Server;
  if (base::isTimeoutError(version.err)) return ProbeAnswer::Silent;
  // A refusal, a reset, or a reply no server gives (the protocol's own
  // errors, "EOF" and "not an adb server: ...", carry no system code); any
  // other system error is this side's own.
  if (base::isRefusedOrResetError(version.err) || version.err.systemCode() == 0) return ProbeAnswer::Other;
  return ProbeAnswer::LocalFailure;
}

std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits) {
  Asking asking(listenersOf, limits);
  const size_t wanted = std::min(limits.maxAtOnce, asking.processesToAsk());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&asking, &probe] { asking.work(probe); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer ask, within the same bound
    }
  }
  // A thread still in a request (a silent listener's) ends by that
  // request's deadline, within the bound.
  for (std::thread& t : threads) t.join();
  return asking.answers();
}

}  // namespace guard
