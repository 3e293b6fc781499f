#include "output.h"

#include <mutex>
#include <random>

namespace sealpipe::cli {
namespace {

// Serialises the tool's own lines: server callbacks run on several threads at once.
std::mutex& OutputMutex() {
  // Never destroyed: a callback may still print while the process exits.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

}  // namespace

void PrintLine(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputMutex());
  const std::string with_end = line + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stream);
  std::fflush(stream);
}

std::string Quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\x";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 0xF]);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string ReceivedLine(uint8_t type, int32_t value, const std::string& text) {
  return "received type=" + std::to_string(type) + " value=" + std::to_string(value) +
         " text=" + Quoted(text);
}

std::string RandomHex() {
  std::random_device device;
  const uint64_t bits = (uint64_t{device()} << 32) ^ device();
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

}  // namespace sealpipe::cli
