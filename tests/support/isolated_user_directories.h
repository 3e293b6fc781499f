// A private set of the per-user directories the Linux backend keeps its pipes and its sealing
// key in.
//
// The backend reads XDG_RUNTIME_DIR (pipes) and XDG_DATA_HOME (key) once per process, on first
// use. A test that points both at a fresh scratch directory before anything opens a pipe or seals
// starts from nothing, never touches the account's real directories, and hands the same
// directories to every child process it starts afterwards (they inherit the environment).
#ifndef SEALPIPE_TESTS_SUPPORT_ISOLATED_USER_DIRECTORIES_H_
#define SEALPIPE_TESTS_SUPPORT_ISOLATED_USER_DIRECTORIES_H_

#include <optional>
#include <string>

#include "support/scratch_directory.h"

namespace sealpipe::test {

// On Linux: XDG_RUNTIME_DIR = <scratch>/run (made, 0700) and XDG_DATA_HOME = <scratch>/data
// (left for the library to create), both restored when the object goes. On Windows nothing:
// pipes and DPAPI keys there have no directory of their own.
class IsolatedUserDirectories {
 public:
  IsolatedUserDirectories();
  IsolatedUserDirectories(const IsolatedUserDirectories&) = delete;
  IsolatedUserDirectories& operator=(const IsolatedUserDirectories&) = delete;
  ~IsolatedUserDirectories();

  // False when the directories could not be set up; the reason is in error().
  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }

  std::string runtime_directory() const;
  std::string data_home() const;

 private:
#if !defined(_WIN32)
  ScratchDirectory scratch_;
  std::optional<std::string> previous_runtime_;
  std::optional<std::string> previous_data_home_;
#endif
  std::string error_;
};

}  // namespace sealpipe::test

#endif  // SEALPIPE_TESTS_SUPPORT_ISOLATED_USER_DIRECTORIES_H_
