/* sender.c: sends a request to the host and prints its reply, then a context-menu command.
 * Usage: sender [PIPE]   (default \\.\pipe\sealpipe-example, the host's) */
#include <stdio.h>

#include "sealpipe.h"

int main(int argc, char** argv) {
  const char* pipe = argc > 1 ? argv[1] : "\\\\.\\pipe\\sealpipe-example";
  /* The whole exchange within 10 s; the credential stays the build's (NULL). */
  sealpipe_options options = {sizeof(sealpipe_options), NULL, 10000};
  char* reply = NULL;
  size_t reply_size = 0;
  uint32_t error;

  /* Type 1, value 42, the text "hello": 0 once the host's handler has answered. */
  error = sealpipe_request(pipe, 1, 42, "hello", 5, &options, &reply, &reply_size);
  if (error != SEALPIPE_OK) {
    /* SEALPIPE_E_NOT_FOUND, say, when no host serves the name. */
    fprintf(stderr, "request failed: %s (%s)\n", sealpipe_error_name(error),
            sealpipe_error_text(error));
    return 1;
  }
  /* An empty reply comes back as NULL. */
  printf("reply: %.*s\n", (int)reply_size, reply != NULL ? reply : "");
  sealpipe_free(reply);

  /* Command 3 with the text "open": 0 once the host has handled it; its reply is not read. */
  error = sealpipe_send_command(pipe, 3, "open", 4, 10000);
  if (error != SEALPIPE_OK) {
    fprintf(stderr, "command failed: %s\n", sealpipe_error_name(error));
    return 1;
  }
  printf("command 3 sent\n");
  return 0;
}
