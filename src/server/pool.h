// The server core's private parts: the pool of threads behind PipeServer, what each thread
// records about itself, and the limits they work to. pipe_server.cpp starts and stops pools;
// pool_thread.cpp is the life of one pool thread.
#ifndef SEALPIPE_SERVER_POOL_H_
#define SEALPIPE_SERVER_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "server/large_buffer_cache.h"
#include "server/pipe_server.h"

namespace sealpipe {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a waiting thread waits before it asks whether it is needed. A thread is surplus
// when another one waits too; it then ends, so a burst leaves no crowd of idle threads.
constexpr uint32_t kIdleWaitMs = 2000;
// The same for a thread that joined others already waiting on a shared queue: clients go to
// the others as often, so it gives way sooner when it keeps getting none (after a burst, say).
constexpr uint32_t kExtraWaiterIdleMs = 250;

// A connection that has sent nothing for this long is the first to go when the server runs
// out of handlers or descriptors. Clients write as soon as they are connected, so the grace
// only has to cover scheduling, not a slow peer.
constexpr milliseconds kIdleBeforeShedding{1000};

// How many threads wait on a shared queue at once (see ParkWhileAnotherWaits). A thread that
// is already waiting answers the next client at once, where a parked one must be woken first;
// but under load a thread back from its connection finds the next client queued and takes it
// without sleeping, unless one of a crowd of waiters was woken for it first. Measured with
// `make bench` when every waiter woke for each client (16 clients, same run, 1 to 8 waiters):
// 1 gave 0.23 of the epoll limit, 2 gave 0.29, 4 to 8 gave 0.37 to 0.41, and 6 also kept the
// one-client ratio and the cost per byte of large messages best. Since a Linux client wakes one
// waiter, 16 clients cost the server 0.35 wake-ups a message with 6, 0.5 with 2 and 1.0 with no
// limit.
constexpr size_t kQueueWaiters = 6;

constexpr milliseconds kFirstBackoff{1};
constexpr milliseconds kLongestBackoff{1000};

// Test hook: how many more thread starts fail (FailThreadStartsForTesting).
extern std::atomic<int> thread_start_failures;

// What a thread that accepted a connection does about the next client.
enum class SpareAction { kNone, kStartThread };

// kYieldRequested: the thread's connection has sent nothing since it was accepted, and the
// pool has asked it to make room (see AskOldestIdleToYield). kHandling: its request arrived
// whole and is being handled and answered; a stop waits for it instead of cutting it.
enum class WorkerState {
  kStarting,
  kParked,
  kWaiting,
  kAwaitingRequest,
  kYieldRequested,
  kBusy,
  kHandling,
  kFinished
};

struct Worker {
  std::thread thread;
  // The instance the thread waits or reads on, for Stop to interrupt. Set and cleared under
  // the server lock, and the thread closes the instance only after clearing it.
  platform::PipeHandle* instance = nullptr;
  // Written under the server lock, except the steps to kBusy when a connection's first bytes
  // arrive and when it has ended, which the thread takes without it.
  std::atomic<WorkerState> state{WorkerState::kStarting};
  Clock::time_point accepted_at;
  // The process on the other end of its connection (0 when unknown or none). Written under the
  // server lock, except its reset when the connection has ended.
  std::atomic<uint32_t> client_pid{0};
  // The name generation it waits on.
  uint64_t waiting_generation = 0;
  // How long its current wait for a client lasts before it asks whether it is needed.
  uint32_t idle_wait_ms = 0;
};

// The line that says the wait on `name`, as the listener always printed it.
std::string WaitLine(const std::u16string& name);
// Prints that line.
void AnnounceWait(const std::u16string& name);

class PipeServerCore : public std::enable_shared_from_this<PipeServerCore> {
 public:
  PipeServerCore(std::u16string name, Delivery delivery, size_t handler_limit)
      : delivery_(std::move(delivery)), name_(std::move(name)), handler_limit_(handler_limit) {}

  // Starts a pool thread. `instance` is the thread's first instance when the caller made it
  // (the server's first instance, or a redirected name's), else the thread makes its own.
  uint32_t StartThread(platform::PipeHandle instance, std::u16string instance_name) noexcept;
  void Stop() noexcept;
  void NeverStopped() noexcept;
  uint32_t Redirect(const std::u16string& name, bool exact_name) noexcept;

  const Delivery& delivery() const noexcept { return delivery_; }
  ServerCounters& counters() noexcept { return counters_; }

  // Hooks of the connection the calling pool thread serves.
  void LeaveIdle() noexcept;
  bool ShouldYield() noexcept;
  void EnterHandling() noexcept;

  std::mutex lock_;

 private:
  uint32_t StartThreadLocked(platform::PipeHandle instance, std::u16string instance_name) noexcept;
  void Run(Worker* self, platform::PipeHandle instance, std::u16string instance_name) noexcept;
  bool EnsureInstance(Worker* self, platform::PipeHandle& instance, std::u16string& instance_name,
                      bool announced, milliseconds& backoff);
  bool EnterWaitLocked(Worker* self, platform::PipeHandle& instance,
                       const std::u16string& instance_name) noexcept;
  bool ParkWhileAnotherWaits(Worker* self) noexcept;
  void Detach(Worker* self, platform::PipeHandle& instance);
  SpareAction ChooseSpareLocked(Worker* self) noexcept;
  void StartSpareThread() noexcept;
  void AskOldestIdleToYield(const Worker* self) noexcept;
  uint32_t ProcessHoldingMostIdle(Clock::time_point idle_since) const noexcept;
  bool TurnAwayLocked(Worker* self) noexcept;
  bool Backoff(milliseconds& backoff) noexcept;
  void JoinFinished() noexcept;
  void Finish(Worker* self) noexcept;

  const Delivery delivery_;
  ServerCounters counters_;
  LargeBufferCache large_buffers_;
  std::condition_variable changed_;
  std::u16string name_;  // the newest name; threads move to it on their next wait
  std::list<Worker> workers_;
  const size_t handler_limit_;
  size_t live_ = 0;     // threads that have not finished
  size_t waiting_ = 0;  // threads waiting for a client
  // Of those, the ones waiting on the newest name: a thread still waiting on a name the server
  // moved away from does not count as the one that takes the next client.
  size_t waiting_current_ = 0;
  // Moved on under lock_ with name_; read without it by a thread back from a connection, which
  // copies the name (under the lock) only when this moved on.
  std::atomic<uint64_t> name_generation_{0};
  size_t parked_ = 0;  // threads parked while another waits (see ParkWhileAnotherWaits)
  size_t calls_ = 0;   // parked threads called to wait, not yet woken
  std::condition_variable park_changed_;
  bool stopping_ = false;
  bool name_removed_ = false;
  bool never_stopped_ = false;
  Clock::time_point next_thread_start_{};
  milliseconds thread_start_backoff_{0};
};

// The server whose pool thread this is, and the thread's record: Stop called from a handler
// knows not to wait for its own thread, and the hooks of a connection find their thread.
extern thread_local const PipeServerCore* current_server;
extern thread_local Worker* current_worker;

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_POOL_H_
