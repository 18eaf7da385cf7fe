// The settings file of varnokserver: one `Name=Value` per line.
//
// Names are the engine component's server settings (ServerName,
// ServerDescription, ServerMainAddress, ServerMainPort,
// ServerMainThreadCacheSize, ServerAdminAddress, ServerAdminPort,
// ServerAdminThreadCacheSize, ServerEncryptedOnly, ServerFrameMemoryMB,
// ServerEncryptionPassword, ServerConfigFileName, ServerConfigPassword),
// AdminInitialPassword, the engine settings an operator sizes a server with
// (MaxTable{Data,Index,Blob}Buffer{Size,Count}, Table{Read,Write,Trans}Lock
// {WaitTime,RetryCount}) and TempFolder, matched without regard to case. Blank lines and lines
// starting with `#` or `;` are comments; spaces around the name and the value
// are dropped, and a line may end in CR. A setting the file leaves out keeps
// the component's default.
//
// The file is outside input: every line is checked, the first bad one is
// reported by number with a reason that never repeats a value (three of the
// values are secrets), and nothing is applied then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok4 {
class TVARNOKEngine;
}

namespace varnokserver {

// Largest settings file read.
constexpr size_t MaxSettingsFileSize = 1 << 20;

// The values a file gives; unset ones keep the component's defaults.
struct THostSettings {
    std::optional<std::string> ServerName;
    std::optional<std::string> ServerDescription;
    std::optional<std::string> ServerMainAddress;
    std::optional<int32_t> ServerMainPort;
    std::optional<int32_t> ServerMainThreadCacheSize;
    std::optional<std::string> ServerAdminAddress;
    std::optional<int32_t> ServerAdminPort;
    std::optional<int32_t> ServerAdminThreadCacheSize;
    std::optional<bool> ServerEncryptedOnly;
    std::optional<int32_t> ServerFrameMemoryMB;
    std::optional<std::string> ServerEncryptionPassword;  // secret
    std::optional<std::string> ServerConfigFileName;
    std::optional<std::string> ServerConfigPassword;  // secret
    std::optional<std::string> AdminInitialPassword;  // secret
    // Buffer limits of each table's files (bytes of pages, and pages); a value
    // below the engine's minimum is raised to it.
    std::optional<int32_t> MaxTableDataBufferSize;
    std::optional<int32_t> MaxTableDataBufferCount;
    std::optional<int32_t> MaxTableIndexBufferSize;
    std::optional<int32_t> MaxTableIndexBufferCount;
    std::optional<int32_t> MaxTableBlobBufferSize;
    std::optional<int32_t> MaxTableBlobBufferCount;
    // Lock waits between attempts (ms) and retry counts, 0 to 65535.
    std::optional<int32_t> TableReadLockWaitTime;
    std::optional<int32_t> TableReadLockRetryCount;
    std::optional<int32_t> TableWriteLockWaitTime;
    std::optional<int32_t> TableWriteLockRetryCount;
    std::optional<int32_t> TableTransLockWaitTime;
    std::optional<int32_t> TableTransLockRetryCount;
    // The folder for temporary files, an absolute name: the sessions' private
    // folders and the server configuration's temporary folder.
    std::optional<std::string> TempFolder;

    bool operator==(const THostSettings&) const = default;
};

// The first bad line: its number (1 the first) and why.
struct THostSettingsError {
    int Line = 0;
    std::string Reason;
};

// Reads the text of a settings file; false with the first bad line.
bool ParseHostSettings(std::string_view text, THostSettings& settings, THostSettingsError& error);

// The settings that are set as a file's text, one line each in a fixed order;
// parsing it gives the same settings again. Secrets included: the text is
// for a file of mode 0600, never for output.
std::string FormatHostSettings(const THostSettings& settings);

// Makes `engine` a server with the given settings (the engine is inactive).
// A TempFolder becomes the process's folder for temporary files.
void ApplyHostSettings(const THostSettings& settings, varnok4::TVARNOKEngine& engine);

// After the server has started: a TempFolder replaces the one its
// configuration names, so the operator's folder holds whatever the
// configuration file kept from an earlier run.
void ApplyHostTempFolder(const THostSettings& settings, varnok4::TVARNOKEngine& engine);

}  // namespace varnokserver
