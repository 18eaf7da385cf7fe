// The requests of a remote database: the session's request steps, with the
// directory's server handle as the first field of every request.
#include <array>

#include "gen4/engine/formats/backup_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_exchange.h"

namespace varnok4 {

namespace {

// Largest text a reply field may carry here (names, descriptions, log lines).
constexpr size_t MaxReplyTextLength = 4096;

// The span points into the caller's text without copying it, so that text must outlive every use
// of the span. The length is the text's own size, with no terminator counted.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- Forwarders ------------------------------------------------------------------

void TDataDirectory::SetRequestCode(uint16_t code) { Session.SetRequestCode(code); }
void TDataDirectory::LockRequests() { Session.LockRequests(); }
void TDataDirectory::UnlockRequests() { Session.UnlockRequests(); }
void TDataDirectory::BeginRequest() { Session.BeginRequest(); }
void TDataDirectory::WriteRequestField(std::span<const uint8_t> data) { Session.WriteRequestField(data); }
void TDataDirectory::FinishRequest() { Session.FinishRequest(); }
void TDataDirectory::SendRequest() { Session.SendRequest(); }
uint32_t TDataDirectory::ReadReplyField(std::span<uint8_t> buffer) { return Session.ReadReplyField(buffer); }
void TDataDirectory::EnsureConnected() { Session.EnsureConnected(); }
void TDataDirectory::CheckReplyError() { Session.CheckReplyError(); }

// The directory's exchange: its own reply loop answers the backup callbacks.
class TDirectoryExchange final : public TRequestExchange {
public:
    // Holds only a reference, so the directory must outlive the exchange; SendAndWait keeps the
    // exchange as a local for one request.
    explicit TDirectoryExchange(TDataDirectory& directory) : Directory(directory) {}
    uint16_t RequestCode() const override { return Directory.GetSession().GetRequestCode(); }
    void Send() override { Directory.GetSession().SendRequest(); }
    // Goes through the directory's loop instead of the session's own wait, so backup callbacks
    // arriving before the final reply are handled inside the exchange.
    void Wait() override { Directory.WaitForReply(); }
    bool Connected() const override { return Directory.GetSession().IsConnected(); }
    void Disconnect() override { Directory.GetSession().Disconnect(); }
    void Reconnect() override { Directory.GetSession().Reconnect(); }
    [[noreturn]] void RaiseLost() override {
        TDataSession& session = Directory.GetSession();
        session.Engine().RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = session.GetServerAddress()});
    }

private:
    TDataDirectory& Directory;
};

void TDataDirectory::SendAndWait() {
    TDirectoryExchange exchange(*this);
    RunRequestExchange(exchange);
}

// Loops until a reply arrives that is not a backup callback. That reply's fields are left unread
// here, for the request method that started the exchange.
void TDataDirectory::WaitForReply() {
    for (;;) {
        uint16_t kind = 0;
        Session.WaitForReply(kind);
        if (kind == BackupProgressCallback) {
            // The text field comes before the percentage in the callback, so it must be read
            // first.
            std::string text = ReadTextField();
            uint8_t percent[2] = {};
            ReadReplyField(percent);
            // The low byte comes first: bytes 0x32 and 0x00 give 50.
            DoBackupProgress(text, uint16_t(percent[0] | percent[1] << 8));
        } else if (kind == BackupLogCallback) {
            DoBackupLog(ReadTextField());
        } else {
            return;
        }
    }
}

// ---- Fields ----------------------------------------------------------------------------

void TDataDirectory::BeginDirectoryRequest(uint16_t code) {
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    WriteU32Field(RemoteHandle);
}

void TDataDirectory::WriteTextField(std::string_view text) { WriteRequestField(Bytes(text)); }

void TDataDirectory::WriteU32Field(uint32_t value) {
    // Shifts fix the order as low byte first whatever the host's byte order: 0x01020304 goes out
    // as 04 03 02 01.
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    WriteRequestField(bytes);
}

void TDataDirectory::WriteByteField(uint8_t value) { WriteRequestField({&value, 1}); }

// Reads into a buffer of fixed size, then copies out the reported length. The minimum keeps the
// copy inside the buffer when that length exceeds 4096.
std::string TDataDirectory::ReadTextField() {
    std::vector<uint8_t> buffer(MaxReplyTextLength);
    uint32_t length = ReadReplyField(buffer);
    return std::string(reinterpret_cast<const char*>(buffer.data()), std::min<size_t>(length, buffer.size()));
}

uint32_t TDataDirectory::ReadU32Field() {
    // Zeroed first, so bytes the read does not fill count as zero.
    uint8_t bytes[4] = {};
    ReadReplyField(bytes);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

uint8_t TDataDirectory::ReadByteField() {
    uint8_t value = 0;
    ReadReplyField({&value, 1});
    return value;
}

// ---- Backup requests ---------------------------------------------------------------------

bool TDataDirectory::RemoteBackup(const std::string& fileName, const std::string& description,
                                  uint8_t compression, const std::vector<std::string>& tableNames,
                                  bool reportProgress, bool reportLog) {
    // Lives until the method returns, so it spans building the request, the exchange and reading
    // the reply.
    TRequestScope scope(Session);
    BeginDirectoryRequest(REQUEST_BACKUP);
    WriteTextField(fileName);
    WriteTextField(description);
    WriteByteField(compression);
    // The count goes ahead of the names; an empty list sends 0 and no name fields.
    WriteU32Field(uint32_t(tableNames.size()));
    for (const std::string& name : tableNames) WriteTextField(name);
    WriteByteField(reportProgress ? 1 : 0);
    WriteByteField(reportLog ? 1 : 0);
    FinishRequest();
    SendAndWait();
    // Must come before the result byte is read, so an error reply is not taken for a result.
    CheckReplyError();
    return ReadByteField() != 0;
}

bool TDataDirectory::RemoteGetBackupInfo(const std::string& fileName, std::string& description,
                                         std::vector<std::string>& tableNames, double& dateTime) {
    TRequestScope scope(Session);
    BeginDirectoryRequest(REQUEST_BACKUPINFO);
    WriteTextField(fileName);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    // On a zero byte the method returns before touching the output parameters, so the caller's
    // values stay as they were.
    if (ReadByteField() == 0) return false;
    // The reads follow the reply's field order: description, time stamp, name count, names.
    // Changing the order would misread every later field.
    description = ReadTextField();
    std::array<uint8_t, TBackupFormat::DateTimeSize> stamp{};
    ReadReplyField(stamp);
    dateTime = DecodeBackupDouble(stamp);
    // Drops names the caller already had, so a count of 0 yields an empty list.
    tableNames.clear();
    uint32_t count = ReadU32Field();
    for (uint32_t i = 0; i < count; ++i) tableNames.push_back(ReadTextField());
    return true;
}

bool TDataDirectory::RemoteRestore(const std::string& fileName, const std::vector<std::string>& tableNames,
                                   bool reportProgress, bool reportLog) {
    TRequestScope scope(Session);
    // Unlike a backup request, this one carries no description or compression byte: the name count
    // follows the file name directly.
    BeginDirectoryRequest(REQUEST_RESTORE);
    WriteTextField(fileName);
    WriteU32Field(uint32_t(tableNames.size()));
    for (const std::string& name : tableNames) WriteTextField(name);
    WriteByteField(reportProgress ? 1 : 0);
    WriteByteField(reportLog ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    return ReadByteField() != 0;
}

}  // namespace varnok4
