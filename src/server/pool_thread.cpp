// The life of one pool thread: wait for a client (or park while another waits), serve the
// connection, make room when handlers run short, and end when it is no longer needed.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "console/console.h"
#include "server/connection.h"
#include "server/pool.h"
#include "state/settings.h"

namespace sealpipe {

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

// Called with the lock held: counts the thread as waiting on `instance` when it is of the newest
// name, in the same step that found it current. False when the thread needs another instance.
bool PipeServerCore::EnterWaitLocked(Worker* self, platform::PipeHandle& instance,
                                     const std::u16string& instance_name) noexcept {
  if (!instance.IsValid() || instance_name != name_) return false;
  self->instance = &instance;
  self->state = WorkerState::kWaiting;
  self->idle_wait_ms = platform::PipeInstancesShareAQueue() && waiting_current_ >= 2
                           ? kExtraWaiterIdleMs
                           : kIdleWaitMs;
  ++waiting_;
  ++waiting_current_;
  self->waiting_generation = name_generation_;
  return true;
}

// Makes sure the thread holds an instance of the newest name, announcing a move to another
// name unless the wait was `announced` already. False when the server stops.
bool PipeServerCore::EnsureInstance(Worker* self, platform::PipeHandle& instance,
                                    std::u16string& instance_name, bool announced,
                                    milliseconds& backoff) {
  for (;;) {
    std::u16string wanted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return false;
      if (EnterWaitLocked(self, instance, instance_name)) return true;
      wanted = name_;
    }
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

// Called with the lock held once a connection is accepted: makes sure another thread will
// take the next client while this one serves, when nobody else waits for it. A parked thread
// is called first, a new one started only when none is parked. More waiters than that come
// from threads returning from their connections, up to kQueueWaiters: calling parked ones for
// them would cost a wake-up a client, which a single client pays in full.
SpareAction PipeServerCore::ChooseSpareLocked(Worker* self) noexcept {
  if (stopping_) return SpareAction::kNone;
  if (waiting_current_ > 0 || calls_ > 0) return SpareAction::kNone;
  if (parked_ > 0) {
    ++calls_;
    park_changed_.notify_one();
    return SpareAction::kNone;
  }
  if (live_ >= handler_limit_) {
    // Every handler is taken: free the one that has waited longest for a request that never
    // came, so that it can take the next client.
    AskOldestIdleToYield(self);
    return SpareAction::kNone;
  }
  if (Clock::now() < next_thread_start_) return SpareAction::kNone;
  return SpareAction::kStartThread;
}

void PipeServerCore::StartSpareThread() noexcept {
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

// Called with the lock held. The process that holds the most connections that have sent
// nothing for the idle grace, 0 when none does. One process of the account opening connections
// and never speaking is a flood, and it is its connections that make room first, so that the
// other processes of the account are served.
uint32_t PipeServerCore::ProcessHoldingMostIdle(Clock::time_point idle_since) const noexcept {
  uint32_t most = 0;
  size_t most_held = 0;
  for (const Worker& worker : workers_) {
    if (worker.client_pid == 0 || worker.state != WorkerState::kAwaitingRequest ||
        worker.accepted_at > idle_since) {
      continue;
    }
    size_t held = 0;
    for (const Worker& other : workers_) held += other.client_pid == worker.client_pid ? 1 : 0;
    if (held > most_held) {
      most = worker.client_pid;
      most_held = held;
    }
  }
  return most;
}

// Called with the lock held. Asks a connection that has waited long for a request that never
// came to make room: one of the process holding the most idle connections, its oldest. Only its
// own thread can tell that nothing has come: bytes may sit unread in the pipe, or in that
// thread's buffer, while a busy machine has not yet run it. So the connection is not cut from
// here; its thread ends it at its next idle check, and only after a last look has found
// nothing (ServeConnection).
void PipeServerCore::AskOldestIdleToYield(const Worker* self) noexcept {
  const Clock::time_point idle_since = Clock::now() - kIdleBeforeShedding;
  // 0 when no idle connection's process is known: then the oldest of them all.
  const uint32_t flooding = ProcessHoldingMostIdle(idle_since);
  Worker* oldest = nullptr;
  for (Worker& worker : workers_) {
    if (&worker == self || worker.state != WorkerState::kAwaitingRequest ||
        worker.accepted_at > idle_since || (flooding != 0 && worker.client_pid != flooding)) {
      continue;
    }
    if (oldest == nullptr || worker.accepted_at < oldest->accepted_at) oldest = &worker;
  }
  if (oldest == nullptr) return;
  // Its first bytes may arrive this very moment; then the request stands (LeaveIdle).
  WorkerState expected = WorkerState::kAwaitingRequest;
  oldest->state.compare_exchange_strong(expected, WorkerState::kYieldRequested);
}

// Called with the lock held by a thread that has just accepted a connection while every handler
// is taken. A new connection of the process that already holds the most idle ones is asked to
// make room at once: it is served if it speaks within a short grace (kTurnAwayGraceMs), and
// ended otherwise, instead of holding a handler for a whole idle check.
bool PipeServerCore::TurnAwayLocked(Worker* self) noexcept {
  if (live_ < handler_limit_ || self->client_pid == 0) return false;
  if (ProcessHoldingMostIdle(Clock::now() - kIdleBeforeShedding) != self->client_pid) return false;
  self->state = WorkerState::kYieldRequested;
  return true;
}

// Where instances share one queue (Linux: one listening socket), a thread back from a
// connection finds the next client queued under load and takes it without sleeping, unless
// one of a crowd of waiting threads was woken for it first. So a thread back from a connection
// waits on the queue only while fewer than kQueueWaiters others do; otherwise it parks here
// until a waiting thread takes a client and calls it, and ends when it stays unneeded. On
// Windows each instance has clients of its own, and every thread waits on its instance.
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
  // The client has spoken: whatever the pool asked of the connection while it was silent no
  // longer holds.
  current_worker->state.store(WorkerState::kBusy);
}

void PipeServerCore::EnterHandling() noexcept {
  // From here on a stop lets the connection finish: its sender is owed an answer.
  current_worker->state.store(WorkerState::kHandling);
}

// Asked by a connection that has sent nothing for another idle check. When every handler is
// taken and nobody waits for the next client, the connection that has waited longest for a
// request makes room, whichever thread notices; a connection asked to make room (here or when
// a handler or a descriptor was missing) does so now.
bool PipeServerCore::ShouldYield() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) return false;
  if (current_worker->state != WorkerState::kYieldRequested && waiting_current_ == 0 &&
      live_ >= handler_limit_) {
    AskOldestIdleToYield(nullptr);
  }
  WorkerState expected = WorkerState::kYieldRequested;
  return current_worker->state.compare_exchange_strong(expected, WorkerState::kBusy);
}

void PipeServerCore::Run(Worker* self, platform::PipeHandle instance,
                         std::u16string instance_name) noexcept {
  current_server = this;
  current_worker = self;
  const QuietConsoleScope quiet(delivery_.quiet);
  ReadBuffer buffer = ReadBuffer::Allocate();
  buffer.large_buffers = &large_buffers_;
  milliseconds backoff{0};
  // The newest name, read with the state of the connection just served: a thread back from a
  // connection announces its next wait on it, as the listener always did (one line a
  // connection). A spare started while a connection is in hand waits silently. The line is
  // made again only when the name changes.
  std::u16string announce_name;
  uint64_t announce_generation = UINT64_MAX;
  std::u16string line_name;
  std::string wait_line;
  bool announce = false;
  // Counted as waiting already, in the step that ended the last connection.
  bool waiting = false;
  for (;;) {
    if (!waiting) {
      if (!ParkWhileAnotherWaits(self)) break;
      if (!EnsureInstance(self, instance, instance_name, announce, backoff)) break;
    }
    waiting = false;
    announce = false;
    const uint32_t error = platform::ConnectPipeInstance(instance, self->idle_wait_ms);
    if (const uint32_t refused = platform::TakeRefusedPeers(instance)) {
      counters_.refused_peers.fetch_add(refused, std::memory_order_relaxed);
    }
    const bool connected = error == platform::kErrorSuccess ||
                           error == platform::kErrorPipeConnected ||
                           error == platform::kErrorNoData;
    const Clock::time_point accepted_at = connected ? Clock::now() : Clock::time_point();
    SpareAction spare = SpareAction::kNone;
    bool surplus = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      --waiting_;
      if (self->waiting_generation == name_generation_ && instance_name == name_) {
        --waiting_current_;
      }
      if (stopping_) break;
      surplus = waiting_ > 0 && live_ > 1;
      if (connected) {
        self->accepted_at = accepted_at;
        // Who holds what matters only once handlers run short; asking costs a wineserver
        // round trip on Windows, so a lightly loaded server does not ask.
        self->client_pid =
            live_ * 2 >= handler_limit_ ? platform::PipeClientProcessId(instance) : 0;
        self->state = WorkerState::kAwaitingRequest;
        if (!TurnAwayLocked(self)) spare = ChooseSpareLocked(self);
      } else if (error != platform::kErrorTimeout && error != platform::kErrorOperationAborted) {
        AskOldestIdleToYield(self);
      }
    }
    if (error == platform::kErrorTimeout) {
      // No client for a whole idle wait: the server keeps no large buffers while it idles, nor
      // once its pool shrinks.
      large_buffers_.Release();
      if (surplus) break;
      buffer.ReleaseScratch();
      continue;
    }
    if (error == platform::kErrorOperationAborted) {
      // Interrupted for another reason than a stop: start over on a fresh instance.
      Detach(self, instance);
      continue;
    }
    if (!connected) {
      // Out of descriptors or memory for the connection: the client stays queued. A connection
      // that had sent nothing was asked above to make room; come back a little later.
      ConsolePrint("CreateNamedPipe failed, GLE=%d.\n", static_cast<int>(error));
      if (!Backoff(backoff)) break;
      continue;
    }
    backoff = milliseconds(0);
    // A client may connect between creation and the wait (535), or even connect, write and
    // close in that window (232): what it wrote is still readable, so both count.
    ConsolePrint("Client connected, creating a processing thread.\n");
    if (spare == SpareAction::kStartThread) StartSpareThread();
    const ConnectionHooks hooks{
        [](void* server) { static_cast<PipeServerCore*>(server)->LeaveIdle(); },
        [](void* server) { return static_cast<PipeServerCore*>(server)->ShouldYield(); },
        [](void*) { return current_worker->state.load() == WorkerState::kYieldRequested; },
        [](void* server) { static_cast<PipeServerCore*>(server)->EnterHandling(); }, this};
    const bool served = ServeConnection(instance, buffer, delivery_,
                                        Deadline::At(accepted_at + milliseconds(kRequestTimeoutMs)),
                                        hooks, &counters_);
    // Without the server lock, which every pool thread would take here for every connection:
    // both fields are atomic, and the name is copied under the lock only when it changed.
    self->state = WorkerState::kBusy;
    self->client_pid = 0;
    if (name_generation_.load() != announce_generation) {
      std::lock_guard<std::mutex> guard(lock_);
      announce_name = name_;
      announce_generation = name_generation_.load();
    }
    // The handler's exit line and the next wait's go out together: every connection prints
    // them, and each print takes the stream's lock, which the pool's threads contend for.
    try {
      if (wait_line.empty() || line_name != announce_name) {
        wait_line = WaitLine(announce_name);
        line_name = announce_name;
      }
    } catch (...) {
      wait_line.clear();
    }
    if (served) {
      PrintHandlerExit(wait_line.c_str());
    } else {
      ConsolePrint("%s", wait_line.c_str());
    }
    announce = true;
    // Under load a thread back from its connection usually goes straight on to wait for the
    // next client: it does so in one step rather than taking the lock twice (in
    // ParkWhileAnotherWaits and EnsureInstance), since all the pool's threads contend for it.
    // Only after its lines: a host's log function may take its time, and a thread inside it
    // must not count as the one that takes the next client.
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) break;
      waiting = (!platform::PipeInstancesShareAQueue() || waiting_current_ < kQueueWaiters) &&
                EnterWaitLocked(self, instance, instance_name);
    }
  }
  if (instance.IsValid()) Detach(self, instance);
  // A pool that shrinks, or stops, keeps no large buffers either.
  large_buffers_.Release();
  Finish(self);
}

}  // namespace sealpipe
