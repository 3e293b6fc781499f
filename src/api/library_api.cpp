// sealpipe's own library-wide functions: the log hook, error texts, the version.
#include <string>

#include "console/console.h"
#include "platform/platform.h"
#include "sealpipe.h"

namespace sealpipe {

namespace {

#define SEALPIPE_STRINGIFY_(x) #x
// The extra level lets the argument expand before # quotes it: with a major version of 1, this
// gives "1", while SEALPIPE_STRINGIFY_ alone would give "SEALPIPE_VERSION_MAJOR".
#define SEALPIPE_STRINGIFY(x) SEALPIPE_STRINGIFY_(x)

struct ErrorText {
  uint32_t error;
  const char* text;
};

struct ErrorName {
  uint32_t error;
  const char* name;
};

// Here # is applied directly on purpose: the first use of the argument yields its value, the
// second its spelling, so the name survives even if the constant is a macro.
#define SEALPIPE_ERROR_NAME(name) \
  { name, #name }

constexpr ErrorName kErrorNames[] = {
    SEALPIPE_ERROR_NAME(SEALPIPE_OK),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_NOT_FOUND),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_REFUSED),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_NO_MEMORY),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_CHECK_FAILED),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_INVALID_ARGUMENT),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_BROKEN_PIPE),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_BAD_NAME),
    SEALPIPE_ERROR_NAME(SEALPIPE_E_TIMEOUT),
};

// Holds eleven errors against nine in kErrorNames, so an error can have a text here and still be
// named SEALPIPE_E_UNKNOWN.
constexpr ErrorText kErrorTexts[] = {
    {platform::kErrorSuccess, "success"},
    {platform::kErrorFileNotFound, "no server serves this pipe name"},
    {platform::kErrorAccessDenied,
     "refused: another account's pipe, an untrusted directory, or a name already served"},
    {platform::kErrorNotEnoughMemory, "out of memory"},
    {platform::kErrorInvalidData, "the reply failed the credential check"},
    {platform::kErrorInvalidParameter, "bad argument"},
    {platform::kErrorBrokenPipe, "the connection broke: the other end closed it"},
    {platform::kErrorInvalidName, "invalid pipe name"},
    {platform::kErrorNoData, "the connection broke: the pipe is being closed"},
    {platform::kErrorPipeNotConnected, "the connection broke: no process on the other end"},
    {platform::kErrorTimeout, "timed out"},
};

}  // namespace
}  // namespace sealpipe

extern "C" SEALPIPE_API void sealpipe_set_log(sealpipe_log_fn log, void* context) {
  sealpipe::SetLogFunction(log, context);
}

// Scans the table in order and falls back to a fixed text, so the result is never null. It points
// to a string literal, which the caller must not free.
extern "C" SEALPIPE_API const char* sealpipe_error_text(uint32_t error) {
  for (const sealpipe::ErrorText& entry : sealpipe::kErrorTexts) {
    if (entry.error == error) return entry.text;
  }
  return "unknown error";
}

extern "C" SEALPIPE_API const char* sealpipe_error_name(uint32_t error) {
  for (const sealpipe::ErrorName& entry : sealpipe::kErrorNames) {
    if (entry.error == error) return entry.name;
  }
  // Also the answer for a valid system error that has no entry in kErrorNames.
  return "SEALPIPE_E_UNKNOWN";
}

extern "C" SEALPIPE_API const char* sealpipe_version(void) {
  // Adjacent literals are joined at compile time: 1, 2 and 3 become "1.2.3", with nothing to
  // allocate or free.
  return SEALPIPE_STRINGIFY(SEALPIPE_VERSION_MAJOR) "." SEALPIPE_STRINGIFY(
      SEALPIPE_VERSION_MINOR) "." SEALPIPE_STRINGIFY(SEALPIPE_VERSION_PATCH);
}
