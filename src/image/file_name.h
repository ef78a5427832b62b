// File names are UTF-8 everywhere in the program. Windows reads narrow names in the ANSI code
// page, so there files are reached through their wide (UTF-16) names instead.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace lumiset {

// The file-system path of a UTF-8 name.
std::filesystem::path PathFromUtf8(const std::string& name);

// The UTF-8 name of a file-system path.
std::string Utf8FromPath(const std::filesystem::path& path);

// std::fopen by a UTF-8 name; null with errno set when it fails.
std::FILE* OpenFileUtf8(const std::string& name, const char* mode);

#ifdef _WIN32
// UTF-8 to UTF-16 and back. A string that is not valid UTF-8 converts from the ANSI code page.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
#endif

}  // namespace lumiset
