// Whether the library's server keeps serving while another process holds connections to it
// that never send anything. The other process is this same binary, started again with
// kHoldIdleFlag: it raises its own descriptor limit, opens up to the given number of
// connections to the library's socket, reopens any the server closes, and holds them until its
// standard input ends. Meanwhile this process, its descriptor limit put back to the usual
// default, sends context-menu commands and counts the ones the callback receives.
#ifndef SEALPIPE_BENCH_IDLE_PRESSURE_H_
#define SEALPIPE_BENCH_IDLE_PRESSURE_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace sealpipe::bench {

constexpr char kHoldIdleFlag[] = "--hold-idle-connections";

// The holding process: argv is {program, kHoldIdleFlag, socket path, count}. Prints "held N"
// once it holds what it can, and "opened N" (every connection it made) when it ends.
int HoldIdleConnectionsMain(int argc, char** argv);

struct IdlePressureOptions {
  int idle_connections = 2000;
  int messages = 1000;
  int sender_threads = 8;
  // The server process's soft descriptor limit during the run: what Linux gives a process
  // that does not raise it (and what systemd gives services).
  uint64_t server_descriptor_limit = 1024;
  std::chrono::seconds give_up_after{60};
};

struct IdlePressureResult {
  uint64_t delivered = 0;
  int held = 0;
  uint64_t opened = 0;
  uint64_t descriptor_limit = 0;
  double seconds = 0.0;
  // Empty when the run took place; otherwise why it could not.
  std::string problem;
};

IdlePressureResult RunIdlePressure(const IdlePressureOptions& options);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_IDLE_PRESSURE_H_
