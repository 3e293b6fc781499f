// A server and a client of the library as processes of their own, for counting the system
// calls each makes per message (bench/syscalls.sh runs them under strace). Both are this same
// binary, started with one of the flags below; the script gives them a private runtime and
// data directory through XDG_RUNTIME_DIR and XDG_DATA_HOME, as a session would.
//
// The interface is "compat" (StartIpcServer and IPCClientSend: no answer) or "own"
// (sealpipe_server_start and sealpipe_send: every request answered after its handler), or one of
// the bench's limits, whose "pipe name" is the socket's path: "limit" (the epoll server and the
// raw client, as many bytes as the library's message), "sealed" (the same exchanging sealed
// messages, with the library's checks and an answer) and "protocol" (sealed, with the peer
// checks of both ends and no answer, as the compatible interface exchanges).
#ifndef SEALPIPE_BENCH_SYSCALL_DRIVER_H_
#define SEALPIPE_BENCH_SYSCALL_DRIVER_H_

namespace sealpipe::bench {

// Given after the count, the role writes "cpu_us_per_message X" to stderr as it leaves: the
// CPU of its whole process (every thread, user and system, its start included) per message.
// bench/pinned.sh reads it.
constexpr char kCpuFlag[] = "--cpu";

// argv: {program, kSyscallServeFlag, interface, pipe name, count[, kCpuFlag]}. Serves until
// `count` messages have passed the check, then leaves.
constexpr char kSyscallServeFlag[] = "--syscall-serve";
int SyscallServeMain(int argc, char** argv);

// argv: {program, kSyscallSendFlag, interface, pipe name, count[, kCpuFlag]}. Sends `count`
// messages with a 100-byte text, one after another; fails unless each went through.
constexpr char kSyscallSendFlag[] = "--syscall-send";
int SyscallSendMain(int argc, char** argv);

}  // namespace sealpipe::bench

#endif  // SEALPIPE_BENCH_SYSCALL_DRIVER_H_
