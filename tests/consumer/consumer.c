/* Uses the installed header and library from C99: the plain functions only. */
#include <stdio.h>
#include <string.h>

#include <sealpipe.h>

int main(void) {
  unsigned char buffer[4] = {0, 0, 0, 0};
  int failures = 0;
  if (memset_s(buffer, sizeof(buffer), 0x7E, 3) != 0 || buffer[2] != 0x7E || buffer[3] != 0) {
    printf("memset_s did not fill as asked\n");
    ++failures;
  }
  if (memset_s(buffer, 2, 0, 3) != 162) {
    printf("memset_s did not report the overlong count\n");
    ++failures;
  }
  /* Nothing serves this pipe: no reply, and the library says why on stdout. */
  if (IPCClientSend("\\\\.\\pipe\\sealpipe-consumer-nobody", 7, 1, "hello") != NULL) {
    printf("IPCClientSend returned a reply from nowhere\n");
    ++failures;
  }
  ReleaseIPC(NULL);
  if (StartIpcServer(NULL, NULL)) {
    printf("StartIpcServer accepted a null pipe name\n");
    ++failures;
  }
  printf("consumer_c: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
