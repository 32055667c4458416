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
  ListenerAnswers answers;
  // When its next listener may be asked; nothing while it waits for an
  // answer that decides (the first-asked port's, or any without
  // untilTheBound).
  std::optional<Clock::time_point> turnAt;
  int inFlight = 0;

  bool done() const { return answers.server != 0 || next == ports.size(); }
};

// What the asking threads share. A thread takes the process whose turn came
// first, asks its next listener without the lock, and records the answer.
// Without untilTheBound a process's next turn comes with the answer (after
// its patience at most), so it has one request in flight and the processes
// take turns; with it, the next turn comes after the patience or the
// process's share of the time left, while the request goes on waiting.
class Asking {
 public:
  Asking(const std::vector<std::vector<int>>& listenersOf, const ProbeLimits& limits)
      : deadline_(Clock::now() + limits.bound), patience_(limits.patience), firstAsked_(limits.firstAsked),
        untilTheBound_(limits.untilTheBound), processes_(listenersOf.size()) {
    const Clock::time_point start = Clock::now();
    for (size_t p = 0; p < listenersOf.size(); ++p) {
      std::vector<int>& ports = processes_[p].ports;
      ports = listenersOf[p];
      std::stable_partition(ports.begin(), ports.end(), [&](int port) { return port == firstAsked_; });
      processes_[p].turnAt = start;
    }
  }

  // How many requests may be in flight at once at most.
  size_t mostInFlight() const {
    size_t most = 0;
    for (const ProcessState& p : processes_) most += p.ports.empty() ? 0 : untilTheBound_ ? p.ports.size() : 1;
    return most;
  }

  // One asking thread; ends once no process can have a turn any more (those
  // in flight go on with their own threads) or the deadline has passed.
  void work(const ServerProbe& probe) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) return;
      ProcessState* process = nullptr;
      Clock::time_point soonest = deadline_;
      bool more = false;  // a process may still have a turn
      for (ProcessState& p : processes_) {
        if (p.done()) continue;
        if (!p.turnAt) {
          more = more || p.inFlight > 0;
          continue;
        }
        more = true;
        if (*p.turnAt > now) {
          soonest = std::min(soonest, *p.turnAt);
        } else if (!process || *p.turnAt < *process->turnAt) {
          process = &p;
        }
      }
      if (!more) return;
      if (!process) {
        turns_.wait_until(lock, soonest);
        continue;
      }
      const int port = process->ports[process->next++];
      const Clock::time_point answerBy = schedule(*process, port, now);
      ++process->inFlight;
      lock.unlock();
      const ProbeAnswer answer = probe(port, answerBy);
      lock.lock();
      --process->inFlight;
      record(*process, port, answer);
      // The listeners after the first-asked port wait for its answer: while
      // a server may be there, they are likely its forwards.
      const bool held = port == firstAsked_ && answer != ProbeAnswer::Other;
      const Clock::time_point answered = Clock::now();
      if (!held && (!process->turnAt || *process->turnAt > answered)) process->turnAt = answered;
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
  // The deadline of a request to `port` made `now`, and the process's next
  // turn.
  Clock::time_point schedule(ProcessState& process, int port, Clock::time_point now) {
    process.turnAt.reset();
    if (port == firstAsked_) return deadline_;
    if (!untilTheBound_) return std::min(deadline_, now + patience_);
    const size_t left = process.ports.size() - process.next + 1;  // this one included
    const Clock::duration share = (deadline_ - now) / static_cast<Clock::rep>(left);
    if (process.next < process.ports.size()) process.turnAt = now + std::min<Clock::duration>(patience_, share);
    return deadline_;
  }

  static void record(ProcessState& process, int port, ProbeAnswer answer) {
    switch (answer) {
      case ProbeAnswer::Server:
        if (process.answers.server == 0) process.answers.server = port;
        break;
      case ProbeAnswer::Other: process.answers.others.push_back(port); break;
      case ProbeAnswer::Silent: process.answers.silent.push_back(port); break;
      case ProbeAnswer::LocalFailure: break;  // as if not asked
    }
  }

  const Clock::time_point deadline_;
  const std::chrono::milliseconds patience_;
  const int firstAsked_;
  const bool untilTheBound_;
  std::mutex mu_;
  std::condition_variable turns_;  // a turn may have come
  std::vector<ProcessState> processes_;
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
  const size_t wanted = std::min(limits.maxAtOnce, asking.mostInFlight());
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
