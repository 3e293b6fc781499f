/*
 * A caller built the way an MSVC project builds against sealpipe: MSVC's ABI and object format
 * (clang --target=x86_64-pc-windows-msvc), linked by lld-link against the installed import
 * library sealpipe.lib. It has no C runtime: what it prints goes through kernel32, so that
 * nothing but sealpipe.dll and the system decides the result. scripts/check-msvc-caller.sh
 * builds it, runs it under Wine and checks what it prints.
 *
 * It uses sealpipe's own C functions and memset_s, with a server whose handler and log hook the
 * library calls on its own threads: the calling convention must agree in both directions.
 */
#include <sealpipe.h>

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static unsigned long Length(const char* text) {
  unsigned long length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

static void Print(const char* text) {
  unsigned long written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, Length(text), &written, 0);
}

static void PrintNumber(unsigned long long number) {
  char digits[24];
  int at = (int)sizeof(digits) - 1;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + number % 10);
    number /= 10;
  } while (number != 0);
  Print(digits + at);
}

/* What the handler saw; read after sealpipe_send returned, which is after the handler returned. */
static volatile long handled_calls;
static volatile int handled_type;
static volatile int handled_value;
static volatile unsigned long handled_size;
static char handled_text[32];

static void OnMessage(void* context, uint8_t type, int32_t value, const char* text,
                      size_t text_size) {
  size_t i;
  ++*(volatile long*)context;
  handled_type = type;
  handled_value = value;
  handled_size = (unsigned long)text_size;
  for (i = 0; i < text_size && i + 1 < sizeof(handled_text); ++i) handled_text[i] = text[i];
  handled_text[i] = '\0';
}

/* The library's console lines (a server's progress) are not this program's output. */
static void DiscardLine(void* context, const char* line) {
  (void)context;
  (void)line;
}

/* "\\.\pipe\sealpipe-msvc-caller-PID": its own name, whatever else runs in the prefix. */
static void PipeName(char* name, unsigned long capacity) {
  static const char prefix[] = "\\\\.\\pipe\\sealpipe-msvc-caller-";
  char digits[16];
  unsigned long at = 0;
  unsigned long pid = GetCurrentProcessId();
  int count = 0;
  int i;
  for (i = 0; prefix[i] != '\0' && at + 1 < capacity; ++i) name[at++] = prefix[i];
  do {
    digits[count++] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  while (count > 0 && at + 1 < capacity) name[at++] = digits[--count];
  name[at] = '\0';
}

void CallerMain(void) {
  unsigned char buffer[4];
  char name[64];
  sealpipe_server* server = 0;
  uint32_t status;
  int result;

  sealpipe_set_log(DiscardLine, 0);
  Print("version ");
  Print(sealpipe_version());
  Print("\n");

  buffer[3] = 0;
  result = memset_s(buffer, sizeof(buffer), 0x7E, 3);
  Print("memset_s ");
  PrintNumber((unsigned long long)result);
  Print(" ");
  PrintNumber(buffer[0] + buffer[1] + buffer[2] + buffer[3]);
  Print("\n");
  Print("memset_s overlong ");
  PrintNumber((unsigned long long)memset_s(buffer, 2, 0, 3));
  Print("\n");

  Print("error 2: ");
  Print(sealpipe_error_text(2));
  Print("\n");

  PipeName(name, sizeof(name));
  status = sealpipe_server_start(name, OnMessage, (void*)&handled_calls, &server);
  Print("server_start ");
  PrintNumber(status);
  Print("\n");
  if (status == 0) {
    status = sealpipe_send(name, 7, 42, "from msvc", 9, 10000, 0);
    Print("send ");
    PrintNumber(status);
    Print("\n");
    Print("handled ");
    PrintNumber((unsigned long long)handled_calls);
    Print(" type=");
    PrintNumber((unsigned long long)handled_type);
    Print(" value=");
    PrintNumber((unsigned long long)handled_value);
    Print(" size=");
    PrintNumber(handled_size);
    Print(" text=");
    Print(handled_text);
    Print("\n");
    sealpipe_server_stop(server);
    /* Once stopped, the name is served no more. */
    Print("send after stop ");
    PrintNumber(sealpipe_send(name, 7, 43, "late", 4, 10000, 0));
    Print("\n");
  }
  ExitProcess(0);
}
