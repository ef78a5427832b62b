/*
 * Converts between the program's UTF-8 file names and the platform's paths, and opens files by
 * those names. On Windows every name passes through UTF-16 before it reaches the system; elsewhere
 * the UTF-8 bytes are handed over unchanged.
 */
#include "image/file_name.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumiset {

std::string Utf8FromPath(const std::filesystem::path& path) {
  // u8string yields char8_t code units, which are copied byte for byte into a plain std::string.
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

#ifdef _WIN32

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  UINT codePage = CP_UTF8;
  // The first call only measures the output. MB_ERR_INVALID_CHARS makes invalid UTF-8 fail here,
  // so such text is measured and converted again in the ANSI code page.
  int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) {
    codePage = CP_ACP;
    n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    // When neither code page converts the text, the result is an empty wide string.
    if (n <= 0) return {};
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::filesystem::path PathFromUtf8(const std::string& name) {
  return std::filesystem::path(WideFromUtf8(name));
}

std::FILE* OpenFileUtf8(const std::string& name, const char* mode) {
  // The mode goes through the same conversion, so "rb" becomes L"rb".
  return _wfopen(WideFromUtf8(name).c_str(), WideFromUtf8(mode).c_str());
}

#else

std::filesystem::path PathFromUtf8(const std::string& name) {
  return std::filesystem::path(name);
}

std::FILE* OpenFileUtf8(const std::string& name, const char* mode) {
  return std::fopen(name.c_str(), mode);
}

#endif

}  // namespace lumiset
