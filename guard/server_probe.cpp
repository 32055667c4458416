#include "guard/server_probe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/tcp.h"
#include "guard/gadbplusm/server_version.h"

namespace guard {

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  size_t process;
  int port;
  bool first = false;  // the port asked alone first
  bool taken = false;  // started, or dropped because its process has its server
};

struct ProcessState {
  ListenerAnswers answers;
  size_t unanswered = 0;
  bool held = false;  // its other listeners wait for the first-asked port
};

// What the asking threads and the caller share. Once the caller has its
// answers no thread starts another request; the caller then waits for the
// requests in flight, which end by their own deadlines, within the bound.
class Asking {
 public:
  Asking(const std::vector<std::vector<int>>& listenersOf, const ProbeLimits& limits,
         Clock::time_point start = Clock::now())
      : deadline_(start + limits.bound), releaseAt_(start + limits.headStart), patience_(limits.patience),
        processes_(listenersOf.size()) {
    size_t longest = 0;
    for (size_t p = 0; p < listenersOf.size(); ++p) {
      const std::vector<int>& ports = listenersOf[p];
      longest = std::max(longest, ports.size());
      processes_[p].unanswered = ports.size();
      if (limits.firstAsked != 0 && std::find(ports.begin(), ports.end(), limits.firstAsked) != ports.end()) {
        processes_[p].held = true;
        jobs_.push_back({p, limits.firstAsked, true});
      }
    }
    // In turns, so that a process with thousands of listeners does not keep
    // the others' from being asked.
    for (size_t i = 0; i < longest; ++i) {
      for (size_t p = 0; p < listenersOf.size(); ++p) {
        const std::vector<int>& ports = listenersOf[p];
        if (i < ports.size() && !(processes_[p].held && ports[i] == limits.firstAsked)) jobs_.push_back({p, ports[i]});
      }
    }
  }

  size_t jobCount() const { return jobs_.size(); }

  // One asking thread: takes the next listener that may be asked, asks it
  // without the lock, records the answer; ends when nothing is left to
  // start or the deadline has passed.
  void work(const ServerProbe& probe) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (answered_ || now >= deadline_) return;
      if (Job* job = nextJob(now)) {
        const Job asked = *job;
        const Clock::time_point answerBy = asked.first ? deadline_ : std::min(deadline_, now + patience_);
        lock.unlock();
        const ProbeAnswer answer = probe(asked.port, answerBy);
        lock.lock();
        record(asked, answer);
        changed_.notify_all();
        continue;
      }
      if (cursor_ == jobs_.size()) return;
      // Only held listeners are left: they may be asked at releaseAt_, or
      // once the first-asked port has answered.
      changed_.wait_until(lock, std::min(deadline_, releaseAt_));
    }
  }

  // Waits until every process has its server or has answered everything,
  // or the deadline has passed; what was answered by then. No request is
  // started after it.
  std::vector<ListenerAnswers> answers() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_until(lock, deadline_, [&] {
      return std::all_of(processes_.begin(), processes_.end(),
                         [](const ProcessState& p) { return p.answers.server != 0 || p.unanswered == 0; });
    });
    answered_ = true;
    changed_.notify_all();
    std::vector<ListenerAnswers> out;
    for (const ProcessState& p : processes_) out.push_back(p.answers);
    return out;
  }

 private:
  Job* nextJob(Clock::time_point now) {
    for (size_t i = cursor_; i < jobs_.size(); ++i) {
      Job& job = jobs_[i];
      if (job.taken) continue;
      const ProcessState& process = processes_[job.process];
      if (process.held && !job.first && now < releaseAt_) continue;
      job.taken = true;
      while (cursor_ < jobs_.size() && jobs_[cursor_].taken) ++cursor_;
      if (process.answers.server == 0) return &job;
    }
    return nullptr;
  }

  void record(const Job& job, ProbeAnswer answer) {
    ProcessState& process = processes_[job.process];
    --process.unanswered;
    if (job.first) process.held = false;
    if (answer == ProbeAnswer::Server && process.answers.server == 0) process.answers.server = job.port;
    if (answer == ProbeAnswer::Other) process.answers.others.push_back(job.port);
  }

  const Clock::time_point deadline_, releaseAt_;
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;  // in the order they are asked
  size_t cursor_ = 0;      // jobs before it are all taken
  std::vector<ProcessState> processes_;
  bool answered_ = false;  // the caller has its answers
};

}  // namespace

ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline) {
  base::Result<int> version = gadbplusm::ServerVersion("127.0.0.1", port, deadline);
  if (version.ok()) return ProbeAnswer::Server;
  return base::isTimeoutError(version.err) ? ProbeAnswer::Silent : ProbeAnswer::Other;
}

std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits) {
  Asking asking(listenersOf, limits);
  const size_t wanted = std::min(limits.maxAtOnce, asking.jobCount());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&asking, &probe] { asking.work(probe); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer ask, within the same bound
    }
  }
  if (threads.empty()) return std::vector<ListenerAnswers>(listenersOf.size());
  std::vector<ListenerAnswers> answers = asking.answers();
  // No thread outlives the asking: one still in a request (a silent
  // listener's) ends by that request's deadline, within the bound.
  for (std::thread& t : threads) t.join();
  return answers;
}

}  // namespace guard
