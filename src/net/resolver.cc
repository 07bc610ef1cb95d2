#include "net/resolver.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

namespace quorin::net::internal {
namespace {

// How long an idle thread waits for work before it ends.
constexpr auto kIdleTime = std::chrono::seconds(30);

}  // namespace

void Inbox::Put(std::string host, Lookup result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  items_.emplace_back(std::move(host), std::move(result));
  wake_();
}

std::vector<std::pair<std::string, Lookup>> Inbox::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(items_, {});
}

void Inbox::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  items_.clear();
}

bool Inbox::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

struct Resolver::State {
  struct Job {
    std::string host;
    std::shared_ptr<Inbox> inbox;
  };
  LookupFunc lookup;
  int max_threads = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  int threads = 0;
  int idle = 0;
  bool shutdown = false;
};

Resolver::Resolver(LookupFunc lookup, int max_threads)
    : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

Resolver::~Resolver() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->shutdown = true;
  state_->jobs.clear();
  state_->cv.notify_all();
}

Resolver& Resolver::Shared() {
  // Never destroyed: its threads may still be inside a lookup at exit.
  static Resolver* shared = new Resolver(
      [](const std::string& host) { return LookupHost(host, 0, false); },
      kMaxThreads);
  return *shared;
}

void Resolver::Submit(std::string host, std::shared_ptr<Inbox> inbox) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Lookups for finished runs would only take a thread's time.
  std::erase_if(state_->jobs,
                [](const State::Job& j) { return j.inbox->closed(); });
  state_->jobs.push_back({std::move(host), std::move(inbox)});
  if (state_->idle < static_cast<int>(state_->jobs.size()) &&
      state_->threads < state_->max_threads) {
    try {
      std::thread(work, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // No thread now: the lookup waits for a busy one, or for the next
      // Submit to try again; its probe's deadline still ends the wait.
    }
  }
  state_->cv.notify_one();
}

void Resolver::work(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    ++state->idle;
    bool got = state->cv.wait_for(lock, kIdleTime, [&] {
      return state->shutdown || !state->jobs.empty();
    });
    --state->idle;
    if (!got || state->jobs.empty()) break;
    State::Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    if (job.inbox->closed()) continue;
    lock.unlock();
    Lookup result = state->lookup(job.host);
    job.inbox->Put(std::move(job.host), std::move(result));
    lock.lock();
  }
  --state->threads;
}

}  // namespace quorin::net::internal
