/*
 * sealpipe: short sealed messages between the processes of one product over local named pipes.
 *
 * Every message carries the product's credential text sealed for the current user account.
 * A receiver opens it and compares it with its own; a message that fails the check reaches the
 * server callback as value -1 with an empty text (a message whose value is 120 keeps its value
 * and text). Texts at this interface are NUL-terminated strings in the process's ANSI code page
 * (UTF-8 on Linux).
 *
 * Pipe paths have the Win32 form "\\.\pipe\NAME" on every platform.
 */
#ifndef SEALPIPE_H_
#define SEALPIPE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(SEALPIPE_BUILDING)
#define SEALPIPE_API __declspec(dllexport)
#elif defined(SEALPIPE_STATIC)
#define SEALPIPE_API
#else
#define SEALPIPE_API __declspec(dllimport)
#endif
#else
#define SEALPIPE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <string>
extern "C" {
#else
#include <stdbool.h>
#endif

/*
 * Fills `count` bytes of `dest` with the low 8 bits of `c`, bounded by `dest_max`.
 * Returns 0 on success; 34 when dest_max is 0 or above 0x7FFFFFFF (nothing written); 22 when
 * dest is null; 162 when count exceeds dest_max (dest_max bytes were filled). Thread-safe.
 */
SEALPIPE_API int memset_s(void* dest, size_t dest_max, int c, size_t count);

/*
 * The host's message handler. Called on a library thread, possibly on several at once, with no
 * library lock held (it may itself call IPCClientSend). `text` is never null and is valid only
 * during the call. A message that failed the credential check arrives as (type, -1, "").
 */
typedef void (*MessageCallback)(uint8_t type, int32_t value, const char* text);

/*
 * Starts a pipe server on `pipe_name` ("\\.\pipe\NAME") on a listener thread of its own and
 * returns at once: true when the listener started. Each connection carries one message, which
 * is checked and passed to `callback`; a null callback reads, checks and drops messages. There
 * is no stop: the server runs until the process ends, so keep the library loaded. Calling it
 * again starts another listener, and every listener then serves the newest name and callback.
 * A null `pipe_name` returns false.
 */
SEALPIPE_API bool StartIpcServer(const char* pipe_name, MessageCallback callback);

/*
 * Sends one message (type, value, payload text) to `pipe_name` and waits for the reply, whose
 * text it returns as a new string owned by the caller: pass it to ReleaseIPC, never to free().
 * Returns null when the pipe cannot be opened or written, when the server closes without a
 * reply (sealpipe's own server never replies), when the reply fails the credential check
 * (value 120 excepted) or is malformed, or when its text is empty. While every instance of the
 * pipe is busy it waits, up to 10 seconds at a time. A null `pipe_name` or `payload` returns
 * null. Thread-safe, and callable from inside a MessageCallback.
 */
SEALPIPE_API char* IPCClientSend(const char* pipe_name, uint8_t type, uint32_t value,
                                 const char* payload);

/* Frees a string returned by IPCClientSend. Null is ignored. Thread-safe. */
SEALPIPE_API void ReleaseIPC(char* reply);

#ifdef __cplusplus
} /* extern "C" */

namespace IPC {

/*
 * Fire-and-forget context-menu commands: messages of type 6 whose value is the command number.
 * The object holds only the pipe path; every command opens its own connection, writes and
 * closes, and reads no reply. Failures show only as console lines. One object is for one thread
 * at a time; different objects may be used on different threads at once.
 */
#if defined(_MSC_VER)
/* The std::wstring member is private; callers share the library's C++ runtime by contract. */
#pragma warning(push)
#pragma warning(disable : 4251)
#endif
class SEALPIPE_API IPCContextMenusClient {
 public:
  /* Sends to the default pipe "\\.\pipe\SyncFilePipe". */
  IPCContextMenusClient();
  explicit IPCContextMenusClient(const std::wstring& pipe_path);
  IPCContextMenusClient(const IPCContextMenusClient& other);
  IPCContextMenusClient& operator=(const IPCContextMenusClient& other);
  ~IPCContextMenusClient();

  /* Sends one command with `text` as its payload; returns when it was written or has failed. */
  void ContextMenusCommand(unsigned int command, const std::wstring& text);

 private:
  std::wstring pipe_path_;
};
#if defined(_MSC_VER)
#pragma warning(pop)
#endif

}  // namespace IPC
#endif

#endif /* SEALPIPE_H_ */
