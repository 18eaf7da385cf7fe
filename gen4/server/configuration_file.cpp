// The configuration's file: names, key, Load, SetDefaults and Save.
//
// Save never leaves a crash window in which the file is empty or half written:
// the new image is written to a private file beside the configuration file and
// synced, the old file is copied to the backup the same way, and the new image
// then takes the file's name in one atomic replace. Both files are readable by
// their owner only, as they hold the users' passwords.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/server/configuration.h"
#include "gen4/server/configuration_format.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

constexpr const char* ConfigExtension = ".scf";
constexpr const char* BackupExtension = ".scb";
constexpr const char* CorruptFileText =
    "Configuration file corrupted or invalid, server starting using default settings";
constexpr const char* SaveFailedText = "Server could not save configuration file to disk - ";
constexpr size_t CopyChunk = size_t(1) << 20;

std::string TrimText(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

[[noreturn]] void RaiseFileError(const std::string& name) {
    TDataEngine& engine = RequireDataEngine();
    engine.RaiseEngineError(engine.SaveOsError(), {.TableName = name});
}

// An open descriptor, closed when the scope ends.
class THandle {
public:
    explicit THandle(TFileHandle handle) : Handle(handle) {}
    ~THandle() {
        if (Handle != INVALID_FILE_HANDLE) CloseFileHandle(Handle);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    TFileHandle Get() const { return Handle; }
    // Closes now, so that a failing close is seen.
    bool Close() {
        const bool closed = CloseFileHandle(Handle);
        Handle = INVALID_FILE_HANDLE;
        return closed;
    }

private:
    TFileHandle Handle;
};

// A private file beside `target`: the target's name with ".~n" appended, the
// first n that is free. Its name is stored in `name`.
TFileHandle CreateFileBeside(const std::string& target, std::string& name) {
    for (int n = 1; n < 1000; ++n) {
        name = target + ".~" + std::to_string(n);
        const TFileHandle handle = CreatePrivateFile(name);
        if (handle != INVALID_FILE_HANDLE || LastOsError() != EEXIST) {
            if (handle == INVALID_FILE_HANDLE) RaiseFileError(name);
            return handle;
        }
    }
    RaiseFileError(target);
}

void WriteAll(TFileHandle handle, const uint8_t* bytes, size_t count, int64_t offset, const std::string& name) {
    if (count == 0) return;
    const int32_t written = WriteFileAt(handle, bytes, int32_t(count), offset);
    if (written < 0) RaiseFileError(name);
    if (size_t(written) != count) RequireDataEngine().RaiseEngineError(VARNOK_WRITEERR, {.TableName = name});
}

// Writes a private file beside `target` and makes it durable; removes it again
// when a step fails. Answers its name. `fill` writes the contents.
template <class Fill>
std::string WriteFileBeside(const std::string& target, Fill fill) {
    std::string name;
    THandle file(CreateFileBeside(target, name));
    try {
        fill(file.Get(), name);
        if (!FlushFile(file.Get())) RaiseFileError(name);
        if (!file.Close()) RaiseFileError(name);
    } catch (...) {
        file.Close();
        DeleteDiskFile(name);
        throw;
    }
    return name;
}

// Moves a file written beside `target` onto it; removes it when that fails.
void MoveOnto(const std::string& written, const std::string& target) {
    if (ReplaceDiskFile(written, target)) return;
    const int osError = LastOsError();
    DeleteDiskFile(written);
    SetLastOsError(osError);
    RaiseFileError(target);
}

// Copies the file byte for byte onto `target`, through a file beside it.
void CopyFileOnto(const std::string& source, const std::string& target) {
    THandle in(OpenExistingFile(source, true, false, false, false));
    if (in.Get() == INVALID_FILE_HANDLE) RaiseFileError(source);
    const std::string written = WriteFileBeside(target, [&](TFileHandle out, const std::string& name) {
        std::vector<uint8_t> chunk(CopyChunk);
        for (int64_t offset = 0;;) {
            const int32_t count = ReadFileAt(in.Get(), chunk.data(), int32_t(chunk.size()), offset);
            if (count < 0) RaiseFileError(source);
            if (count == 0) break;
            WriteAll(out, chunk.data(), size_t(count), offset, name);
            offset += count;
        }
    });
    MoveOnto(written, target);
}

// The whole file, or false when it cannot be read or exceeds what a
// configuration file can be.
bool ReadWholeFile(const std::string& name, std::vector<uint8_t>& bytes) {
    THandle in(OpenExistingFile(name, true, false, false, false));
    if (in.Get() == INVALID_FILE_HANDLE) return false;
    const int64_t size = FileSizeOf(in.Get());
    if (size < 0 || uint64_t(size) > ConfigFileLayout::MaxFileSize) return false;
    bytes.resize(size_t(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const int32_t count = ReadFileAt(in.Get(), bytes.data() + done, int32_t(bytes.size() - done), int64_t(done));
        if (count <= 0) return false;
        done += size_t(count);
    }
    return true;
}

}  // namespace

std::string ConfigurationFileName(const std::string& setting, const std::string& defaultName) {
    std::string name = TrimText(setting);
    if (name.empty()) name = TrimText(defaultName);
    const size_t extension = std::strlen(ConfigExtension);
    if (name.size() >= extension && platform::SameText(name.substr(name.size() - extension), ConfigExtension))
        return name;
    return name + ConfigExtension;
}

std::string ConfigurationBackupName(const std::string& fileName) {
    return ReplaceOrAppendExtension(fileName, ConfigExtension, BackupExtension);
}

void TConfiguration::SetFileName(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    ConfigFileName = name;
}

void TConfiguration::SetPassword(const std::string& password) {
    CriticalSectionGuard guard(Lock);
    const std::string text = password.substr(0, MaxConfigTextLength);
    if (platform::SameText(text, Password)) return;
    TMD5Digest digest{};
    MD5DigestOfText(text, digest);
    Cipher = RequireDataEngine().CryptoInit(digest);
    Password = text;
    PasswordDigest = digest;
}

void TConfiguration::SetDefaults() {
    CriticalSectionGuard guard(Lock);
    TConfigSettings& s = Data.Settings;
    s.AllowedAddresses.push_back("*");
    const TConfigSettings initial = InitialConfigSettings();
    s.DenyLogins = initial.DenyLogins;
    s.MaxConnections = initial.MaxConnections;
    s.ConnectionTimeout = initial.ConnectionTimeout;
    s.DeadSessionInterval = initial.DeadSessionInterval;
    s.DeadSessionExpiration = initial.DeadSessionExpiration;
    s.DeadSessionMax = initial.DeadSessionMax;
    s.TempFolder = initial.TempFolder;
    TConfigUser admin;
    admin.DisplayName = "Server Administrator";
    admin.Description =
        "Default Administrator - For security reasons please remove after establishing existing users and "
        "administrators";
    admin.Administrator = true;
    admin.MaxConnections = 100;
    admin.Password = AdminInitialPassword;
    Data.Users.insert_or_assign("Admin", std::move(admin));
    PublishSettings();
}

void TConfiguration::Load() {
    CriticalSectionGuard guard(Lock);
    if (!DiskFileExists(ConfigFileName)) {
        SetDefaults();
        IsModified = false;
        return;
    }
    bool loaded = false;
    TConfigurationData read;
    try {
        std::vector<uint8_t> image;
        loaded = ReadWholeFile(ConfigFileName, image) && DecodeConfigurationFile(image, Cipher, read);
    } catch (const std::exception&) {
        // A wrong key or damaged bytes fail deciphering or inflating: the file
        // is as unusable as one whose records run past its end.
        loaded = false;
    }
    if (loaded) {
        for (auto& entry : read.Users) entry.second.Connections = 0;
        Data = std::move(read);
        PublishSettings();
    } else {
        LogConfigurationError(CorruptFileText);
        Data = {};
        Data.Settings = InitialConfigSettings();
        SetDefaults();
    }
    IsModified = false;
}

void TConfiguration::Save() {
    CriticalSectionGuard guard(Lock);
    if (!IsModified) return;
    try {
        if (ConfigFileName.empty()) RequireDataEngine().RaiseEngineError(VARNOK_OSENOENT);
        const std::vector<uint8_t> image = EncodeConfigurationFile(Data, Cipher);
        const std::string written = WriteFileBeside(ConfigFileName, [&](TFileHandle out, const std::string& name) {
            WriteAll(out, image.data(), image.size(), 0, name);
        });
        try {
            if (DiskFileExists(ConfigFileName)) CopyFileOnto(ConfigFileName, ConfigurationBackupName(ConfigFileName));
        } catch (...) {
            DeleteDiskFile(written);
            throw;
        }
        MoveOnto(written, ConfigFileName);
    } catch (const std::exception& e) {
        LogConfigurationError(std::string(SaveFailedText) + e.what());
    }
}

}  // namespace varnok4
