// The one scratch directory of the tests: a fresh directory from mkdtemp (mode 0700), removed
// with everything in it when the object goes.
#ifndef SEALPIPE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
#define SEALPIPE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_

#if !defined(_WIN32)

#include <string>

namespace sealpipe::test {

class ScratchDirectory {
 public:
  // Under TMPDIR, or /tmp where TMPDIR is unset, relative or long: pipe paths inside must still
  // fit a socket address (108 bytes).
  ScratchDirectory();
  // Under `base`, for a directory another account has to be able to reach.
  explicit ScratchDirectory(const std::string& base);
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  // Empty when the directory could not be made (errno tells why).
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace sealpipe::test

#endif  // !_WIN32

#endif  // SEALPIPE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
