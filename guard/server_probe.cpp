#include "guard/server_probe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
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
  Clock::duration patience{};
  ListenerAnswers answers;
  std::atomic<bool> settled{false};  // its server has answered
  // When its next listener may be asked; nothing while it waits for the
  // first-asked port's answer.
  std::optional<Clock::time_point> turnAt;

  bool done() const { return answers.server != 0 || next == ports.size(); }
};

// What the asking threads share. A thread takes the process whose turn came
// first, asks its next listener without the lock, and records the answer.
// A process's next turn comes `patience` after its last request was made,
// or with an answer that is no server's, whichever is first; the request
// goes on waiting for its answer until its own deadline meanwhile.
class Asking {
 public:
  Asking(const std::vector<std::vector<int>>& listenersOf, const ProbeLimits& limits)
      : bound_(limits.bound), firstAsked_(limits.firstAsked), processes_(listenersOf.size()) {
    const Clock::time_point start = Clock::now();
    for (size_t p = 0; p < listenersOf.size(); ++p) {
      ProcessState& process = processes_[p];
      process.ports = listenersOf[p];
      std::stable_partition(process.ports.begin(), process.ports.end(), [&](int port) { return port == firstAsked_; });
      process.patience = limits.patience;
      if (!process.ports.empty())
        process.patience = std::min<Clock::duration>(
            limits.patience, limits.spread / static_cast<std::chrono::milliseconds::rep>(process.ports.size()));
      process.turnAt = start;
    }
  }

  // How many requests may be in flight at once at most.
  size_t mostInFlight() const {
    size_t most = 0;
    for (const ProcessState& p : processes_) {
      const size_t overlapping = p.patience.count() > 0 ? static_cast<size_t>(bound_ / p.patience) + 1 : p.ports.size();
      most += std::min(p.ports.size(), overlapping);
    }
    return most;
  }

  // One asking thread; ends once no process can have a turn any more
  // (requests in flight go on with their own threads).
  void work(const ServerProbe& probe) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      ProcessState* process = nullptr;
      std::optional<Clock::time_point> soonest;
      bool more = false;  // a process may still have a turn
      for (ProcessState& p : processes_) {
        if (p.done()) continue;
        more = true;
        if (!p.turnAt) continue;  // held by the first-asked port's request
        if (*p.turnAt > now) {
          soonest = soonest ? std::min(*soonest, *p.turnAt) : *p.turnAt;
        } else if (!process || *p.turnAt < *process->turnAt) {
          process = &p;
        }
      }
      if (!more) return;
      if (!process) {
        if (soonest) {
          turns_.wait_until(lock, *soonest);
        } else {
          turns_.wait(lock);
        }
        continue;
      }
      const int port = process->ports[process->next++];
      // The listeners after the first-asked port wait for its answer: while
      // a server may be there, they are likely its forwards.
      if (port == firstAsked_) {
        process->turnAt.reset();
      } else {
        process->turnAt = now + process->patience;
      }
      lock.unlock();
      const ProbeAnswer answer = probe(port, now + bound_, process->settled);
      lock.lock();
      record(*process, port, answer);
      if (answer != ProbeAnswer::Server) {
        const Clock::time_point answered = Clock::now();
        if (!process->turnAt || *process->turnAt > answered) process->turnAt = answered;
      }
      turns_.notify_all();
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
      case ProbeAnswer::Server:
        if (process.answers.server == 0) process.answers.server = port;
        process.settled = true;
        break;
      case ProbeAnswer::Other: process.answers.others.push_back(port); break;
      case ProbeAnswer::Silent: process.answers.silent.push_back(port); break;
      case ProbeAnswer::Refused: process.answers.refused.push_back(port); break;
      case ProbeAnswer::LocalFailure: break;  // as if not asked
    }
  }

  const std::chrono::milliseconds bound_;
  const int firstAsked_;
  std::mutex mu_;
  std::condition_variable turns_;  // a turn may have come
  std::vector<ProcessState> processes_;
};

}  // namespace

ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& settled) {
  base::Result<int> version = gadbplusm::ServerVersion("127.0.0.1", port, deadline, &settled);
  if (version.ok()) return ProbeAnswer::Server;
  if (base::isTimeoutError(version.err)) return ProbeAnswer::Silent;
  if (base::isRefusedOrResetError(version.err)) return ProbeAnswer::Refused;
  // A reply no server gives (the protocol's own errors, "EOF" and "not an
  // adb server: ...", carry no system code); any other system error is this
  // side's own.
  if (version.err.systemCode() == 0) return ProbeAnswer::Other;
  return ProbeAnswer::LocalFailure;
}

std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits) {
  Asking asking(listenersOf, limits);
  const size_t wanted = std::min(limits.maxAtOnce, asking.mostInFlight());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&asking, &probe] { asking.work(probe); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer ask, each as long
    }
  }
  // A thread still in a request (a silent listener's) ends by that
  // request's own deadline.
  for (std::thread& t : threads) t.join();
  return asking.answers();
}

}  // namespace guard
