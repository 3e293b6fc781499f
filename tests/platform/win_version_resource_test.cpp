// The version resource of sealpipe.dll, read the way Explorer and installers read it
// (GetFileVersionInfoW, VerQueryValueW). The DLL is found next to this build's tests.
#if defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using GetSizeFunction = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using GetInfoFunction = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using QueryFunction = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// build/<preset>/tests/platform_test.exe -> build/<preset>/src/sealpipe.dll
std::wstring LibraryPath() {
  wchar_t own[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path(own, length);
  // The first pass cuts the program's file name and the second its directory, so
  // build/x/tests/platform_test.exe becomes build/x/tests and then build/x.
  for (int level = 0; level < 2; ++level) {
    const size_t slash = path.find_last_of(L"\\/");
    // A path with too few separators gives an empty result, which the test's file attribute check
    // then reports as a failure.
    if (slash == std::wstring::npos) return L"";
    path.resize(slash);
  }
  return path + L"\\src\\sealpipe.dll";
}

// GetProcAddress's result is a generic function pointer; going through void (*)() is the cast
// compilers accept without a warning about mismatched signatures.
template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  // A name the module does not export stays null through both casts, so callers can compare the
  // result with nullptr.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The version functions are loaded at run time so that the test programs link nothing extra.
class VersionInfo {
 public:
  explicit VersionInfo(const std::wstring& file) {
    // The module stays loaded until the destructor runs, because query_ points into its code and
    // is called long after construction.
    module_ = LoadLibraryW(L"version.dll");
    if (module_ == nullptr) return;
    auto get_size = Lookup<GetSizeFunction>(module_, "GetFileVersionInfoSizeW");
    auto get_info = Lookup<GetInfoFunction>(module_, "GetFileVersionInfoW");
    query_ = Lookup<QueryFunction>(module_, "VerQueryValueW");
    if (get_size == nullptr || get_info == nullptr || query_ == nullptr) return;
    DWORD unused = 0;
    const DWORD size = get_size(file.c_str(), &unused);
    if (size == 0) return;
    data_.resize(size);
    // A failed read must not leave the zero-filled buffer behind, since Loaded() takes a non-empty
    // data_ as success.
    if (!get_info(file.c_str(), 0, size, data_.data())) data_.clear();
  }
  // A copy would hold the same module_ and free it a second time.
  VersionInfo(const VersionInfo&) = delete;
  VersionInfo& operator=(const VersionInfo&) = delete;
  ~VersionInfo() {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Check this before calling Fixed() or Text(). Data is only stored once all three functions were
  // found, so true also means that query_ is not null.
  bool Loaded() const { return !data_.empty(); }

  // The result points into data_, so it must not be used after this object is gone.
  const VS_FIXEDFILEINFO* Fixed() const {
    void* value = nullptr;
    UINT size = 0;
    if (!query_(data_.data(), L"\\", &value, &size) || size < sizeof(VS_FIXEDFILEINFO)) {
      return nullptr;
    }
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  std::wstring Text(const wchar_t* key) const {
    // Only this one language and code page block is searched; a string stored under another block
    // comes back as "<missing>".
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    void* value = nullptr;
    UINT size = 0;
    if (!query_(data_.data(), path.c_str(), &value, &size) || size == 0) return L"<missing>";
    const auto* text = static_cast<const wchar_t*>(value);
    // For strings the size counts characters including the terminator: "sealpipe" reports 9 and
    // yields 8. wcsnlen drops the terminator and stays within the value if there is none.
    return std::wstring(text, wcsnlen(text, size));
  }

 private:
  HMODULE module_ = nullptr;
  QueryFunction query_ = nullptr;
  std::vector<unsigned char> data_;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(WinVersionResource, LibraryNamesItselfAndOneVersion) {
  const std::wstring library = LibraryPath();
  ASSERT_NE(GetFileAttributesW(library.c_str()), INVALID_FILE_ATTRIBUTES) << Narrow(library);
  const VersionInfo info(library);
  ASSERT_TRUE(info.Loaded()) << "no version resource in " << Narrow(library);

  EXPECT_EQ(Narrow(info.Text(L"ProductName")), "sealpipe");
  EXPECT_EQ(Narrow(info.Text(L"OriginalFilename")), "sealpipe.dll");
  EXPECT_NE(info.Text(L"FileDescription").find(L"sealpipe"), std::wstring::npos);

  // The numbers and the texts come from one project version and must agree.
  const VS_FIXEDFILEINFO* fixed = info.Fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  // Each DWORD packs two 16-bit parts, high word first: 0x00010002 and 0x00030000 give "1.2.3".
  // The fourth part, the low word of dwFileVersionLS, is left out of the text.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(Narrow(info.Text(L"FileVersion")), numbers);
  EXPECT_EQ(Narrow(info.Text(L"ProductVersion")), numbers);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
}

}  // namespace

#endif  // defined(_WIN32)
