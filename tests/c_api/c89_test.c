/*
 * The own interface of 1.2 used from C89: a server whose handler replies, a request that reads
 * the reply with its size, the counters and the error names. The handler shares nothing with
 * the sender; everything it saw comes back in its reply. Prints one line per failed check and
 * exits non-zero when any failed.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif

#include <stdio.h>
#include <string.h>

#include "sealpipe.h"

#if defined(_WIN32)
#include <windows.h>
static unsigned long ProcessId(void) { return (unsigned long)GetCurrentProcessId(); }
#else
#include <unistd.h>
static unsigned long ProcessId(void) { return (unsigned long)getpid(); }
#endif

static int failures = 0;

#define CHECK(condition)                                    \
  do {                                                      \
    if (!(condition)) {                                     \
      printf("FAILED line %d: %s\n", __LINE__, #condition); \
      ++failures;                                           \
    }                                                       \
  } while (0)

/* Replies with what it saw: "type value checked pid|" and the text, NULs included. */
static void Answer(void* context, const sealpipe_message* message, sealpipe_call* call) {
  char reply[128];
  int length;
  (void)context;
  length = sprintf(reply, "%u %ld %d %lu|", (unsigned)message->type, (long)message->value,
                   message->checked, (unsigned long)message->sender_pid);
  if (message->text_size < sizeof(reply) - (size_t)length) {
    memcpy(reply + length, message->text, message->text_size);
    length += (int)message->text_size;
  }
  sealpipe_reply(call, reply, (size_t)length);
}

int main(void) {
  char pipe[96];
  char expected[128];
  int expected_length;
  char* reply = NULL;
  size_t reply_size = 0;
  sealpipe_server* server = NULL;
  sealpipe_options options;
  sealpipe_server_stats stats;

  sprintf(pipe, "\\\\.\\pipe\\sealpipe-c89-%lu", ProcessId());
  memset(&options, 0, sizeof(options));
  options.size = sizeof(options);
  options.credential = "C89Product1.0.0.0";
  options.timeout_ms = 10000;
  CHECK(sealpipe_serve(pipe, Answer, NULL, &options, &server) == SEALPIPE_OK);

  CHECK(sealpipe_request(pipe, 9, 4, "a\0b", 3, &options, &reply, &reply_size) == SEALPIPE_OK);
  expected_length = sprintf(expected, "9 4 1 %lu|", ProcessId());
  memcpy(expected + expected_length, "a\0b", 3);
  expected_length += 3;
  CHECK(reply != NULL && reply_size == (size_t)expected_length &&
        memcmp(reply, expected, reply_size) == 0 && reply[reply_size] == '\0');
  sealpipe_free(reply);

  /* The build's credential is not this server's: the reply does not open. */
  reply = NULL;
  CHECK(sealpipe_request(pipe, 9, 4, "x", 1, NULL, &reply, &reply_size) == SEALPIPE_E_CHECK_FAILED);
  CHECK(reply == NULL && reply_size == 0);

  memset(&stats, 0, sizeof(stats));
  stats.size = sizeof(stats);
  CHECK(sealpipe_server_get_stats(server, &stats) == SEALPIPE_OK);
  CHECK(stats.delivered == 1 && stats.failed_checks == 1 && stats.handlers_now == 0);
  sealpipe_server_stop(server);

  CHECK(sealpipe_request(pipe, 1, 1, "", 0, &options, NULL, NULL) == SEALPIPE_E_NOT_FOUND);
  CHECK(strcmp(sealpipe_error_name(SEALPIPE_E_NOT_FOUND), "SEALPIPE_E_NOT_FOUND") == 0);
  CHECK(strcmp(sealpipe_error_name(4), "SEALPIPE_E_UNKNOWN") == 0);
  if (failures != 0) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("C89: all checks passed\n");
  return 0;
}
