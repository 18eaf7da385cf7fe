// Table maintenance of the cursor: deleting and renaming a closed table,
// emptying an open one, reading a table's headers (the data header with the
// password that opens it), and the forwarders the restructures use to put a
// table's files aside and move a new table in. Copying and optimizing are in
// data_cursor_copy.cpp.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/tables/table_passwords.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;

std::atomic<TOldDataHeaderReader*> OldHeaderReader{nullptr};

// The data file of a closed table, read for its header; its failures name the
// cursor's table and database.
class THeaderFile final : public TEngineFile {
public:
    explicit THeaderFile(TDataCursor& cursor) : Cursor(cursor) {}
    std::string GetTableName() override { return Cursor.GetDisplayName(); }

protected:
    std::string GetErrorDatabaseName() override { return Cursor.GetDatabaseName(); }

private:
    TDataCursor& Cursor;
};

// Reading the header asks for an encrypted table's password: a table nobody
// may open can be neither deleted nor renamed.
void RequireTablePassword(TDataCursor& cursor) {
    std::array<uint8_t, L::HeaderSize> header{};
    std::string password;
    cursor.GetDataHeader(header, password);
    std::fill(password.begin(), password.end(), '\0');
}

}  // namespace

TOldDataHeaderReader* RegisterOldDataHeaderReader(TOldDataHeaderReader* reader) {
    return OldHeaderReader.exchange(reader);
}

void TDataCursor::DeleteTable() {
    CommitDatabaseTransaction();
    CheckClosed();
    RequireTablePassword(*this);
    if (IsRemote()) return RemoteDeleteTable();
    Directory.DeleteTable(TableName);
}

void TDataCursor::RenameTable(const std::string& newName) {
    CommitDatabaseTransaction();
    CheckClosed();
    RequireTablePassword(*this);
    if (IsRemote()) return RemoteRenameTable(newName);
    Directory.RenameTable(TableName, nullptr, false, newName);
}

void TDataCursor::EmptyTable() { EmptyOpenTable(false); }

void TDataCursor::ResetTemporaryTable() { EmptyOpenTable(Temporary && !IsRemote()); }

void TDataCursor::EmptyOpenTable(bool keepLength) {
    CommitDatabaseTransaction();
    CheckExclusive();
    CheckNotReadOnly();
    if (IsRemote()) return RemoteEmptyTable();
    if (Table == nullptr) GetPages();  // raises: the table is closed
    // The parameters live in the index file's pages: held here, they are
    // written into the emptied file when the cursor closes.
    GetTextIndexParams();
    FreeAllBlobs(true, true);
    Table->EmptyFiles(keepLength);
    TextIndexParamsChanged = true;
    UpdateViewState();
    // The table is ours alone and holds no record: the beginning is nowhere,
    // as a walk to the first key would find, without the walk. The place is
    // not marked: it is filled again at once, and the next SetToBegin walks.
    BeginMark.Valid = false;
    ClearPosition();
    ClearRecordBuffer(CurrentRecord.data());
    ComputeFields(CurrentRecord.data());
}

void TDataCursor::GetIndexHeader(std::array<uint8_t, 512>& header) {
    if (IsRemote()) RequireRemoteCursor();
    if (Table != nullptr) header = Table->GetIndexHeader();
}

void TDataCursor::GetBlobHeader(std::array<uint8_t, 512>& header) {
    if (IsRemote()) RequireRemoteCursor();
    if (Table != nullptr) header = Table->GetBlobHeader();
}

void TDataCursor::ReplaceTableWith(TDataDirectory& workDatabase, const std::string& workName, bool keepBackup) {
    // The old files take the backup names first: a failed move puts them back,
    // so the table is never lost between the two steps.
    RenameToBackup();
    try {
        workDatabase.RenameTable(workName, &Directory, false, TableName);
    } catch (...) {
        try {
            Directory.ReturnMovedTable(TableName, workDatabase, workName);
            Directory.RestoreTableBackup(TableName);
        } catch (const std::exception&) {
            // The move's failure is the one to report; the old files then stay
            // under the backup names.
        }
        throw;
    }
    if (!keepBackup) Directory.DeleteTableBackup(TableName);
}

void TDataCursor::RenameToBackup() {
    if (IsRemote()) RequireRemoteCursor();
    CheckClosed();
    Directory.RenameTable(TableName, nullptr, true, TableName);
}

void TDataCursor::MoveTableTo(TDataDirectory& directory, const std::string& newName) {
    if (IsRemote()) RequireRemoteCursor();
    CheckClosed();
    Directory.RenameTable(TableName, &directory, false, newName);
}

void TDataCursor::GetDataHeader(std::array<uint8_t, L::HeaderSize>& header, std::string& password) {
    if (IsRemote()) return RemoteGetDataHeader(header, password);
    password.clear();
    TDataSession& session = GetSession();
    std::span<const uint8_t, PasswordDigestSize> storedDigest(&header[L::PasswordDigestOffset],
                                                              PasswordDigestSize);

    if (Active) {
        header = Table->GetDataHeader();
        if (header[L::EncryptedOffset] != 0) {
            if (const TDataPassword* found = session.FindTablePassword(storedDigest)) password = found->Password();
        }
        return;
    }

    TDataEngine& engine = session.Engine();
    THeaderFile file(*this);
    file.FileName = Directory.GetPath() + TableName + engine.TableDataExtension();
    file.InMemory = Directory.IsInMemory();
    file.Open();
    std::array<uint8_t, L::HeaderSize> image{};
    int32_t count = 0;
    {
        TEngineFileLock lock(file);
        if (file.Seek(SeekFromStart, 0) != 0) RaiseError(VARNOK_READERR);
        count = file.Read(image.data(), L::HeaderSize, true);
    }
    file.Close();
    if (count <= L::VersionOffset) RaiseError(VARNOK_HEADERCORRUPT);

    const uint8_t version = image[L::VersionOffset];
    if (!TDataEngine::IsValidTableVersion(version)) RaiseError(VARNOK_BADSIGNATURE);
    if (version < L::CurrentVersion) {
        TOldDataHeaderReader* reader = OldHeaderReader.load();
        if (reader == nullptr) RaiseError(VARNOK_OLDVERSION);
        std::string oldPassword;
        reader->Convert(*this, std::span<const uint8_t>(image.data(), size_t(count)), header, oldPassword);
        // The old header stores the password itself: the session must know it.
        while (!oldPassword.empty() && !session.PasswordExists(oldPassword)) {
            if (!session.DoPassword()) {
                std::fill(oldPassword.begin(), oldPassword.end(), '\0');
                RaiseError(VARNOK_NOTSUFFTABLERIGHTS);
            }
        }
        password.swap(oldPassword);
        return;
    }

    if (count < L::HeaderSize) RaiseError(VARNOK_HEADERCORRUPT);
    TDataFileHeader values;
    DecodeDataFileHeader(image, values);
    TMD5Digest defaultDigest;
    MD5DigestOfText(DefaultEngineSignature, defaultDigest);
    if (!SameDigest(values.SignatureDigest, engine.EngineSignatureDigest()) &&
        !SameDigest(values.SignatureDigest, defaultDigest))
        RaiseError(VARNOK_BADSIGNATURE);
    header = image;
    if (values.Encrypted == 0) return;
    const TDataPassword* found = session.FindTablePassword(storedDigest);
    while (found == nullptr) {
        if (!session.DoPassword()) RaiseError(VARNOK_NOTSUFFTABLERIGHTS);
        found = session.FindTablePassword(storedDigest);
    }
    password = found->Password();
}

}  // namespace varnok4
