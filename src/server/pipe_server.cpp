#include "server/pipe_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "codec/text_conversion.h"
#include "console/console.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "server/connection.h"
#include "server/pool.h"
#include "state/settings.h"

namespace sealpipe {

std::atomic<int> thread_start_failures{0};
thread_local const PipeServerCore* current_server = nullptr;
thread_local Worker* current_worker = nullptr;

std::string WaitLine(const std::u16string& name) {
  return "Pipe Server: Main thread awaiting client connection on " + WideToAnsi(name) + "\n";
}

void AnnounceWait(const std::u16string& name) {
  try {
    ConsolePrint("%s", WaitLine(name).c_str());
  } catch (...) {
    // Out of memory for the line: it is lost, as any line that cannot be formatted is.
  }
}

uint32_t PipeServerCore::StartThread(platform::PipeHandle instance,
                                     std::u16string instance_name) noexcept {
  JoinFinished();
  std::lock_guard<std::mutex> guard(lock_);
  return StartThreadLocked(std::move(instance), std::move(instance_name));
}

uint32_t PipeServerCore::StartThreadLocked(platform::PipeHandle instance,
                                           std::u16string instance_name) noexcept {
  int failures = thread_start_failures.load();
  while (failures > 0 && !thread_start_failures.compare_exchange_weak(failures, failures - 1)) {
  }
  if (failures > 0) return platform::kErrorNotEnoughMemory;
  try {
    workers_.emplace_back();
  } catch (...) {
    return platform::kErrorNotEnoughMemory;
  }
  Worker* worker = &workers_.back();
  try {
    // Under the lock, so that the thread finds its record complete when it first takes it.
    worker->thread = std::thread(&PipeServerCore::Run, shared_from_this(), worker,
                                 std::move(instance), std::move(instance_name));
  } catch (...) {
    // pthread_create and CreateThread fail for want of memory or of thread slots; both are
    // what Win32 calls ERROR_NOT_ENOUGH_MEMORY.
    workers_.pop_back();
    return platform::kErrorNotEnoughMemory;
  }
  ++live_;
  return platform::kErrorSuccess;
}

void PipeServerCore::JoinFinished() noexcept {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto worker = workers_.begin(); worker != workers_.end();) {
      const auto next = std::next(worker);
      if (worker->state == WorkerState::kFinished && worker->thread.joinable()) {
        finished.splice(finished.end(), workers_, worker);
      }
      worker = next;
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void PipeServerCore::Finish(Worker* self) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  self->state = WorkerState::kFinished;
  --live_;
  if (stopping_ && live_ == 0 && !name_removed_) {
    // The last thread of a server stopped from its own callback takes the name away.
    name_removed_ = true;
    platform::RemovePipeName(name_);
  }
  if (never_stopped_ && !stopping_) {
    // Nobody will ever stop this server to join its threads: one that ends leaves on its own,
    // taking its record with it. Nothing of `self` is touched after this.
    for (auto worker = workers_.begin(); worker != workers_.end(); ++worker) {
      if (&*worker != self) continue;
      if (worker->thread.joinable()) worker->thread.detach();
      workers_.erase(worker);
      break;
    }
  }
  changed_.notify_all();
}

void PipeServerCore::NeverStopped() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  never_stopped_ = true;
}

void PipeServerCore::Stop() noexcept {
  const bool from_own_callback = current_server == this;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!stopping_) {
      stopping_ = true;
      // Before any instance closes: the name then goes with the last of them, without the
      // grace a listener between two instances gets, and without a thread to wait it out.
      platform::RemovePipeName(name_);
      for (Worker& worker : workers_) {
        // A connection whose request arrived whole is handled and answered; every other one
        // ends now, so that its sender learns it was not served instead of waiting.
        if (worker.instance != nullptr && worker.state.load() != WorkerState::kHandling) {
          platform::CancelPipeIo(*worker.instance);
        }
      }
      changed_.notify_all();
      park_changed_.notify_all();
    }
    const size_t own = from_own_callback ? 1 : 0;
    changed_.wait(guard, [&] { return live_ <= own; });
    if (from_own_callback) {
      // This thread cannot join itself; it ends the server when its callback returns.
      for (Worker& worker : workers_) {
        if (&worker == current_worker && worker.thread.joinable()) worker.thread.detach();
      }
    }
  }
  JoinFinished();
  std::lock_guard<std::mutex> guard(lock_);
  if (live_ == 0 && !name_removed_) {
    name_removed_ = true;
    platform::RemovePipeName(name_);
  }
}

namespace {

// A server's first instance of `name`, made by the starting thread, so that the name is served
// once the start returns; said on the console the way the listener always said it.
uint32_t CreateFirstInstance(const std::u16string& name, bool exact_name,
                             platform::PipeHandle* instance) noexcept {
  AnnounceWait(name);
  const uint32_t error =
      exact_name ? platform::CreatePipeInstance(name, instance, true) : platform::kErrorInvalidName;
  if (error != platform::kErrorSuccess) {
    ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
  }
  return error;
}

}  // namespace

uint32_t PipeServerCore::Redirect(const std::u16string& name, bool exact_name) noexcept {
  platform::PipeHandle instance;
  if (const uint32_t error = CreateFirstInstance(name, exact_name, &instance)) return error;
  JoinFinished();
  std::lock_guard<std::mutex> guard(lock_);
  // The name changes together with the start of the thread that serves it, so that no thread
  // sees the new name before its first instance has a server, and nothing changes on failure.
  const uint32_t started = StartThreadLocked(std::move(instance), name);
  if (started != platform::kErrorSuccess) {
    ConsolePrint("CreateThread failed, GLE=%d.\n", static_cast<int>(started));
    return started;
  }
  try {
    name_ = name;
    ++name_generation_;
    waiting_current_ = 0;
  } catch (...) {
    // Out of memory for a copy of the name: the old name stays served beside the new one.
  }
  changed_.notify_all();
  return platform::kErrorSuccess;
}

uint32_t PipeServer::Start(const std::u16string& name, Delivery delivery,
                           std::unique_ptr<PipeServer>* server, bool exact_name) noexcept {
  if (server == nullptr) return platform::kErrorInvalidParameter;
  try {
    const QuietConsoleScope quiet(delivery.quiet);
    platform::PipeHandle instance;
    if (const uint32_t error = CreateFirstInstance(name, exact_name, &instance)) return error;
    const size_t limit =
        std::max<size_t>(1, std::min<size_t>(kMaxHandlers, platform::ConnectionBudget()));
    const bool writes_stdout = !delivery.quiet;
    auto core = std::make_shared<PipeServerCore>(name, std::move(delivery), limit);
    // A quiet server has nothing for stdout, so it needs no writer thread for it.
    if (writes_stdout) AcquireConsoleWriter();
    const uint32_t started = core->StartThread(std::move(instance), name);
    if (started != platform::kErrorSuccess) {
      ConsolePrint("CreateThread failed, GLE=%d.\n", static_cast<int>(started));
      if (writes_stdout) ReleaseConsoleWriter();
      return started;
    }
    server->reset(new PipeServer(std::move(core)));
    return platform::kErrorSuccess;
  } catch (...) {
    return platform::kErrorNotEnoughMemory;
  }
}

PipeServer::PipeServer(std::shared_ptr<PipeServerCore> core) noexcept
    : core_(std::move(core)), generation_(lifecycle::ForkGeneration()) {}

PipeServer::~PipeServer() { Stop(); }

void PipeServer::Stop() noexcept {
  if (generation_ != lifecycle::ForkGeneration()) {
    // A forked child's copy of its parent's server: nothing of it runs here, and its locks may
    // have been held by threads that were left behind. Its memory is let go, never touched.
    new (std::nothrow) std::shared_ptr<PipeServerCore>(std::move(core_));
    return;
  }
  std::shared_ptr<PipeServerCore> core;
  {
    std::lock_guard<std::mutex> guard(lock_);
    core = core_;
  }
  if (!core) return;
  // Every stop waits in the core, which lets several run at once; only the first to come back
  // lets go of the core and the console writer.
  core->Stop();
  bool release = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (core_ == core) {
      core_.reset();
      release = true;
    }
  }
  if (release && !core->delivery().quiet) ReleaseConsoleWriter();
}

ServerStats PipeServer::Stats() noexcept {
  std::shared_ptr<PipeServerCore> core;
  {
    std::lock_guard<std::mutex> guard(lock_);
    core = core_;
  }
  return core ? core->counters().Read() : ServerStats();
}

void ServerCounters::EnterHandler() noexcept {
  const uint32_t now = handlers_now.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t peak = handlers_peak.load(std::memory_order_relaxed);
  while (now > peak && !handlers_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void ServerCounters::LeaveHandler() noexcept {
  handlers_now.fetch_sub(1, std::memory_order_relaxed);
}

ServerStats ServerCounters::Read() const noexcept {
  ServerStats stats;
  stats.delivered = delivered.load(std::memory_order_relaxed);
  stats.failed_checks = failed_checks.load(std::memory_order_relaxed);
  stats.timed_out = timed_out.load(std::memory_order_relaxed);
  stats.shed = shed.load(std::memory_order_relaxed);
  stats.refused_peers = refused_peers.load(std::memory_order_relaxed);
  stats.too_large = too_large.load(std::memory_order_relaxed);
  stats.handlers_now = handlers_now.load(std::memory_order_relaxed);
  stats.handlers_peak = handlers_peak.load(std::memory_order_relaxed);
  return stats;
}

void PipeServer::NeverStopped() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (core_) core_->NeverStopped();
}

uint32_t PipeServer::Redirect(const std::u16string& name, bool exact_name) noexcept {
  std::shared_ptr<PipeServerCore> core;
  {
    std::lock_guard<std::mutex> guard(lock_);
    core = core_;
  }
  if (!core) return platform::kErrorInvalidHandle;
  return core->Redirect(name, exact_name);
}

void FailThreadStartsForTesting(int count) noexcept { thread_start_failures.store(count); }

}  // namespace sealpipe
