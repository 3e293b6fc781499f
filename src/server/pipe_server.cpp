#include "server/pipe_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"
#include "server/connection.h"
#include "state/settings.h"

namespace sealpipe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a waiting thread waits before it asks whether it is needed. A thread is surplus
// when another one waits too; it then ends, so a burst leaves no crowd of idle threads.
constexpr uint32_t kIdleWaitMs = 2000;

// A connection that has sent nothing for this long is the first to go when the server runs
// out of handlers or descriptors. Clients write as soon as they are connected, so the grace
// only has to cover scheduling, not a slow peer.
constexpr milliseconds kIdleBeforeShedding{1000};

// How many threads wait on a shared queue at once (see ParkWhileAnotherWaits). One more than
// one keeps accepting while a parked thread wakes; each more costs a wasted wake-up a client.
constexpr size_t kQueueWaiters = 2;

constexpr milliseconds kFirstBackoff{1};
constexpr milliseconds kLongestBackoff{1000};

std::atomic<int> thread_start_failures{0};

enum class WorkerState { kStarting, kParked, kWaiting, kAwaitingRequest, kBusy, kFinished };

struct Worker {
  std::thread thread;
  // The instance the thread waits or reads on, for Stop and shedding to interrupt. Set and
  // cleared under the server lock, and the thread closes the instance only after clearing it.
  platform::PipeHandle* instance = nullptr;
  WorkerState state = WorkerState::kStarting;
  Clock::time_point accepted_at;
  // Its connection was cut to make room; its instance stays cancelled and is replaced.
  bool shed = false;
  // The name generation it waits on.
  uint64_t waiting_generation = 0;
};

void AnnounceWait(const std::u16string& name) {
  ConsolePrint("Pipe Server: Main thread awaiting client connection on %s\n",
               WideToAnsi(name).c_str());
}

}  // namespace

class PipeServerCore : public std::enable_shared_from_this<PipeServerCore> {
 public:
  PipeServerCore(std::u16string name, Delivery delivery, size_t handler_limit)
      : delivery_(delivery), name_(std::move(name)), handler_limit_(handler_limit) {}

  // Starts a pool thread. `instance` is the thread's first instance when the caller made it
  // (the server's first instance, or a redirected name's), else the thread makes its own.
  uint32_t StartThread(platform::PipeHandle instance, std::u16string instance_name) noexcept;
  void Stop() noexcept;
  void NeverStopped() noexcept;
  uint32_t Redirect(const std::u16string& name, bool exact_name) noexcept;

  // Hooks of the connection the calling pool thread serves.
  void LeaveIdle() noexcept;
  bool ShouldYield() noexcept;

  std::mutex lock_;

 private:
  uint32_t StartThreadLocked(platform::PipeHandle instance, std::u16string instance_name) noexcept;
  void Run(Worker* self, platform::PipeHandle instance, std::u16string instance_name) noexcept;
  bool EnsureInstance(Worker* self, platform::PipeHandle& instance, std::u16string& instance_name,
                      bool announced, milliseconds& backoff);
  bool ParkWhileAnotherWaits(Worker* self) noexcept;
  void Detach(Worker* self, platform::PipeHandle& instance);
  void EnsureSpareThread(Worker* self) noexcept;
  bool ShedOldestIdle(const Worker* self) noexcept;
  bool Backoff(milliseconds& backoff) noexcept;
  void JoinFinished() noexcept;
  void Finish(Worker* self) noexcept;

  const Delivery delivery_;
  std::condition_variable changed_;
  std::u16string name_;  // the newest name; threads move to it on their next wait
  std::list<Worker> workers_;
  const size_t handler_limit_;
  size_t live_ = 0;     // threads that have not finished
  size_t waiting_ = 0;  // threads waiting for a client
  // Of those, the ones waiting on the newest name: a thread still waiting on a name the server
  // moved away from does not count as the one that takes the next client.
  size_t waiting_current_ = 0;
  uint64_t name_generation_ = 0;
  size_t parked_ = 0;  // threads parked while another waits (see ParkWhileAnotherWaits)
  size_t calls_ = 0;   // parked threads called to wait, not yet woken
  std::condition_variable park_changed_;
  bool stopping_ = false;
  bool name_removed_ = false;
  bool never_stopped_ = false;
  Clock::time_point next_thread_start_{};
  milliseconds thread_start_backoff_{0};
};

namespace {
// The server whose pool thread this is, so that Stop called from a callback knows not to wait
// for its own thread.
thread_local const PipeServerCore* current_server = nullptr;
thread_local Worker* current_worker = nullptr;
}  // namespace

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

bool PipeServerCore::Backoff(milliseconds& backoff) noexcept {
  backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kLongestBackoff);
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, backoff, [this] { return stopping_; });
  return !stopping_;
}

void PipeServerCore::Detach(Worker* self, platform::PipeHandle& instance) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    self->instance = nullptr;
  }
  instance.Close();
}

// Makes sure the thread holds an instance of the newest name, announcing a move to another
// name unless the wait was `announced` already. False when the server stops.
bool PipeServerCore::EnsureInstance(Worker* self, platform::PipeHandle& instance,
                                    std::u16string& instance_name, bool announced,
                                    milliseconds& backoff) {
  for (;;) {
    std::u16string wanted;
    bool current = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return false;
      current = instance.IsValid() && instance_name == name_;
      if (current) {
        self->instance = &instance;
      } else {
        wanted = name_;
      }
    }
    if (current) return true;
    const bool moved = instance.IsValid();
    if (moved) Detach(self, instance);
    if (moved && !announced) AnnounceWait(wanted);
    announced = true;
    const uint32_t error = platform::CreatePipeInstance(wanted, &instance);
    if (error == platform::kErrorSuccess) {
      instance_name = std::move(wanted);
      backoff = milliseconds(0);
      continue;
    }
    ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
    if (!Backoff(backoff)) return false;
  }
}

// Called after a connection was accepted when no other thread waits for the next client.
void PipeServerCore::EnsureSpareThread(Worker* self) noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    // A parked thread is called while fewer than kQueueWaiters wait on a shared queue, so
    // that the next client never waits for a thread to wake; a new thread is started only
    // when nobody waits at all.
    if (parked_ > calls_ && waiting_current_ + calls_ < kQueueWaiters) {
      ++calls_;
      park_changed_.notify_one();
      return;
    }
    if (waiting_current_ > 0) return;
    if (live_ >= handler_limit_) {
      // Every handler is taken: free the one that has waited longest for a request that
      // never came, so that it can take the next client.
      ShedOldestIdle(self);
      return;
    }
    if (Clock::now() < next_thread_start_) return;
  }
  const uint32_t error = StartThread(platform::PipeHandle(), std::u16string());
  std::lock_guard<std::mutex> guard(lock_);
  if (error == platform::kErrorSuccess) {
    thread_start_backoff_ = milliseconds(0);
    return;
  }
  // The connection in hand is still served, on this thread; the next attempt waits a little.
  ConsolePrint("CreateThread failed, GLE=%d.\n", static_cast<int>(error));
  thread_start_backoff_ = thread_start_backoff_.count() == 0
                              ? kFirstBackoff
                              : std::min(thread_start_backoff_ * 2, kLongestBackoff);
  next_thread_start_ = Clock::now() + thread_start_backoff_;
}

// Called with the lock held.
bool PipeServerCore::ShedOldestIdle(const Worker* self) noexcept {
  const Clock::time_point idle_since = Clock::now() - kIdleBeforeShedding;
  Worker* oldest = nullptr;
  for (Worker& worker : workers_) {
    if (&worker == self || worker.instance == nullptr ||
        worker.state != WorkerState::kAwaitingRequest || worker.accepted_at > idle_since) {
      continue;
    }
    if (oldest == nullptr || worker.accepted_at < oldest->accepted_at) oldest = &worker;
  }
  if (oldest == nullptr) return false;
  // Its read fails with kErrorOperationAborted; the thread then ends the connection as a
  // failed read and takes a fresh instance.
  oldest->state = WorkerState::kBusy;
  oldest->shed = true;
  platform::CancelPipeIo(*oldest->instance);
  return true;
}

// Where instances share one queue (Linux: one listening socket), every thread waiting on it
// wakes for each client and all but one find nothing: with a handful waiting, that costs more
// than the message. So a thread back from a connection waits on the queue only when nobody
// else does; otherwise it parks here until the waiting thread takes a client and calls it,
// and ends when it stays unneeded. On Windows each instance has clients of its own, and every
// thread waits on its instance.
bool PipeServerCore::ParkWhileAnotherWaits(Worker* self) noexcept {
  if (!platform::PipeInstancesShareAQueue()) return true;
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_) return false;
  if (waiting_current_ < kQueueWaiters) return true;
  self->state = WorkerState::kParked;
  ++parked_;
  const bool called = park_changed_.wait_for(guard, milliseconds(kIdleWaitMs),
                                             [this] { return stopping_ || calls_ > 0; });
  --parked_;
  self->state = WorkerState::kBusy;
  if (stopping_) return false;
  if (called) {
    --calls_;
    return true;
  }
  // Not needed for a whole idle wait: end, unless too few wait any more.
  return waiting_current_ < kQueueWaiters;
}

void PipeServerCore::LeaveIdle() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (current_worker->state == WorkerState::kAwaitingRequest) {
    current_worker->state = WorkerState::kBusy;
  }
}

// Every handler is taken and nobody waits for the next client: the connection that has waited
// longest for a request that never came makes room, whichever thread notices.
bool PipeServerCore::ShouldYield() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_ || waiting_current_ > 0 || live_ < handler_limit_) return false;
  ShedOldestIdle(nullptr);
  // When this connection was the one, its instance is cancelled already; the thread replaces
  // it once the connection has ended.
  return current_worker->shed;
}

void PipeServerCore::Run(Worker* self, platform::PipeHandle instance,
                         std::u16string instance_name) noexcept {
  current_server = this;
  current_worker = self;
  ReadBuffer buffer = ReadBuffer::Allocate();
  milliseconds backoff{0};
  bool announce = false;
  for (;;) {
    // A thread back from a connection announces its next wait, as the listener always did: one
    // line a connection. A spare started while a connection is in hand waits silently.
    bool announced = false;
    if (announce) {
      std::u16string current;
      {
        std::lock_guard<std::mutex> guard(lock_);
        current = name_;
      }
      AnnounceWait(current);
      announce = false;
      announced = true;
    }
    if (!ParkWhileAnotherWaits(self)) break;
    if (!EnsureInstance(self, instance, instance_name, announced, backoff)) break;
    {
      std::lock_guard<std::mutex> guard(lock_);
      self->state = WorkerState::kWaiting;
      ++waiting_;
      self->waiting_generation = name_generation_;
      if (instance_name == name_) ++waiting_current_;
    }
    const uint32_t error = platform::ConnectPipeInstance(instance, kIdleWaitMs);
    bool surplus = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      --waiting_;
      if (self->waiting_generation == name_generation_ && instance_name == name_) {
        --waiting_current_;
      }
      surplus = waiting_ > 0 && live_ > 1;
      if (stopping_) break;
    }
    if (error == platform::kErrorTimeout) {
      if (surplus) break;
      continue;
    }
    if (error == platform::kErrorOperationAborted) {
      // Interrupted for another reason than a stop: start over on a fresh instance.
      Detach(self, instance);
      continue;
    }
    if (error != platform::kErrorSuccess && error != platform::kErrorPipeConnected &&
        error != platform::kErrorNoData) {
      // Out of descriptors or memory for the connection: the client stays queued. Make room
      // by shedding a connection that has sent nothing, and come back a little later.
      ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
      {
        std::lock_guard<std::mutex> guard(lock_);
        ShedOldestIdle(self);
      }
      if (!Backoff(backoff)) break;
      continue;
    }
    backoff = milliseconds(0);
    // A client may connect between creation and the wait (535), or even connect, write and
    // close in that window (232): what it wrote is still readable, so both count.
    ConsolePrint("Client connected, creating a processing thread.\n");
    const Clock::time_point accepted_at = Clock::now();
    {
      std::lock_guard<std::mutex> guard(lock_);
      self->state = WorkerState::kAwaitingRequest;
      self->accepted_at = accepted_at;
    }
    EnsureSpareThread(self);
    const ConnectionHooks hooks{
        [](void* server) { static_cast<PipeServerCore*>(server)->LeaveIdle(); },
        [](void* server) { return static_cast<PipeServerCore*>(server)->ShouldYield(); }, this};
    ServeConnection(instance, buffer, delivery_,
                    Deadline::At(accepted_at + milliseconds(kRequestTimeoutMs)), hooks);
    bool shed = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      self->state = WorkerState::kBusy;
      shed = self->shed;
      self->shed = false;
    }
    announce = true;
    // A cancelled instance stays cancelled: a shed thread takes a fresh one.
    if (shed) Detach(self, instance);
  }
  if (instance.IsValid()) Detach(self, instance);
  Finish(self);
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
        if (worker.instance != nullptr) platform::CancelPipeIo(*worker.instance);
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

uint32_t PipeServerCore::Redirect(const std::u16string& name, bool exact_name) noexcept {
  AnnounceWait(name);
  platform::PipeHandle instance;
  const uint32_t error = exact_name ? platform::CreatePipeInstance(name, &instance, true)
                                    : platform::kErrorInvalidName;
  if (error != platform::kErrorSuccess) {
    ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
    return error;
  }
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
    AnnounceWait(name);
    platform::PipeHandle instance;
    const uint32_t error = exact_name ? platform::CreatePipeInstance(name, &instance, true)
                                      : platform::kErrorInvalidName;
    if (error != platform::kErrorSuccess) {
      ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
      return error;
    }
    const size_t limit =
        std::max<size_t>(1, std::min<size_t>(kMaxHandlers, platform::ConnectionBudget()));
    auto core = std::make_shared<PipeServerCore>(name, delivery, limit);
    AcquireConsoleWriter();
    const uint32_t started = core->StartThread(std::move(instance), name);
    if (started != platform::kErrorSuccess) {
      ConsolePrint("CreateThread failed, GLE=%d.\n", static_cast<int>(started));
      ReleaseConsoleWriter();
      return started;
    }
    server->reset(new PipeServer(std::move(core)));
    return platform::kErrorSuccess;
  } catch (...) {
    return platform::kErrorNotEnoughMemory;
  }
}

PipeServer::PipeServer(std::shared_ptr<PipeServerCore> core) noexcept : core_(std::move(core)) {}

PipeServer::~PipeServer() { Stop(); }

void PipeServer::Stop() noexcept {
  if (!core_) return;
  core_->Stop();
  core_.reset();
  ReleaseConsoleWriter();
}

void PipeServer::NeverStopped() noexcept {
  if (core_) core_->NeverStopped();
}

uint32_t PipeServer::Redirect(const std::u16string& name, bool exact_name) noexcept {
  if (!core_) return platform::kErrorInvalidHandle;
  return core_->Redirect(name, exact_name);
}

void FailThreadStartsForTesting(int count) noexcept { thread_start_failures.store(count); }

}  // namespace sealpipe
