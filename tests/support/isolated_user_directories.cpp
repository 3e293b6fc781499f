/*
 * Points two environment variables into a scratch directory for as long as the object lives. The
 * constructor saves the old values, makes the runtime directory and then sets the variables,
 * stopping at the first failure with the reason in error_. The destructor puts the saved values
 * back. The environment belongs to the whole process, so overlapping objects must go in reverse
 * order of construction.
 */
#include "support/isolated_user_directories.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace sealpipe::test {

#if !defined(_WIN32)

namespace {

// Copies the text, because a later setenv may invalidate getenv's pointer. nullopt keeps an unset
// variable distinct from an empty one.
std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void RestoreEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// Saving in the initializers means the destructor has the right values even after an early return.
IsolatedUserDirectories::IsolatedUserDirectories()
    : previous_runtime_(EnvironmentValue("XDG_RUNTIME_DIR")),
      previous_data_home_(EnvironmentValue("XDG_DATA_HOME")) {
  if (scratch_.path().empty()) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  if (mkdir(runtime_directory().c_str(), 0700) != 0) {
    error_ = "mkdir " + runtime_directory() + ": " + std::strerror(errno);
    return;
  }
  if (setenv("XDG_RUNTIME_DIR", runtime_directory().c_str(), 1) != 0 ||
      setenv("XDG_DATA_HOME", data_home().c_str(), 1) != 0) {
    error_ = std::string("setenv: ") + std::strerror(errno);
  }
}

IsolatedUserDirectories::~IsolatedUserDirectories() {
  RestoreEnvironmentValue("XDG_RUNTIME_DIR", previous_runtime_);
  RestoreEnvironmentValue("XDG_DATA_HOME", previous_data_home_);
}

std::string IsolatedUserDirectories::runtime_directory() const { return scratch_.path() + "/run"; }

std::string IsolatedUserDirectories::data_home() const { return scratch_.path() + "/data"; }

#else

IsolatedUserDirectories::IsolatedUserDirectories() = default;
IsolatedUserDirectories::~IsolatedUserDirectories() = default;
std::string IsolatedUserDirectories::runtime_directory() const { return std::string(); }
std::string IsolatedUserDirectories::data_home() const { return std::string(); }

#endif

}  // namespace sealpipe::test
