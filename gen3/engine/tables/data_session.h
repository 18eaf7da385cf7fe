// The engine session of generation 3, local side.
//
// A `TDataSession` holds what the session component copies into it (lock, flush,
// change-detection and progress settings, the buffer sizes of the table files),
// the table passwords given to it, and the folder for its temporary files. The
// engine keeps one current session (engine_startup.h); the session components make
// theirs current before every engine operation.
//
// Secrets: table passwords are wiped from memory when they are removed and when
// the session ends; they are never logged or shown.
//
// Databases: a session owns its open directories (data_directory.h), reference-
// counted: `OpenDatabase` reuses an open directory of the same folder, and
// `CloseDatabase` frees it when its count drops to 0. A session that ends frees
// them all (each rolls back a transaction left open).
//
// Seams, filled as their layers arrive:
// - Remote sessions: until the remote client arrives no session can be remote, so
//   every setting is stored locally only; the remote client adds the session type,
//   its connection state, resending the session parameters when a logged-in remote
//   session's setting changes (`SettingChanged`), and the remote branches of the
//   password routines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnok3 {

class TDataDirectory;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// The settings a session component copies into its session. Record locks retry
// `LockRetryCount` times, `LockWaitTime` apart; `StrictChangeDetection` and
// `ForceBufferFlush` steer the table's change checks and flushes; the cursor reads
// `LockProtocol` and `ProgressSteps`.
struct TSessionSettings {
    uint16_t ProgressSteps = 20;
    bool ForceBufferFlush = false;
    bool StrictChangeDetection = false;
    uint8_t LockRetryCount = 15;
    uint16_t LockWaitTime = 100;  // milliseconds
    TLockProtocol LockProtocol = lpPessimistic;
};

// The sizes the data, index and BLOB files give their caches.
struct TTableBufferSettings {
    int32_t MaxTableDataBufferSize = 16384;   // bytes
    int32_t MaxTableDataBufferCount = 8192;   // records
    int32_t MaxTableIndexBufferSize = 16384;  // bytes
    int32_t MaxTableBlobBufferSize = 32768;   // bytes
    int32_t MaxTableBlobBufferCount = 8192;   // blocks
};

class TDataSession {
public:
    // A local session with the default settings. Id 0 for every session of a
    // program; a non-zero id marks a session that serves a server.
    explicit TDataSession(int32_t sessionId);
    // Removes every password. A session that is current hands the role back to
    // the default session (or to none when it is the default session).
    ~TDataSession();
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    int32_t SessionId() const { return Id; }
    // Always false until the remote client arrives.
    bool IsRemote() const { return false; }
    // The process's current directory when the session was made, ending in "\".
    const std::string& StartDirectory() const { return StartDir; }

    // ---- Settings: each setter stores a value that differs from the current one.
    const TSessionSettings& Settings() const { return SessionSettings; }
    void SetProgressSteps(uint16_t value) { Store(&TSessionSettings::ProgressSteps, value); }
    void SetForceBufferFlush(bool value) { Store(&TSessionSettings::ForceBufferFlush, value); }
    void SetStrictChangeDetection(bool value) { Store(&TSessionSettings::StrictChangeDetection, value); }
    void SetLockRetryCount(uint8_t value) { Store(&TSessionSettings::LockRetryCount, value); }
    void SetLockWaitTime(uint16_t value) { Store(&TSessionSettings::LockWaitTime, value); }
    void SetLockProtocol(TLockProtocol value) { Store(&TSessionSettings::LockProtocol, value); }
    // Percent between two progress reports: 100 div `ProgressSteps`, 100 for 0.
    uint16_t GetProgressStep() const;

    const TTableBufferSettings& BufferSettings() const { return Buffers; }
    void SetBufferSettings(const TTableBufferSettings& settings) { Buffers = settings; }

    // ---- Databases.
    // The directory of the folder (trimmed, ending in "\"; the start directory
    // when empty, except for "Memory", whose path is then empty), reused when one
    // of the same path (without case) is open; its reference count goes up by one.
    // `attachOnly` matters only to remote sessions.
    TDataDirectory& OpenDatabase(const std::string& name, const std::string& directory, bool attachOnly = false);
    // Lowers the count of a directory of this session; at 0 it is freed. Nothing
    // for a directory not in the list or with a count of 0 already.
    void CloseDatabase(TDataDirectory* directory, bool localOnly = false);
    void FreeDatabases();
    const std::vector<std::unique_ptr<TDataDirectory>>& Databases() const { return Directories; }

    // ---- The folder for temporary files.
    // The folder the program set; empty when none is set.
    const std::string& PrivateDir() const { return PrivateFolder; }
    // An empty text (or blanks) clears it; any other is stored trimmed, ending in "\".
    void SetPrivateDir(std::string_view text);
    // The folder set, else the library's private temporary folder (made on first
    // need, open to this user alone). Raises the OS error when it cannot be made.
    std::string GetPrivateDir() const;

    // ---- Table passwords (texts of at most 255 characters, compared exactly).
    // An empty text, or one already held, is ignored; others are appended.
    void AddPassword(std::string_view password);
    // Removes the first entry equal to the text (case counts).
    void RemovePassword(std::string_view password);
    void RemoveAllPasswords();
    bool PasswordExists(std::string_view password) const;
    size_t PasswordCount() const { return Passwords.size(); }

    // ---- Server hooks. A session that serves a server (non-zero id) asks its
    // owner through them; with no routine set each call does nothing and leaves
    // its outputs unchanged. Directories are bounded texts (255 characters).
    std::function<void(std::string& directory)> OnResolveMemoryDatabase;
    std::function<void(std::string_view name, std::string& directory)> OnResolveDatabase;
    std::function<void(std::string_view name, uint32_t& rights)> OnGetDatabaseRights;
    // `accessKind` is the access of an SQL statement, 0 to 6; the routine raises to refuse.
    std::function<void(std::string_view directory, uint8_t accessKind)> OnCheckRights;
    void DoResolveMemoryDatabase(std::string& directory) const;
    void DoResolveDatabase(std::string_view name, std::string& directory) const;
    void DoGetDatabaseRights(std::string_view name, uint32_t& rights) const;
    void DoCheckRights(std::string_view directory, uint8_t accessKind) const;

private:
    template <typename T>
    void Store(T TSessionSettings::*setting, T value) {
        if (SessionSettings.*setting == value) return;
        SessionSettings.*setting = value;
        SettingChanged();
    }
    // A stored setting changed (the remote client resends them from here).
    void SettingChanged() {}

    const int32_t Id;
    std::string StartDir;
    std::string PrivateFolder;
    std::vector<std::string> Passwords;  // in the order added
    std::vector<std::unique_ptr<TDataDirectory>> Directories;
    TSessionSettings SessionSettings;
    TTableBufferSettings Buffers;
};

}  // namespace varnok3
