/*
 * sealpipe: short sealed messages between the processes of one product over local named pipes.
 *
 * Every message carries the product's credential text sealed for the current user account.
 * A receiver opens it and compares it with its own; a message that fails the check reaches the
 * server callback as value -1 with an empty text (a message whose value is 120 keeps its value
 * and text). Texts of the compatible functions below (StartIpcServer, IPCClientSend) are
 * NUL-terminated strings in the process's ANSI code page (UTF-8 on Linux); sealpipe's own
 * functions take UTF-8 on every platform.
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
#define SEALPIPE_BOOL bool
extern "C" {
#elif (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || defined(_MSC_VER)
#include <stdbool.h>
#define SEALPIPE_BOOL bool
#else
/* C89 has no bool: the same single byte, 0 or 1. */
#define SEALPIPE_BOOL unsigned char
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
 * Starts a pipe server on `pipe_name` ("\\.\pipe\NAME") and returns true once the name is
 * served, so that a message sent right after it is delivered; false, with a console line, when
 * the name cannot be served (invalid, served by another process, an untrusted directory, no
 * thread). Each connection carries one message, which is checked and passed to `callback`; a
 * null callback reads, checks and drops messages. There is no stop: the server runs until the
 * process ends, so keep the library loaded. Calling it again moves the server to the newest
 * name and callback (an instance already waiting on the old name still takes one client); a
 * call that fails leaves the running server as it was. A null `pipe_name` returns false.
 */
SEALPIPE_API SEALPIPE_BOOL StartIpcServer(const char* pipe_name, MessageCallback callback);

/*
 * Sends one message (type, value, payload text) to `pipe_name` and waits for the reply, whose
 * text it returns as a new string owned by the caller: pass it to ReleaseIPC, never to free().
 * Returns null when the pipe cannot be opened or written, when the server closes without a
 * reply (as a compatible server does) or has not answered within SEALPIPE_REPLY_TIMEOUT_MS (30 s
 * by default), when the reply fails the credential check (value 120 excepted), is malformed or
 * declares more than SEALPIPE_MAX_MESSAGE_BYTES, or when its text is empty, as the empty answer
 * of a sealpipe server whose handler did not reply is: null cannot tell that from a failure. While
 * every instance of the pipe is busy it waits, up to 10 seconds at a time. A null `pipe_name` or
 * `payload` returns null. Thread-safe, and callable from inside a MessageCallback.
 */
SEALPIPE_API char* IPCClientSend(const char* pipe_name, uint8_t type, uint32_t value,
                                 const char* payload);

/* Frees a string returned by IPCClientSend, sealpipe_send or sealpipe_request. Null is
 * ignored. Thread-safe. */
SEALPIPE_API void ReleaseIPC(char* reply);

/*
 * sealpipe's own interface. The functions above are kept exactly as peers and callers built
 * against them expect; these report what happened, can be stopped, take time-outs and a
 * context pointer, and print nothing on stdout.
 *
 * Every uint32_t result is a Win32 error number, 0 on success, the same numbers on every
 * platform: 2 no server serves the name, 5 refused (a pipe of another account, an untrusted
 * directory, a name already served by this or another process), 8 out of memory, 13 the reply
 * failed the credential check, 87 bad argument, 109/232/233 the connection broke, 123 invalid
 * pipe name, 1460 timed out. sealpipe_error_text() names each one, sealpipe_error_name() each
 * but 232 and 233.
 *
 * Texts and pipe names at this interface are UTF-8 on every platform (on Windows they convert
 * exactly to and from the UTF-16 of the wire); text that is not well-formed UTF-8 gives 87, a
 * pipe name that is not gives 123. The interface prints nothing on stdout: its console lines
 * reach the log hook (sealpipe_set_log) when one is set, and nowhere otherwise.
 */
#define SEALPIPE_VERSION_MAJOR 1
#define SEALPIPE_VERSION_MINOR 2
#define SEALPIPE_VERSION_PATCH 1

/* Results: the Win32 numbers, on every platform. */
#define SEALPIPE_OK 0
#define SEALPIPE_E_NOT_FOUND 2 /* no server serves the name */
#define SEALPIPE_E_REFUSED 5
#define SEALPIPE_E_NO_MEMORY 8
#define SEALPIPE_E_CHECK_FAILED 13 /* a reply failed the credential check */
#define SEALPIPE_E_INVALID_ARGUMENT 87
#define SEALPIPE_E_BROKEN_PIPE 109
#define SEALPIPE_E_BAD_NAME 123
#define SEALPIPE_E_TIMEOUT 1460

typedef struct sealpipe_server sealpipe_server;

/*
 * A server's message handler: `text` holds `text_size` bytes of UTF-8, embedded NULs kept,
 * followed by a NUL that `text_size` does not count; valid only during the call. A message
 * that failed the credential check arrives as (type, -1, "", 0), but for value 120, which keeps
 * its value and text. Called on library threads, possibly on several at once, with no library
 * lock held.
 */
typedef void (*sealpipe_message_fn)(void* context, uint8_t type, int32_t value, const char* text,
                                    size_t text_size);

/* Receives one console line of the library, without its line end. */
typedef void (*sealpipe_log_fn)(void* context, const char* line);

/*
 * Serves `pipe_name` ("\\.\pipe\NAME"): returns 0 only once the name is served, so a send right
 * after it is delivered, with the server in *server. Each server is independent: several names
 * may be served at once, each with its own handler and context. A null `on_message` reads,
 * checks and drops messages. Every request that arrived whole is answered once the handler has
 * returned, with an empty reply sealed under the build's credential (a request that failed the
 * check with one that carries no credential, so that its sender is not told it was delivered);
 * a request that did not arrive whole reaches no handler.
 */
SEALPIPE_API uint32_t sealpipe_server_start(const char* pipe_name, sealpipe_message_fn on_message,
                                            void* context, sealpipe_server** server);

/*
 * Stops the server and frees it, in this order: the name goes (Linux: the socket is unlinked and
 * the clients queued on it are reset, so their sends give 109 and new senders 2; Windows: the
 * name lasts until the last instance closes); then queued, idle and half-read connections end
 * (their senders get 109); then running handler calls are waited for and their answers written.
 * After it returns no handler call of this server runs and its context is no longer used. Null
 * is ignored. Safe from any thread, from the server's own handler calls (it cannot wait for the
 * calling one: it returns once the others have ended, and that call still runs to its end and
 * is answered), and at once with another stop of the same server: the last of the overlapping
 * stops frees it. A stop that starts after a stop of the same server returned uses freed memory.
 * In a forked child, a stop of the parent's server neither waits nor takes a lock.
 */
SEALPIPE_API void sealpipe_server_stop(sealpipe_server* server);

/*
 * Sends (type, value, payload_size bytes of UTF-8 payload) to `pipe_name`, sealed with the
 * build's credential, and waits for the server to answer or close, at most `timeout_ms` in all:
 * preparing and sealing, busy waits, the write and the wait for the answer (0: the compatible
 * waits: each busy wait up to 10 s, then SEALPIPE_REPLY_TIMEOUT_MS, 30 s by default, once
 * connected). 0 only when a sealpipe server answered, which it does once its handler has
 * returned, or, on Linux, when a compatible server closed cleanly after reading the whole
 * request (on Windows that close gives 109: nothing there tells whether the request was read).
 * 13 when the answer failed the credential check. 0 with *reply null means the answer was
 * empty; a reply's text comes back in *reply (up to its first NUL: sealpipe_request gives the
 * size), freed with ReleaseIPC or sealpipe_free. `reply` may be null when no reply is wanted.
 */
SEALPIPE_API uint32_t sealpipe_send(const char* pipe_name, uint8_t type, uint32_t value,
                                    const char* payload, size_t payload_size, uint32_t timeout_ms,
                                    char** reply);

/*
 * Sends a context-menu command (type 6, value `command`, text_size bytes of UTF-8 text): the
 * same as sealpipe_send with no reply wanted, with the same time-out and the same meaning of 0
 * (from a sealpipe server: its handler returned).
 */
SEALPIPE_API uint32_t sealpipe_send_command(const char* pipe_name, uint32_t command,
                                            const char* text, size_t text_size,
                                            uint32_t timeout_ms);

/* The name of an error number above, "SEALPIPE_E_TIMEOUT" say; "SEALPIPE_E_UNKNOWN" for any
 * other number. Static. */
SEALPIPE_API const char* sealpipe_error_name(uint32_t error);

/* One request as its handler sees it. */
typedef struct sealpipe_message {
  uint8_t type;
  int32_t value; /* -1 when the check failed */
  /* UTF-8, followed by a NUL that text_size does not count; embedded NULs kept. Valid during
   * the handler call only. */
  const char* text;
  size_t text_size;
  /* 1: the credential check passed; 0: it failed (the message was sealed under another
   * credential or account, was damaged, or was malformed), and then value is -1 and text "",
   * whatever was sent, value 120 included. */
  int checked;
  /* The sending process (Linux: SO_PEERCRED; Windows: GetNamedPipeClientProcessId); 0 if
   * unknown. */
  uint32_t sender_pid;
} sealpipe_message;

/* The request being handled; valid during the handler call only. */
typedef struct sealpipe_call sealpipe_call;

/*
 * A server's request handler: called on library threads, possibly on several at once, with no
 * library lock held. It may answer with sealpipe_reply; once it returns, the answer (its reply,
 * or an empty one) is sealed and written back before the connection ends.
 */
typedef void (*sealpipe_request_fn)(void* context, const sealpipe_message* message,
                                    sealpipe_call* call);

/* What a server or a send may set; a null pointer stands for all defaults. */
typedef struct sealpipe_options {
  uint32_t size; /* sizeof(sealpipe_options): later versions add fields at the end */
  /* UTF-8 credential text, which messages are sealed with and checked against; NULL: the
   * build's; empty or not UTF-8: 87. Copied by the call. Messages between different
   * credentials fail the check, as between products. */
  const char* credential;
  /* Sends: the whole exchange, preparation and busy waits included; 0: the defaults (each
   * busy wait up to 10 s, then SEALPIPE_REPLY_TIMEOUT_MS, 30 s by default, for the answer).
   * Servers ignore it. */
  uint32_t timeout_ms;
} sealpipe_options;

/*
 * Serves `pipe_name` like sealpipe_server_start, with a request handler that may reply, and
 * with the credential of `options` (may be NULL). A null `on_request` answers every request
 * with the empty reply. Stopped with sealpipe_server_stop.
 */
SEALPIPE_API uint32_t sealpipe_serve(const char* pipe_name, sealpipe_request_fn on_request,
                                     void* context, const sealpipe_options* options,
                                     sealpipe_server** server);

/*
 * Answers the request `call` with `text_size` bytes of UTF-8 at `text` (embedded NULs kept),
 * sealed with the server's credential and written once the handler returns. At most once per
 * call: a second reply gives 87 and the first stands. 87 too for a null call, a null text with
 * a size, text that is not UTF-8 or a reply larger than a message may be. A request that failed
 * the check is answered without a credential whatever the handler replied: its sender gets 13.
 */
SEALPIPE_API uint32_t sealpipe_reply(sealpipe_call* call, const char* text, size_t text_size);

/*
 * Sends (type, value, payload_size bytes of UTF-8 payload) to `pipe_name` and waits for the
 * answer, within the time-out of `options` (may be NULL), sealed with and checked against its
 * credential. 0 once the server answered: the reply's text is in *reply (NUL-terminated,
 * embedded NULs kept, freed with sealpipe_free) and its size in *reply_size; an empty reply, or
 * (Linux only, as for sealpipe_send) a compatible server that closed cleanly after reading the
 * whole request, gives *reply NULL and *reply_size 0. SEALPIPE_E_CHECK_FAILED when the reply did
 * not open under the credential or declared more than SEALPIPE_MAX_MESSAGE_BYTES (refused on its
 * header). `reply` and `reply_size` may be NULL when not wanted.
 */
SEALPIPE_API uint32_t sealpipe_request(const char* pipe_name, uint8_t type, uint32_t value,
                                       const char* payload, size_t payload_size,
                                       const sealpipe_options* options, char** reply,
                                       size_t* reply_size);

/* Frees a reply of sealpipe_request (or of sealpipe_send, IPCClientSend: one allocator for
 * all). Null is ignored. */
SEALPIPE_API void sealpipe_free(char* reply);

/*
 * What a server has done since it started. Each connection whose request did not arrive whole
 * counts in at most one of timed_out, shed and too_large (one that its sender abandoned, or that
 * was turned away on arrival during a flood, in none); each request handed to the handler in
 * exactly one of delivered and failed_checks, once the handler has returned.
 */
typedef struct sealpipe_server_stats {
  uint32_t size;          /* sizeof(sealpipe_server_stats), as for sealpipe_options */
  uint64_t delivered;     /* requests handed to the handler that passed the credential check */
  uint64_t failed_checks; /* requests handed to the handler with checked 0 */
  uint64_t timed_out;     /* connections whose request was not whole by the request deadline */
  uint64_t shed;          /* connections silent for a second or more, ended to make room */
  uint64_t refused_peers; /* clients of another user account refused at accept (Linux; Windows
                             refuses them before the server sees them: always 0) */
  uint64_t too_large;     /* requests that declared more than the message limit (not handled) */
  uint32_t handlers_now;  /* requests being checked and handled at this moment */
  uint32_t handlers_peak; /* the most requests ever checked and handled at once */
} sealpipe_server_stats;

/* Fills *stats (whose size field the caller has set) with the server's counters, each read on
 * its own. 87 for a null server or stats, or a size below this version's struct. Takes no lock
 * the server's connections take; callable from any thread, a handler included, until the
 * server's stop is called. */
SEALPIPE_API uint32_t sealpipe_server_get_stats(sealpipe_server* server,
                                                sealpipe_server_stats* stats);

/*
 * Routes every console line of the library, from both interfaces, to `log`, one call per line,
 * from whichever library thread printed it; null restores stdout for the compatible
 * interface's lines (the own interface's then go nowhere). Once it returns, the replaced hook is
 * never called again and its context is not used: it waits for the calls in flight (but a
 * hook's own call, when the hook replaces itself). So do not call it holding a lock the hook
 * takes.
 */
SEALPIPE_API void sealpipe_set_log(sealpipe_log_fn log, void* context);

/* A short English text for an error number above, "unknown error" otherwise. Static. */
SEALPIPE_API const char* sealpipe_error_text(uint32_t error);

/* The library's version, "MAJOR.MINOR.PATCH". Static. */
SEALPIPE_API const char* sealpipe_version(void);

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
