// sealpipe's own library-wide functions: the log hook, error texts, the version.
#include <string>

#include "api/api_support.h"
#include "codec/text_conversion.h"
#include "console/console.h"
#include "platform/platform.h"
#include "sealpipe.h"

namespace sealpipe {

uint32_t PipeNameFromAnsi(const char* pipe_name, std::u16string* name) {
  if (pipe_name == nullptr) return platform::kErrorInvalidParameter;
  if (!AnsiToWideExact(pipe_name, name) || !platform::IsValidPipePath(*name)) {
    return platform::kErrorInvalidName;
  }
  return platform::kErrorSuccess;
}

namespace {

#define SEALPIPE_STRINGIFY_(x) #x
#define SEALPIPE_STRINGIFY(x) SEALPIPE_STRINGIFY_(x)

struct ErrorText {
  uint32_t error;
  const char* text;
};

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

extern "C" SEALPIPE_API const char* sealpipe_error_text(uint32_t error) {
  for (const sealpipe::ErrorText& entry : sealpipe::kErrorTexts) {
    if (entry.error == error) return entry.text;
  }
  return "unknown error";
}

extern "C" SEALPIPE_API const char* sealpipe_version(void) {
  return SEALPIPE_STRINGIFY(SEALPIPE_VERSION_MAJOR) "." SEALPIPE_STRINGIFY(
      SEALPIPE_VERSION_MINOR) "." SEALPIPE_STRINGIFY(SEALPIPE_VERSION_PATCH);
}
