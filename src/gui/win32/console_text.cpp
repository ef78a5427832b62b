/*
 * Writes UTF-8 text for the user through three fallbacks: the inherited standard handle when it
 * leads somewhere, else the parent process's console, attached only for this write, else a message
 * box whose icon follows the stream.
 */
#include "gui/win32/console_text.h"

#include <windows.h>

#include "image/file_name.h"

namespace lumiset {

namespace {

bool WriteTo(HANDLE h, const std::string& utf8) {
  DWORD mode = 0;
  // A console takes UTF-16 through WriteConsoleW; a pipe or file gets the UTF-8 bytes unchanged.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = WideFromUtf8(utf8);
    DWORD written = 0;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) &&
           written == wide.size();
  }
  DWORD written = 0;
  return WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
         written == utf8.size();
}

}  // namespace

bool WriteConsoleText(ConsoleStream stream, const std::string& utf8, const std::string& title) {
  const HANDLE h =
      GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A handle of unknown type leads nowhere, so text written to it would be lost.
  if (h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) {
    return WriteTo(h, utf8);
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      // The console's prompt is already printed: start on a line of our own.
      const bool ok = WriteTo(console, "\n" + utf8);
      CloseHandle(console);
      FreeConsole();
      return ok;
    }
    FreeConsole();
  }
  // Started from a shortcut or Explorer: nowhere to print.
  MessageBoxW(nullptr, WideFromUtf8(utf8).c_str(), WideFromUtf8(title).c_str(),
              MB_OK | (stream == ConsoleStream::Error ? MB_ICONERROR : MB_ICONINFORMATION));
  // Once shown, the box counts as delivered, so this path never reports failure.
  return true;
}

}  // namespace lumiset
