/*
 * The public header compiled as C, and the shared library used from C, as a C host would.
 * Prints one line per failed check and exits non-zero when any failed.
 */
#if !defined(_WIN32)
/* Strict C11 hides POSIX; nanosleep and getpid are POSIX. */
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sealpipe.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
static void SleepBriefly(void) { Sleep(10); }
static long ProcessId(void) { return (long)_getpid(); }
#else
#include <time.h>
#include <unistd.h>
static void SleepBriefly(void) {
  const struct timespec brief = {0, 10 * 1000 * 1000};
  nanosleep(&brief, NULL);
}
static long ProcessId(void) { return (long)getpid(); }
#endif

/* Retries while the server's first pipe instance does not exist yet: 3000 x 10 ms is only a
 * guard against a hang, never reached by a working build. */
#define MAX_ATTEMPTS 3000

static int failures = 0;

#define CHECK(condition)                                    \
  do {                                                      \
    if (!(condition)) {                                     \
      printf("FAILED line %d: %s\n", __LINE__, #condition); \
      ++failures;                                           \
    }                                                       \
  } while (0)

/* What the callback saw last; written on a server thread, published through `deliveries`. */
static uint8_t seen_type;
static int32_t seen_value;
static char seen_text[64];
static atomic_int deliveries;

static void OnMessage(uint8_t type, int32_t value, const char* text) {
  seen_type = type;
  seen_value = value;
  snprintf(seen_text, sizeof(seen_text), "%s", text != NULL ? text : "(null)");
  atomic_fetch_add_explicit(&deliveries, 1, memory_order_release);
}

/* Sends until the callback has seen one more message; true when it did. */
static bool SendUntilDelivered(const char* pipe, uint8_t type, uint32_t value, const char* text) {
  const int before = atomic_load_explicit(&deliveries, memory_order_acquire);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    char* reply = IPCClientSend(pipe, type, value, text);
    CHECK(reply == NULL);
    ReleaseIPC(reply);
    /* IPCClientSend returns after the server closed the pipe, which it does after the callback. */
    if (atomic_load_explicit(&deliveries, memory_order_acquire) > before) return true;
    SleepBriefly();
  }
  return false;
}

static void CheckMemsetS(void) {
  unsigned char buffer[8];
  memset(buffer, 0, sizeof(buffer));
  CHECK(memset_s(buffer, sizeof(buffer), 0x1AB, 4) == 0);
  CHECK(buffer[0] == 0xAB && buffer[3] == 0xAB && buffer[4] == 0);
  CHECK(memset_s(buffer, 0, 1, 0) == 0);
  CHECK(memset_s(NULL, 0, 1, 1) == 34);
  CHECK(memset_s(buffer, (size_t)0x80000000u, 1, 1) == 34);
  CHECK(memset_s(NULL, 10, 1, 1) == 22);
  memset(buffer, 0, sizeof(buffer));
  CHECK(memset_s(buffer, 6, 0x5A, 9) == 162);
  CHECK(buffer[5] == 0x5A && buffer[6] == 0);
}

static void CheckRefusedArguments(void) {
  CHECK(IPCClientSend(NULL, 7, 1, "x") == NULL);
  CHECK(IPCClientSend("\\\\.\\pipe\\sealpipe-c-api-none", 7, 1, NULL) == NULL);
  CHECK(!StartIpcServer(NULL, OnMessage));
  ReleaseIPC(NULL);
}

static void CheckRoundTrip(void) {
  char pipe[96];
  snprintf(pipe, sizeof(pipe), "\\\\.\\pipe\\sealpipe-c-api-%ld", ProcessId());
  CHECK(StartIpcServer(pipe, OnMessage));

  CHECK(SendUntilDelivered(pipe, 7, 42, "hello from C"));
  CHECK(seen_type == 7 && seen_value == 42 && strcmp(seen_text, "hello from C") == 0);

  CHECK(SendUntilDelivered(pipe, 200, 0xFFFFFFFFu, ""));
  CHECK(seen_type == 200 && seen_value == -1 && strcmp(seen_text, "") == 0);
}

int main(void) {
  CheckMemsetS();
  CheckRefusedArguments();
  CheckRoundTrip();
  if (failures != 0) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("C API: all checks passed\n");
  return 0;
}
