// Linux-only checks of the socket backend: what happens to socket files left behind or owned
// by someone else, names a socket path cannot hold, and record boundaries of the transport.
#if !defined(_WIN32)

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_test_helpers.h"
#include "platform/linux/user_directory.h"
#include "platform/platform.h"
#include "support/generous_wait.h"
#include "support/isolated_user_directories.h"
#include "support/poll_until.h"
#include "support/second_account.h"
#include "support/test_pipe_name.h"

namespace sealpipe::platform {
namespace {

constexpr char kPrefix[] = "\\\\.\\pipe\\";

// A pipe name together with the socket file the backend uses for it.
struct NamedSocket {
  std::u16string name;
  std::string path;
};

NamedSocket UniqueSocket(const std::string& tag) {
  const std::string name = test::UniquePipeName(tag);
  const std::string directory = linux_backend::PipeDirectory();
  EXPECT_FALSE(directory.empty());
  return {test::Ascii16(name), directory + "/" + name.substr(sizeof(kPrefix) - 1)};
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A socket bound to `path` by hand, as another program (or an earlier, killed server) would.
int BindRawSocket(const std::string& path, bool listening) {
  const int descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  if (descriptor < 0 ||
      bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (listening && listen(descriptor, 4) != 0)) {
    ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
  }
  return descriptor;
}

bool IsSocketFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Another process that holds something (an instance, a socket) while the test looks: runs
// `start` in a forked child, which reports the byte it returns and keeps running until
// Finish.
class HoldingProcess {
 public:
  template <typename Start>
  explicit HoldingProcess(Start start) {
    int ready[2];
    int finish[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(finish, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes: " << std::strerror(errno);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(finish[1]);
      const char status = start();
      char ignored;
      _exit(write(ready[1], &status, 1) == 1 && read(finish[0], &ignored, 1) >= 0 ? 0 : 1);
    }
    close(ready[1]);
    close(finish[0]);
    finish_ = finish[1];
    if (child_ < 0 || read(ready[0], &status_, 1) != 1) {
      ADD_FAILURE() << "the other process did not report";
    }
    close(ready[0]);
  }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  ~HoldingProcess() {
    if (finish_ >= 0) {
      Finish();
    }
  }

  char status() const { return status_; }

  // Lets the child end and returns whether it exited cleanly.
  bool Finish() {
    close(finish_);
    finish_ = -1;
    int exit_status = 0;
    return child_ > 0 && waitpid(child_, &exit_status, 0) == child_ && WIFEXITED(exit_status) &&
           WEXITSTATUS(exit_status) == 0;
  }

 private:
  pid_t child_ = -1;
  int finish_ = -1;
  char status_ = 0;
};

TEST(PosixNamedPipe, SocketFileOfADeadServerIsReplaced) {
  const NamedSocket pipe = UniqueSocket("dead");
  close(BindRawSocket(pipe.path, /*listening=*/true));
  ASSERT_TRUE(IsSocketFile(pipe.path));

  // Nobody listens there: to a client that is no pipe at all.
  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorFileNotFound);
  EXPECT_EQ(WaitForPipe(pipe.name, 10000), kErrorFileNotFound);

  ConnectedPipe pair;
  ASSERT_TRUE(ConnectPair(pipe.name, &pair));
  ASSERT_EQ(WriteAll(pair.client, TextBytes("new server")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(pair.server, 4096).bytes, TextBytes("new server"));
}

TEST(PosixNamedPipe, LiveSocketOfAnotherProcessIsNotTaken) {
  const NamedSocket pipe = UniqueSocket("live");
  // The other server: holds its instance until the test is done.
  HoldingProcess other([&pipe] {
    // Kept until the child ends, so that its listener stays live without a grace.
    static PipeHandle instance;
    return CreatePipeInstance(pipe.name, &instance) == kErrorSuccess ? 'y' : 'n';
  });
  ASSERT_EQ(other.status(), 'y');

  for (const bool first_instance : {false, true}) {
    PipeHandle instance;
    EXPECT_EQ(CreatePipeInstance(pipe.name, &instance, first_instance), kErrorAccessDenied);
    EXPECT_FALSE(instance.IsValid());
  }
  EXPECT_TRUE(IsSocketFile(pipe.path));
  // The other process still serves the name.
  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  EXPECT_TRUE(other.Finish());
}

// Polls for the end of the grace a listener gets after its last instance; the limit only
// guards against a hang.
bool WaitUntilRemoved(const std::string& path) {
  return test::PollUntil([&] { return !Exists(path); });
}

TEST(PosixNamedPipe, LastInstanceRemovesItsSocketFileAfterAGrace) {
  const NamedSocket pipe = UniqueSocket("unlink");
  PipeHandle first;
  PipeHandle second;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &first), kErrorSuccess);
  ASSERT_EQ(CreatePipeInstance(pipe.name, &second), kErrorSuccess);
  EXPECT_TRUE(IsSocketFile(pipe.path));
  first.Close();
  EXPECT_TRUE(IsSocketFile(pipe.path));
  second.Close();
  EXPECT_TRUE(WaitUntilRemoved(pipe.path));
  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorFileNotFound);
}

// The gap a server loop leaves between handing one instance to a worker and creating the next:
// a client arriving then is queued and served by the next instance, not refused or reset.
TEST(PosixNamedPipe, ClientArrivingBetweenTwoInstancesIsServedByTheNext) {
  const NamedSocket pipe = UniqueSocket("gap");
  PipeHandle first;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &first), kErrorSuccess);
  first.Close();

  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  ASSERT_EQ(WriteAll(client, TextBytes("in the gap")), kErrorSuccess);
  PipeHandle next;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &next), kErrorSuccess);
  ASSERT_EQ(ConnectPipeInstance(next), kErrorSuccess);
  EXPECT_EQ(ReadOnce(next, 4096).bytes, TextBytes("in the gap"));
}

TEST(PosixNamedPipe, ClientsQueuedOnAStoppedServerAreReleased) {
  const NamedSocket pipe = UniqueSocket("stopped");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  instance.Close();
  // Nobody accepts it any more: once the grace is over the client learns so instead of
  // waiting for ever, as a reset (it was never served), not as a server's ordinary close.
  EXPECT_EQ(ReadOnce(client, 4096).error, kErrorConnectionReset);
  EXPECT_TRUE(WaitUntilRemoved(pipe.path));
}

// A server that ends normally takes its socket file along; a forked child that exits leaves
// the sockets it inherited to the parent that bound them.
TEST(PosixNamedPipe, NormalExitRemovesOnlyTheExitingProcessSockets) {
  const NamedSocket parents = UniqueSocket("parent");
  const NamedSocket childs = UniqueSocket("child");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(parents.name, &instance), kErrorSuccess);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static PipeHandle own_instance;
    // exit(), not _exit(): the normal way out, with the handlers that run on it.
    std::exit(CreatePipeInstance(childs.name, &own_instance) == kErrorSuccess &&
                      IsSocketFile(childs.path)
                  ? 0
                  : 1);
  }
  int exit_status = 0;
  ASSERT_EQ(waitpid(child, &exit_status, 0), child);
  ASSERT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  EXPECT_FALSE(Exists(childs.path));
  EXPECT_TRUE(IsSocketFile(parents.path));
  PipeHandle client;
  EXPECT_EQ(OpenPipe(parents.name, &client), kErrorSuccess);
}

TEST(PosixNamedPipe, LastInstanceLeavesASocketThatReplacedItsOwnAlone) {
  const NamedSocket pipe = UniqueSocket("keep");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorSuccess);
  // Our file is removed and another server binds the name while our instance is still open.
  ASSERT_EQ(unlink(pipe.path.c_str()), 0);
  const int other_server = BindRawSocket(pipe.path, /*listening=*/true);
  instance.Close();

  EXPECT_TRUE(IsSocketFile(pipe.path));
  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  close(other_server);
  unlink(pipe.path.c_str());
}

TEST(PosixNamedPipe, RemovedSocketFileIsBoundAgainForNewInstances) {
  const NamedSocket pipe = UniqueSocket("rebind");
  PipeHandle orphaned;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &orphaned), kErrorSuccess);
  ASSERT_EQ(unlink(pipe.path.c_str()), 0);
  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorFileNotFound);

  // New instances notice within about a second; until then they still join the lost listener.
  PipeHandle fresh;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint32_t opened = kErrorFileNotFound;
  while (opened == kErrorFileNotFound && std::chrono::steady_clock::now() < give_up) {
    fresh.Close();
    ASSERT_EQ(CreatePipeInstance(pipe.name, &fresh), kErrorSuccess);
    opened = OpenPipe(pipe.name, &client);
    if (opened == kErrorFileNotFound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(opened, kErrorSuccess);
  ASSERT_EQ(ConnectPipeInstance(fresh), kErrorSuccess);
  ASSERT_EQ(WriteAll(client, TextBytes("reachable")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(fresh, 4096).bytes, TextBytes("reachable"));

  // The instance left on the unreachable socket must not take the new file with it.
  orphaned.Close();
  EXPECT_TRUE(IsSocketFile(pipe.path));
}

TEST(PosixNamedPipe, FileThatIsNotASocketIsNeverReplaced) {
  const NamedSocket pipe = UniqueSocket("plain");
  const int file = open(pipe.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "data", 4), 4);
  close(file);

  PipeHandle instance;
  EXPECT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorAccessDenied);
  struct stat status;
  ASSERT_EQ(lstat(pipe.path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 4);
  unlink(pipe.path.c_str());
}

TEST(PosixNamedPipe, NamesNoSocketPathCanHoldAreInvalid) {
  const struct {
    const char* what;
    std::u16string name;
  } cases[] = {
      {"longer than a socket path", test::Ascii16(kPrefix + std::string(200, 'n'))},
      {"unpaired high surrogate", test::UniquePipeName16("s") + u'\xD800'},
      {"unpaired low surrogate", test::UniquePipeName16("s") + u'\xDC00' + u'x'},
      {"reversed surrogate pair", test::UniquePipeName16("s") + u'\xDC00' + u'\xD800'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(IsValidPipePath(c.name));
    PipeHandle handle;
    EXPECT_EQ(CreatePipeInstance(c.name, &handle), kErrorInvalidName);
    EXPECT_EQ(OpenPipe(c.name, &handle), kErrorInvalidName);
    EXPECT_EQ(WaitForPipe(c.name, 10000), kErrorInvalidName);
    EXPECT_FALSE(handle.IsValid());
  }
}

// A thread that opens pipes in turn reaches each one's own server every time, and a name refused
// between two opens of a good one is refused, not taken for the good one.
TEST(PosixNamedPipe, OpensOfSeveralPipesInTurnEachReachTheirOwnServer) {
  const NamedSocket pipes[] = {UniqueSocket("turn-a"), UniqueSocket("turn-b")};
  PipeHandle servers[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CreatePipeInstance(pipes[i].name, &servers[i]), kErrorSuccess);
  }
  const std::u16string refused = pipes[0].name + u'\xD800';
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", pipe " + std::to_string(i));
      PipeHandle client;
      ASSERT_EQ(OpenPipe(pipes[i].name, &client), kErrorSuccess);
      // Bounded: a client that reached the other pipe would leave this instance waiting.
      ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(servers[i], 10000)));
      const std::vector<uint8_t> text = TextBytes("pipe " + std::to_string(i));
      ASSERT_EQ(WriteAll(client, text), kErrorSuccess);
      EXPECT_EQ(ReadOnce(servers[i], 4096).bytes, text);
      DisconnectPipeInstance(servers[i]);
      PipeHandle none;
      EXPECT_EQ(OpenPipe(refused, &none), kErrorInvalidName);
      EXPECT_FALSE(none.IsValid());
    }
  }
}

TEST(PosixNamedPipe, LongWritesArriveAsRecordsOfTheSocketLimit) {
  constexpr size_t kRecordLimit = 64 * 1024;
  ConnectedPipe pipe;
  ASSERT_TRUE(ConnectPair(test::UniquePipeName16("records"), &pipe));
  const std::vector<uint8_t> message = PseudoRandomBytes(3 * kRecordLimit + 1000, 3);
  std::thread writer([&] {
    uint32_t written = 0;
    EXPECT_EQ(
        WritePipe(pipe.client, message.data(), static_cast<uint32_t>(message.size()), &written),
        kErrorSuccess);
    EXPECT_EQ(written, message.size());
  });
  // Even a reader with room for all of it sees one record per read, none above the limit.
  std::vector<uint8_t> received;
  std::vector<size_t> reads;
  while (received.size() < message.size()) {
    const test::ReadResult part = ReadOnce(pipe.server, 1 << 20);
    ASSERT_EQ(part.error, kErrorSuccess);
    reads.push_back(part.bytes.size());
    received.insert(received.end(), part.bytes.begin(), part.bytes.end());
  }
  writer.join();
  EXPECT_EQ(received, message);
  EXPECT_EQ(reads, (std::vector<size_t>{kRecordLimit, kRecordLimit, kRecordLimit, 1000}));
}

// Another program on our socket: sends `records` one after the other, each as one record, in a
// thread of its own so that the socket buffer never has to hold them all at once.
std::thread SendRawRecords(int descriptor, std::vector<std::vector<uint8_t>> records) {
  return std::thread([descriptor, records = std::move(records)] {
    for (const std::vector<uint8_t>& record : records) {
      ssize_t sent;
      do {
        sent = send(descriptor, record.data(), record.size(), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent != static_cast<ssize_t>(record.size())) {
        ADD_FAILURE() << "cannot send a record of " << record.size()
                      << " bytes: " << std::strerror(errno);
        // The reader then sees the end of the connection instead of waiting for ever.
        shutdown(descriptor, SHUT_WR);
        return;
      }
    }
  });
}

// What a read keeps beyond the caller's buffer: the largest record our own writers send.
constexpr size_t kKeptBeyondTheBuffer = 64 * 1024;

// Records of another program may be larger than ours. One that still fits the reader's buffer
// and what a read keeps arrives whole; one larger than that fails its read instead of handing
// out pieces with a hole in them, and the record after it arrives intact.
TEST(PosixNamedPipe, ForeignClientRecordTooLargeToKeepFailsItsReadAlone) {
  constexpr uint32_t kReadSize = 4096;
  const NamedSocket pipe = UniqueSocket("bigin");
  PipeHandle server;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &server), kErrorSuccess);
  const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const sockaddr_un address = AddressOf(pipe.path);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(test::IsConnectResult(ConnectPipeInstance(server)));

  const std::vector<uint8_t> largest_kept = PseudoRandomBytes(kReadSize + kKeptBeyondTheBuffer, 1);
  const std::vector<uint8_t> too_large = PseudoRandomBytes(kReadSize + kKeptBeyondTheBuffer + 1, 2);
  const std::vector<uint8_t> after = TextBytes("after");
  std::thread writer = SendRawRecords(client, {largest_kept, too_large, after});

  std::vector<uint8_t> received;
  uint32_t error = kErrorMoreData;
  while (error == kErrorMoreData && received.size() <= largest_kept.size()) {
    const test::ReadResult part = ReadOnce(server, kReadSize);
    error = part.error;
    received.insert(received.end(), part.bytes.begin(), part.bytes.end());
  }
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(received, largest_kept);

  const test::ReadResult head = ReadOnce(server, kReadSize);
  EXPECT_EQ(head.error, 13u);  // ERROR_INVALID_DATA
  EXPECT_EQ(head.bytes, std::vector<uint8_t>(too_large.begin(), too_large.begin() + kReadSize));
  const test::ReadResult next = ReadOnce(server, kReadSize);
  EXPECT_EQ(next.error, kErrorSuccess);
  EXPECT_EQ(next.bytes, after);
  writer.join();
  close(client);
}

// The same on a client end, which reads in byte mode, against another program's server.
TEST(PosixNamedPipe, ForeignServerRecordTooLargeToKeepFailsItsReadAlone) {
  constexpr uint32_t kReadSize = 4096;
  const NamedSocket pipe = UniqueSocket("bigout");
  const int listener = BindRawSocket(pipe.path, /*listening=*/true);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  const std::vector<uint8_t> largest_kept = PseudoRandomBytes(kReadSize + kKeptBeyondTheBuffer, 3);
  const std::vector<uint8_t> too_large = PseudoRandomBytes(kReadSize + kKeptBeyondTheBuffer + 1, 4);
  const std::vector<uint8_t> after = TextBytes("after");
  std::thread writer = SendRawRecords(server, {largest_kept, too_large, after});

  // Byte mode: full buffers and no "more data"; the kept part is a whole number of buffers.
  std::vector<uint8_t> received;
  while (received.size() < largest_kept.size()) {
    const test::ReadResult part = ReadOnce(client, kReadSize);
    ASSERT_EQ(part.error, kErrorSuccess);
    ASSERT_EQ(part.bytes.size(), kReadSize);
    received.insert(received.end(), part.bytes.begin(), part.bytes.end());
  }
  EXPECT_EQ(received, largest_kept);

  const test::ReadResult head = ReadOnce(client, kReadSize);
  EXPECT_EQ(head.error, 13u);  // ERROR_INVALID_DATA
  EXPECT_EQ(head.bytes, std::vector<uint8_t>(too_large.begin(), too_large.begin() + kReadSize));
  const test::ReadResult next = ReadOnce(client, kReadSize);
  EXPECT_EQ(next.error, kErrorSuccess);
  EXPECT_EQ(next.bytes, after);
  writer.join();
  close(server);
  close(listener);
  unlink(pipe.path.c_str());
}

// A client end's read that stops with the first of the server's writes, whatever else has
// arrived behind it: each write comes back on its own (a large one in buffer-sized parts), a
// zero-length one adds nothing, and the end of the connection comes after them all.
TEST(PosixNamedPipe, OneWriteReadsHandOutTheServerWritesOneByOne) {
  constexpr uint32_t kReadSize = 4096;
  struct Case {
    const char* what;
    std::vector<size_t> writes;
    std::vector<size_t> reads;
  };
  const Case cases[] = {
      {"two small writes", {2, 40}, {2, 40}},
      {"a zero-length write first", {0, 5}, {5}},
      {"a write larger than the buffer, then a small one", {6000, 10}, {4096, 1904, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedPipe pipe;
    ASSERT_TRUE(ConnectPair(test::UniquePipeName16("onewrite"), &pipe));
    std::vector<uint8_t> written;
    for (size_t size : c.writes) {
      const std::vector<uint8_t> bytes = PseudoRandomBytes(size, static_cast<uint32_t>(size));
      uint32_t count = 0;
      ASSERT_EQ(WritePipe(pipe.server, bytes.data(), static_cast<uint32_t>(size), &count),
                kErrorSuccess);
      written.insert(written.end(), bytes.begin(), bytes.end());
    }
    // Everything is queued at the client before its first read.
    ASSERT_EQ(DisconnectPipeInstance(pipe.server), kErrorSuccess);
    std::vector<size_t> reads;
    std::vector<uint8_t> received;
    for (;;) {
      std::vector<uint8_t> buffer(kReadSize);
      uint32_t count = 0;
      const uint32_t error = ReadPipeOneWrite(pipe.client, buffer.data(), kReadSize, &count);
      if (error != kErrorSuccess) {
        EXPECT_EQ(error, kErrorBrokenPipe);
        break;
      }
      ASSERT_LE(count, kReadSize);
      reads.push_back(count);
      received.insert(received.end(), buffer.begin(), buffer.begin() + count);
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(received, written);
  }
}

// The client end's side of the false end: a server that writes its answer and leaves just as
// the client starts to read. A client that read without writing first receives at once, and
// only a second receive tells a real end from one that raced the answer; a client that wrote a
// request waits before it receives, and when that wait already saw the server leave, one
// receive decides. Both must hand out the answer first and the broken pipe after it. (The
// server answers the moment the client is about to read, so that some exchanges hit the
// window.)
TEST(PosixNamedPipe, AnswerOfAServerLeavingDuringTheReadIsNeverTakenForItsEnd) {
  constexpr uint32_t kReadSize = 4096;
  constexpr uint32_t kLongWaitMs = 10000;
  struct Case {
    const char* what;
    bool client_writes_first;
    // The race is rare where the client receives at once (about one exchange in 20000 here),
    // and common where it waits.
    int exchanges;
  };
  const Case cases[] = {
      {"read without a request: the first receive does not wait", false, 50000},
      {"read after a request: the first receive waits", true, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = test::UniquePipeName16("answering");
    PipeHandle server;
    ASSERT_EQ(CreatePipeInstance(name, &server), kErrorSuccess);
    // The number of the exchange whose read the client is about to start.
    std::atomic<int> reading{-1};
    std::atomic<bool> failed{false};
    std::thread answers([&] {
      for (int exchange = 0; exchange < c.exchanges && !failed; ++exchange) {
        const uint32_t connected = ConnectPipeInstance(server, kLongWaitMs);
        if (!test::IsConnectResult(connected)) {
          ADD_FAILURE() << "connect " << exchange << ": " << connected;
          failed = true;
          return;
        }
        if (c.client_writes_first && ReadOnce(server, kReadSize).bytes != TextBytes("request")) {
          ADD_FAILURE() << "request " << exchange;
          failed = true;
          return;
        }
        while (reading.load() != exchange && !failed) std::this_thread::yield();
        if (WriteAll(server, TextBytes("answer " + std::to_string(exchange))) != kErrorSuccess ||
            DisconnectPipeInstance(server) != kErrorSuccess) {
          ADD_FAILURE() << "answer " << exchange;
          failed = true;
          return;
        }
      }
    });
    int cut = 0;
    for (int exchange = 0; exchange < c.exchanges && cut < 5 && !failed; ++exchange) {
      PipeHandle client;
      const uint32_t opened = test::OpenWhenFree(name, &client, kLongWaitMs);
      if (opened != kErrorSuccess) {
        ADD_FAILURE() << "open " << exchange << ": " << opened;
        break;
      }
      if (c.client_writes_first && WriteAll(client, TextBytes("request")) != kErrorSuccess) {
        ADD_FAILURE() << "write " << exchange;
        break;
      }
      reading = exchange;
      const std::vector<uint8_t> expected = TextBytes("answer " + std::to_string(exchange));
      if (!test::ReadsThisThenTheEnd(client, expected, exchange, kReadSize)) ++cut;
    }
    failed = true;
    answers.join();
    EXPECT_EQ(cut, 0);
  }
}

// Sets the soft descriptor limit for one test and puts the old one back.
class SoftDescriptorLimit {
 public:
  SoftDescriptorLimit() { EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  bool Set(rlim_t soft) {
    rlimit limit = saved_;
    limit.rlim_cur = std::min(soft, saved_.rlim_max);
    return limit.rlim_cur == soft && setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  rlimit saved_{};
};

int HighestOpenDescriptor() {
  int highest = -1;
  for (int descriptor = 0; descriptor < 4096; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1) {
      highest = descriptor;
    }
  }
  return highest;
}

int OpenDescriptorCount() {
  int count = 0;
  for (int descriptor = 0; descriptor <= HighestOpenDescriptor(); ++descriptor) {
    count += fcntl(descriptor, F_GETFD) != -1 ? 1 : 0;
  }
  return count;
}

TEST(PosixNamedPipe, BudgetFollowsTheDescriptorLimit) {
  SoftDescriptorLimit limit;
  const rlim_t in_use = static_cast<rlim_t>(OpenDescriptorCount());
  // Limits that an account whose hard limit is 1024 can set too.
  ASSERT_TRUE(limit.Set(in_use + 256));
  const uint32_t small = ConnectionBudget();
  // Each connection of an instance takes two descriptors, and some are kept back.
  EXPECT_GT(small, 0u);
  EXPECT_LE(small, 128u);
  ASSERT_TRUE(limit.Set(in_use + 512));
  EXPECT_GT(ConnectionBudget(), small);
  ASSERT_TRUE(limit.Set(in_use + 4));
  EXPECT_EQ(ConnectionBudget(), 0u);
}

TEST(PosixNamedPipe, ConnectOutOfDescriptorsKeepsTheClientQueued) {
  const NamedSocket pipe = UniqueSocket("emfile");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorSuccess);
  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  ASSERT_EQ(WriteAll(client, TextBytes("queued")), kErrorSuccess);

  SoftDescriptorLimit limit;
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(HighestOpenDescriptor() + 16)));
  std::vector<int> fillers;
  for (int filler = dup(0); filler >= 0; filler = dup(0)) {
    fillers.push_back(filler);
  }
  ASSERT_EQ(errno, EMFILE);
  EXPECT_EQ(ConnectPipeInstance(instance, 1000), kErrorTooManyOpenFiles);
  EXPECT_EQ(ConnectPipeInstance(instance, 1000), kErrorTooManyOpenFiles);

  close(fillers.back());
  fillers.pop_back();
  EXPECT_EQ(ConnectPipeInstance(instance, 1000), kErrorSuccess);
  EXPECT_EQ(ReadOnce(instance, 4096).bytes, TextBytes("queued"));
  for (const int filler : fillers) {
    close(filler);
  }
}

// Opens `name` until it works or the generous limit passes; the last result.
uint32_t OpenWhenReachable(const std::u16string& name, PipeHandle* client) {
  const auto give_up = std::chrono::steady_clock::now() + test::kGenerousWait;
  uint32_t opened = OpenPipe(name, client);
  while (opened != kErrorSuccess && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    opened = OpenPipe(name, client);
  }
  return opened;
}

// An instance waiting for a client in another thread, with no end to its wait.
struct WaitingInstance {
  PipeHandle instance;
  std::future<uint32_t> connected;

  bool Start(const std::u16string& name) {
    if (CreatePipeInstance(name, &instance) != kErrorSuccess) {
      return false;
    }
    connected = std::async(std::launch::async, [this] { return ConnectPipeInstance(instance); });
    return true;
  }

  // The client that reaches the name must be the one this instance takes.
  void ExpectReachedBy(const std::u16string& name, const std::string& text) {
    PipeHandle client;
    ASSERT_EQ(OpenWhenReachable(name, &client), kErrorSuccess);
    ASSERT_EQ(connected.wait_for(test::kGenerousWait), std::future_status::ready);
    ASSERT_EQ(connected.get(), kErrorSuccess);
    ASSERT_EQ(WriteAll(client, TextBytes(text)), kErrorSuccess);
    EXPECT_EQ(ReadOnce(instance, 4096).bytes, TextBytes(text));
  }
};

TEST(PosixNamedPipe, IdleInstanceBindsAgainWhenItsSocketIsLost) {
  const struct {
    const char* what;
    void (*lose)(const std::string& path);
  } cases[] = {
      {"socket file removed", [](const std::string& path) { unlink(path.c_str()); }},
      {"replaced by a socket nobody listens on",
       [](const std::string& path) {
         unlink(path.c_str());
         close(BindRawSocket(path, /*listening=*/false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NamedSocket pipe = UniqueSocket("lost");
    WaitingInstance waiting;
    ASSERT_TRUE(waiting.Start(pipe.name));
    c.lose(pipe.path);
    waiting.ExpectReachedBy(pipe.name, "found again");
    EXPECT_TRUE(IsSocketFile(pipe.path));
  }
}

TEST(PosixNamedPipe, IdleInstanceNeverTakesOverALiveSocketThatReplacedItsOwn) {
  const NamedSocket pipe = UniqueSocket("usurped");
  WaitingInstance waiting;
  ASSERT_TRUE(waiting.Start(pipe.name));
  ASSERT_EQ(unlink(pipe.path.c_str()), 0);
  const int other_server = BindRawSocket(pipe.path, /*listening=*/true);
  struct stat other;
  ASSERT_EQ(lstat(pipe.path.c_str(), &other), 0);

  // Several of the waiting instance's checks pass while the other server listens.
  EXPECT_EQ(waiting.connected.wait_for(std::chrono::milliseconds(1500)),
            std::future_status::timeout);
  struct stat still;
  ASSERT_EQ(lstat(pipe.path.c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, other.st_ino);

  // Once nobody listens there any more, the name comes back to the waiting instance.
  close(other_server);
  waiting.ExpectReachedBy(pipe.name, "mine again");
}

TEST(PosixNamedPipe, IdleInstanceRecreatesARemovedPipeDirectory) {
  test::IsolatedUserDirectories directories;
  ASSERT_TRUE(directories.ok()) << directories.error();
  const std::string directory = linux_backend::PipeDirectory();
  if (directory != directories.runtime_directory() + "/sealpipe") {
    GTEST_SKIP() << "the pipe directory was fixed before this test: " << directory;
  }
  const NamedSocket pipe = UniqueSocket("no-directory");
  WaitingInstance waiting;
  ASSERT_TRUE(waiting.Start(pipe.name));
  ASSERT_EQ(unlink(pipe.path.c_str()), 0);
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  waiting.ExpectReachedBy(pipe.name, "new directory");
  struct stat status;
  ASSERT_EQ(lstat(directory.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(PosixNamedPipe, LongPipeDirectoryStillServesNames) {
  test::ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Deeper than a socket address can hold, as a pipe directory under a long home would be.
  std::string runtime = scratch.path();
  for (const char part : {'a', 'b', 'c'}) {
    runtime += "/" + std::string(60, part);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0) << runtime;
  }
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string directory = linux_backend::PipeDirectory();
  const bool fixed_before = directory != runtime + "/sealpipe";
  if (previous != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  if (fixed_before) {
    GTEST_SKIP() << "the pipe directory was fixed before this test: " << directory;
  }
  ASSERT_GT(directory.size(), sizeof(sockaddr_un::sun_path));

  const struct {
    const char* what;
    size_t own_name_size;
    uint32_t expected;
  } cases[] = {
      {"name as it is", 0, kErrorSuccess},
      {"name of 80 bytes", 80, kErrorSuccess},
      {"name no socket address can hold", 120, kErrorInvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string own_name = test::UniquePipeName("long").substr(sizeof(kPrefix) - 1);
    const std::u16string name = test::Ascii16(
        kPrefix + own_name +
        std::string(c.own_name_size > own_name.size() ? c.own_name_size - own_name.size() : 0,
                    'x'));
    PipeHandle instance;
    ASSERT_EQ(CreatePipeInstance(name, &instance), c.expected);
    PipeHandle client;
    ASSERT_EQ(OpenPipe(name, &client), c.expected);
    EXPECT_EQ(WaitForPipe(name, 1000), c.expected);
    if (c.expected != kErrorSuccess) {
      continue;
    }
    ASSERT_EQ(ConnectPipeInstance(instance, 10000), kErrorSuccess);
    ASSERT_EQ(WriteAll(client, TextBytes("deep")), kErrorSuccess);
    EXPECT_EQ(ReadOnce(instance, 4096).bytes, TextBytes("deep"));
    instance.Close();
    RemovePipeName(name);
    client.Close();
    EXPECT_EQ(OpenPipe(name, &client), kErrorFileNotFound);
  }
}

// For a forked child: becomes the second account for good. Only system calls, so that it is
// safe in the child of a process with threads.
bool BecomeAccount(const test::SecondAccount& account) {
  return setgroups(0, nullptr) == 0 && setresgid(account.gid, account.gid, account.gid) == 0 &&
         setresuid(account.uid, account.uid, account.uid) == 0;
}

class PeerAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a process of a second account needs root";
    }
    // The test opens up the directories above a socket; they must be its own.
    ASSERT_TRUE(directories_.ok()) << directories_.error();
    if (linux_backend::PipeDirectory() != directories_.runtime_directory() + "/sealpipe") {
      GTEST_SKIP() << "the pipe directory was fixed before this test";
    }
    account_ = test::EnsureSecondAccount();
    ASSERT_TRUE(account_.has_value()) << "no account " << test::kSecondAccountName;
  }

  test::IsolatedUserDirectories directories_;
  std::optional<test::SecondAccount> account_;
};

TEST_F(PeerAccountTest, ServerRefusesAClientOfAnotherAccountAndWaitsOn) {
  const NamedSocket pipe = UniqueSocket("peer-client");
  PipeHandle instance;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorSuccess);
  // Only the peer check stands between the second account and the socket: the directories
  // above it and the socket file itself are opened up for this test.
  const std::string directory = pipe.path.substr(0, pipe.path.rfind('/'));
  struct stat saved;
  ASSERT_EQ(stat(directory.c_str(), &saved), 0);
  std::vector<std::string> opened;
  for (std::string path = directory; path.size() > 1; path = path.substr(0, path.rfind('/'))) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0) {
      ASSERT_EQ(chmod(path.c_str(), (status.st_mode & 07777) | 0011), 0);
      opened.push_back(path);
    }
  }
  ASSERT_EQ(chmod(pipe.path.c_str(), 0777), 0);

  // The child's connection is queued when it exits 0: it then waits for the server's answer.
  int connected[2];
  ASSERT_EQ(pipe2(connected, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(connected[0]);
    if (!BecomeAccount(*account_)) {
      _exit(100);
    }
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(pipe.path);
    if (connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(101);
    }
    const char ready = 'c';
    if (send(raw, "foreign", 7, MSG_NOSIGNAL) < 0 || write(connected[1], &ready, 1) != 1) {
      _exit(102);
    }
    // The server closes the connection without reading.
    char answer[16];
    _exit(recv(raw, answer, sizeof(answer), 0) <= 0 ? 0 : 103);
  }
  close(connected[1]);
  char ready = 0;
  ASSERT_EQ(read(connected[0], &ready, 1), 1);
  close(connected[0]);

  const uint32_t connected_result = ConnectPipeInstance(instance, 500);
  if (connected_result != kErrorTimeout) {
    // Taken as a client: end it, so that the child stops waiting for its answer.
    DisconnectPipeInstance(instance);
  }
  EXPECT_EQ(connected_result, kErrorTimeout);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (const std::string& path : opened) {
    struct stat current;
    ASSERT_EQ(stat(path.c_str(), &current), 0);
    chmod(path.c_str(), (current.st_mode & 07777) & ~0011u);
  }
  // Our own account still gets in, and no record of the refused client is left behind.
  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  ASSERT_EQ(ConnectPipeInstance(instance, 10000), kErrorSuccess);
  ASSERT_EQ(WriteAll(client, TextBytes("own")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(instance, 4096).bytes, TextBytes("own"));
}

TEST_F(PeerAccountTest, ClientRefusesAServerOfAnotherAccount) {
  const NamedSocket pipe = UniqueSocket("peer-server");
  // Bound while still root, where only our account may create files; listening, and so the
  // credentials a client sees, as the second account.
  const test::SecondAccount account = *account_;
  HoldingProcess other([&pipe, account] {
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(pipe.path);
    const bool listening =
        bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        BecomeAccount(account) && listen(raw, 4) == 0;
    return listening ? 'y' : 'n';
  });
  ASSERT_EQ(other.status(), 'y');

  PipeHandle client;
  EXPECT_EQ(OpenPipe(pipe.name, &client), kErrorAccessDenied);
  EXPECT_FALSE(client.IsValid());
  EXPECT_TRUE(other.Finish());
  unlink(pipe.path.c_str());
}

TEST(PosixNamedPipe, ForkedChildKeepsNoListenerOfItsParent) {
  const NamedSocket pipe = UniqueSocket("fork");
  // The server, in a process of its own: it forks a child that only sleeps, then ends
  // without cleaning up, as a crash would, leaving its socket file behind.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(ready[0]);
    close(release[1]);
    PipeHandle instance;
    if (CreatePipeInstance(pipe.name, &instance) != kErrorSuccess) {
      _exit(100);
    }
    int forwarded[2];
    if (::pipe(forwarded) != 0) {
      _exit(102);
    }
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      // In the child of the server: a server it starts for the same name, while the parent
      // still serves it, must not join the parent's listener.
      PipeHandle own;
      const char report = CreatePipeInstance(pipe.name, &own) == kErrorAccessDenied ? 'y' : 'n';
      char ignored;
      _exit(write(forwarded[1], &report, 1) == 1 && read(release[0], &ignored, 1) >= 0 ? 0 : 1);
    }
    // The server outlives that attempt, and the test hears of it only after the child's fork
    // handling is over.
    char report = 'n';
    if (sleeper < 0 || read(forwarded[0], &report, 1) != 1) {
      _exit(101);
    }
    _exit(write(ready[1], &report, 1) == 1 ? 0 : 101);
  }
  close(ready[1]);
  close(release[0]);
  char report = 0;
  ASSERT_EQ(read(ready[0], &report, 1), 1);
  ASSERT_EQ(report, 'y');
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  ASSERT_TRUE(IsSocketFile(pipe.path));

  // A restarted server finds the left-behind socket dead and binds it, and what a client
  // sends reaches that server, not the sleeping child.
  ConnectedPipe restarted;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &restarted.server, true), kErrorSuccess);
  ASSERT_EQ(OpenPipe(pipe.name, &restarted.client), kErrorSuccess);
  ASSERT_EQ(ConnectPipeInstance(restarted.server, 10000), kErrorSuccess);
  ASSERT_EQ(WriteAll(restarted.client, TextBytes("command")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(restarted.server, 4096).bytes, TextBytes("command"));
  close(release[1]);
  close(ready[0]);
}

// Instances waiting on one listener wake one per client: when clients arrive together, every
// waiting instance still takes one of them, and none waits on with a client left in the queue.
TEST(PosixNamedPipe, ClientsArrivingTogetherAreTakenByAllTheWaitingInstances) {
  constexpr size_t kInstances = 4;
  const NamedSocket pipe = UniqueSocket("together");
  PipeHandle instances[kInstances];
  std::vector<std::future<uint32_t>> connected;
  for (PipeHandle& instance : instances) {
    ASSERT_EQ(CreatePipeInstance(pipe.name, &instance), kErrorSuccess);
    connected.push_back(std::async(std::launch::async, [&instance] {
      return ConnectPipeInstance(instance, static_cast<uint32_t>(test::kGenerousWait.count()));
    }));
  }
  // Let them all wait before the clients come.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PipeHandle clients[kInstances];
  for (PipeHandle& client : clients) {
    ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  }
  for (std::future<uint32_t>& result : connected) {
    EXPECT_EQ(result.get(), kErrorSuccess);
  }
}

// An instance waiting on its connection is no longer one that waits for clients: a new client
// goes to the instance that does, and the busy one's read takes only its own client's bytes.
TEST(PosixNamedPipe, ANewClientGoesToTheWaitingInstanceNotToOneReadingItsConnection) {
  const NamedSocket pipe = UniqueSocket("busy");
  ConnectedPipe busy;
  ASSERT_TRUE(ConnectPair(pipe.name, &busy));
  std::future<test::ReadResult> reading =
      std::async(std::launch::async, [&busy] { return ReadOnce(busy.server, 4096); });
  PipeHandle waiting;
  ASSERT_EQ(CreatePipeInstance(pipe.name, &waiting), kErrorSuccess);
  std::future<uint32_t> connected = std::async(std::launch::async, [&waiting] {
    return ConnectPipeInstance(waiting, static_cast<uint32_t>(test::kGenerousWait.count()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PipeHandle client;
  ASSERT_EQ(OpenPipe(pipe.name, &client), kErrorSuccess);
  ASSERT_EQ(connected.get(), kErrorSuccess);
  ASSERT_EQ(WriteAll(client, TextBytes("new")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(waiting, 4096).bytes, TextBytes("new"));
  ASSERT_EQ(WriteAll(busy.client, TextBytes("own")), kErrorSuccess);
  const test::ReadResult read = reading.get();
  EXPECT_EQ(read.error, kErrorSuccess);
  EXPECT_EQ(read.bytes, TextBytes("own"));
}

// A forked child holds a copy of every connection the parent had then. A disconnect must still
// end the connection for the client at once, not when that child exits.
TEST(PosixNamedPipe, DisconnectEndsAConnectionThatAForkedChildStillHolds) {
  const NamedSocket pipe = UniqueSocket("forked-copy");
  ConnectedPipe pair;
  ASSERT_TRUE(ConnectPair(pipe.name, &pair));
  ASSERT_EQ(WriteAll(pair.client, TextBytes("request")), kErrorSuccess);
  EXPECT_EQ(ReadOnce(pair.server, 4096).bytes, TextBytes("request"));
  HoldingProcess child([] { return 'h'; });
  ASSERT_EQ(child.status(), 'h');
  ASSERT_EQ(DisconnectPipeInstance(pair.server), kErrorSuccess);
  uint8_t buffer[64];
  uint32_t bytes_read = 0;
  EXPECT_TRUE(
      test::IsClientEndOfPipe(ReadPipe(pair.client, buffer, sizeof(buffer), &bytes_read,
                                       static_cast<uint32_t>(test::kGenerousWait.count()))));
  EXPECT_TRUE(child.Finish());
}

}  // namespace
}  // namespace sealpipe::platform

#endif  // !defined(_WIN32)
