/* host.c: serves a pipe, prints every message it gets and answers each request.
 * Ends by itself after its first two messages, or when Enter is pressed.
 * Usage: host [PIPE]   (default \\.\pipe\sealpipe-example) */
#include <stdatomic.h>
#include <stdio.h>

#include "sealpipe.h"

#if defined(_WIN32)
#include <conio.h>
#include <windows.h>
static void Pause(void) { Sleep(20); }
static int EnterPressed(void) { return _kbhit() && _getch() == '\r'; }
#else
#include <poll.h>
#include <unistd.h>
static void Pause(void) { poll(NULL, 0, 20); }
static int EnterPressed(void) { /* a whole line waits on stdin */
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  char line[80];
  return poll(&in, 1, 0) == 1 && fgets(line, sizeof line, stdin) != NULL;
}
#endif

#define MESSAGES_BEFORE_ENDING 2
#define CONTEXT_MENU_COMMAND 6 /* the type sealpipe_send_command sends: no reply is read */

static atomic_int handled;

/* Called on a library thread for each message; the answer goes out once it returns. */
static void OnRequest(void* context, const sealpipe_message* message, sealpipe_call* call) {
  const int number = atomic_fetch_add(&handled, 1) + 1;
  char reply[128];
  int length;
  (void)context;
  printf("message %d: type %u, value %d, text \"%.*s\", from pid %u, check %s\n", number,
         (unsigned)message->type, (int)message->value, (int)message->text_size, message->text,
         (unsigned)message->sender_pid, message->checked ? "passed" : "FAILED");
  fflush(stdout);
  if (message->checked && message->type != CONTEXT_MENU_COMMAND) {
    length =
        snprintf(reply, sizeof reply, "host got \"%.*s\"", (int)message->text_size, message->text);
    /* A text too long for the buffer gets the empty reply. */
    if (length > 0 && (size_t)length < sizeof reply) sealpipe_reply(call, reply, (size_t)length);
  }
}

int main(int argc, char** argv) {
  const char* pipe = argc > 1 ? argv[1] : "\\\\.\\pipe\\sealpipe-example";
  sealpipe_server* server = NULL;
  /* NULL options: the build's credential text, which the sender must share. */
  uint32_t error = sealpipe_serve(pipe, OnRequest, NULL, NULL, &server);
  if (error != SEALPIPE_OK) {
    fprintf(stderr, "cannot serve %s: %s\n", pipe, sealpipe_error_name(error));
    return 1;
  }
  /* Senders may connect from here on. */
  printf("serving %s (Enter stops)\n", pipe);
  fflush(stdout);
  while (atomic_load(&handled) < MESSAGES_BEFORE_ENDING && !EnterPressed()) Pause();
  /* Removes the name, then waits for running handler calls and their answers. */
  sealpipe_server_stop(server);
  printf("stopped after %d messages\n", atomic_load(&handled));
  return 0;
}
