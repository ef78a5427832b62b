// The texts the user sees, exactly as the device's users know them.
#pragma once

namespace lumiset::text {

inline constexpr const char* Caption = "Talmor Lumiset USB Updater  V1.25";
inline constexpr const char* FileFilter = "BIN|*.BIN";

// Start refusals (plain message box)
inline constexpr const char* FileFormatError = "File Format error !!!";
inline constexpr const char* DeviceNotLinked = "Device not link yet !!!";
inline constexpr const char* FailedToLoad = "Failed to load  File !!!";
inline constexpr const char* FileNotCorrect = "File not correct!!!";
inline constexpr const char* FileTooLarge = "File too large!!!";

// Flow endings
inline constexpr const char* DonePrefix = "Process Done!! [ ";
inline constexpr const char* DoneSuffix = "s ]";
inline constexpr const char* ErrorPrefix = "Process Error!!";
inline constexpr const char* BoardNotFound = "Board not found!!";
inline constexpr const char* TimeOut = "Process Time Out!!";
inline constexpr const char* DeviceLost = "Device lost!!";
inline constexpr const char* DeviceNotResponding = "Device not responding!!";
// A report came that no command had asked for: every answer since may belong to another command.
inline constexpr const char* OutOfStep = "Device out of step!!";

// Link
inline constexpr const char* DeviceNotFound = "Device not found!!";
inline constexpr const char* Connect = "Connect";
inline constexpr const char* DisConnect = "DisConnect";
inline constexpr const char* Start = "Start";
inline constexpr const char* Downloading = "Downloading";

}  // namespace lumiset::text
