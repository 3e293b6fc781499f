// Small helpers shared by the end-to-end test files.
#ifndef SEALPIPE_TESTS_E2E_E2E_SUPPORT_H_
#define SEALPIPE_TESTS_E2E_E2E_SUPPORT_H_

#include <functional>
#include <string>

namespace sealpipe::test::e2e {

// "grüße" in the ANSI code page the suite runs under: UTF-8 on Linux, code page 1252 on Windows
// (ctest sets LC_ALL=C, which gives Wine's processes 1252).
#if defined(_WIN32)
inline constexpr char kAnsiGruesse[] =
    "gr\xFC\xDF"
    "e";
#else
inline constexpr char kAnsiGruesse[] =
    "gr\xC3\xBC\xC3\x9F"
    "e";
#endif
inline constexpr wchar_t kWideGruesse[] =
    L"gr\u00FC\u00DF"
    L"e";

// True when the process's ANSI code page is the one the Windows expectations are written for
// (always true on Linux, where it is UTF-8 by definition).
bool AnsiCodePageIsExpected();

// An ASCII pipe path as the std::wstring the context-menu client takes.
std::wstring WidePath(const std::string& ascii);

// Runs `work` on a thread of its own and waits for it. Not returning within the generous wait
// is a deadlock; the test then fails at once with `what`, instead of at the suite's time limit.
void RunOrFailOnHang(const std::function<void()>& work, const std::string& what);

// Waits until a server in this process serves `pipe`, without connecting to it.
bool WaitUntilServed(const std::string& pipe);

}  // namespace sealpipe::test::e2e

#endif  // SEALPIPE_TESTS_E2E_E2E_SUPPORT_H_
