// Backup and restore of a database (the file layout is in backup_format.h).
//
// A backup holds the transaction range of the database while it runs, so other
// programs' writers wait and readers go on; each table is opened shared and its
// files are copied as the sizes their headers imply. A restore holds the
// transaction and write ranges, writes each selected table's files under
// temporary names first and replaces the table's files only when all of them
// are complete: the old files are moved aside (each under an exclusive lock, so
// a table another program holds open is not touched), the new ones renamed into
// place, and the old ones deleted. Whatever fails before the new files are in
// place leaves the old table as it was.
#include <algorithm>
#include <array>
#include <exception>

#include "gen4/engine/formats/backup_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/collation.h"
#include "gen4/support/md5.h"
#include "gen4/support/text_utils.h"
#include "platform/datefmt.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

// The extension of the files a restore writes before they take their places.
inline constexpr const char* RestoreTempExtension = ".tmp";

std::string NowText() { return platform::DateTimeToStr(platform::Now()); }

// The name after the last separator or drive colon.
std::string FileNamePart(std::string_view path) {
    size_t at = path.find_last_of("\\/:");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The message of whatever a backup or restore ran into.
std::string FailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Reads the items of a backup from its file, each whole or not at all (a short
// read raises 9217 with the file's name).
class TBackupReader {
public:
    explicit TBackupReader(TEngineFile& stream) : Stream(stream) {}

    template <size_t N>
    std::array<uint8_t, N> Bytes() {
        std::array<uint8_t, N> bytes{};
        Stream.Read(bytes.data(), int32_t(N), false);
        return bytes;
    }
    uint32_t U32() { return DecodeBackupU32(Bytes<TBackupFormat::CountSize>()); }
    int64_t I64() { return DecodeBackupI64(Bytes<TBackupFormat::FileSizeSize>()); }
    double Double() { return DecodeBackupDouble(Bytes<TBackupFormat::DateTimeSize>()); }
    std::string String() {
        uint8_t length = Bytes<1>()[0];
        std::string text(length, '\0');
        if (length > 0) Stream.Read(text.data(), length, false);
        return text;
    }

private:
    TEngineFile& Stream;
};

// Progress of a restored file: the copy reports its temporary name, the log
// reader wants the table's own.
struct TRestoreProgress {
    TDataDirectory* Directory;
    std::string FileName;
    static void Report(void* context, const std::string&, int32_t percent) {
        auto* progress = static_cast<TRestoreProgress*>(context);
        progress->Directory->DoBackupProgress(progress->FileName, uint16_t(percent));
    }
};

// One file of a table being restored.
struct TRestoredFile {
    std::string Target;  // folder and stored name
    std::string Temp;    // where the new file is written; empty until made
    std::string Aside;   // where the old file waits to be deleted; empty when none
    bool Placed = false;  // the new file has taken the target's name
};

}  // namespace

// ---- Hooks ---------------------------------------------------------------------------

void TDataDirectory::SetBackupProgressHook(void* context, TBackupProgressRoutine routine) {
    ProgressHook.Context = context;
    ProgressHook.Routine = routine;
}

void TDataDirectory::SetBackupLogHook(void* context, TBackupLogRoutine routine) {
    LogHook.Context = context;
    LogHook.Routine = routine;
}

void TDataDirectory::DoBackupProgress(const std::string& text, uint16_t percent) {
    if (!ProgressHook.Installed()) return;
    if (IsRemote()) {
        ProgressHook.Routine(ProgressHook.Context, text, percent);
        return;
    }
    const TDataEngine& engine = Session.Engine();
    const std::string base = StripFileExtension(text);
    const std::string extension = text.size() > base.size() ? text.substr(base.size()) : std::string();
    const char* label = nullptr;
    if (CompareNamesNoCase(extension, engine.TableDataExtension()) == 0)
        label = " (data)";
    else if (CompareNamesNoCase(extension, engine.TableIndexExtension()) == 0)
        label = " (indexes)";
    else if (CompareNamesNoCase(extension, engine.TableBlobExtension()) == 0)
        label = " (BLOBs)";
    if (label == nullptr) return;
    ProgressHook.Routine(ProgressHook.Context, base + label, percent);
}

void TDataDirectory::DoBackupLog(const std::string& text) {
    if (LogHook.Installed()) LogHook.Routine(LogHook.Context, text);
}

void TDataDirectory::CopyProgress(void* context, const std::string& fileName, int32_t percent) {
    static_cast<TDataDirectory*>(context)->DoBackupProgress(fileName, uint16_t(percent));
}

// ---- Backup ----------------------------------------------------------------------------

bool TDataDirectory::Backup(const std::string& fileName, const std::string& description,
                            uint8_t compression, const std::vector<std::string>& tableNames,
                            bool reportProgress, bool reportLog) {
    if (IsRemote()) {
        return RemoteBackup(fileName, description, compression, tableNames, reportProgress, reportLog);
    }
    TEngineFile stream;
    try {
        CommitForMaintenance();
        DoBackupLog("Backup of database " + GetDisplayName() + " started at " + NowText());
        Locks->TransLockDatabase();
        try {
            stream.FileName = fileName;
            stream.Exclusive = true;
            stream.CreateFile();
            DoBackupLog("Backup file " + fileName + " created");
            WriteBackup(description, compression, tableNames, stream);
            stream.Flush();
            stream.Close();
        } catch (...) {
            try {
                Locks->TransUnlockDatabase();
            } catch (const std::exception&) {
                // The backup's own failure is the one to report.
            }
            throw;
        }
        Locks->TransUnlockDatabase();
        DoBackupLog("Backup of database " + GetDisplayName() + " completed at " + NowText());
        return true;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (stream.IsOpen) {
            // A half-written backup must not pass for a whole one.
            stream.Close();
            try {
                stream.Delete();
            } catch (const std::exception&) {
                // It stays; its own end is missing, which a restore notices.
            }
        }
        DoBackupLog("Error during backup of database " + GetDisplayName() + " - " + FailureText(failure));
        return false;
    }
}

void TDataDirectory::WriteBackup(const std::string& description, uint8_t compression, const std::vector<std::string>& tableNames,
                                 TEngineFile& stream) {
    TDataEngine& engine = Session.Engine();
    std::vector<std::string> names;
    for (const std::string& name : tableNames) names.push_back(TableKey(name));
    TBackupHeader header;
    header.Digest = engine.EngineSignatureDigest();
    header.DateTime = platform::Now();
    header.Description = description;
    header.TableNames = names;
    std::vector<uint8_t> bytes;
    EncodeBackupHeader(header, bytes);
    stream.Write(bytes.data(), int32_t(bytes.size()));

    for (const std::string& name : names) {
        DoBackupLog("Starting backup of table " + name);
        TDirectoryTable* table = OpenTable(name, {}, false, false, false, false, false, true);
        try {
            const uint32_t blobFields = uint32_t(std::max(table->GetBlobFieldCount(), 0));
            struct TPart {
                TTableFileKind Kind;
                int64_t Size;
                const char* Label;
            };
            std::vector<TPart> parts = {{tfData, table->GetDataFileSize(), " (data) "},
                                        {tfIndex, table->GetIndexFileSize(), " (index) "}};
            if (blobFields > 0) parts.push_back({tfBlob, table->GetBlobFileSize(), " (BLOBs) "});
            for (const TPart& part : parts) {
                TEngineFile* file = table->GetTableFile(part.Kind);
                if (file == nullptr || file->File == nullptr) RaiseError(VARNOK_READERR, table->GetTableName());
                bytes.clear();
                EncodeBackupFileEntry(FileNamePart(file->FileName), part.Kind == tfData ? &blobFields : nullptr,
                                      part.Size, bytes);
                stream.Write(bytes.data(), int32_t(bytes.size()));
                DoBackupLog("Backing up table " + name + part.Label + std::to_string(part.Size) + " bytes");
                // Exactly the recorded size: a reader finds the next entry by it.
                int32_t result = engine.CopyFileToStream(file->File, file->Handle, stream.File, stream.Handle,
                                                         int32_t(compression), this, &CopyProgress,
                                                         int32_t(GetProgressStep()), part.Size);
                if (result < 0) RaiseError(uint16_t(-result), table->GetTableName());
            }
            DoBackupLog("Backup of table " + name + " completed");
        } catch (...) {
            try {
                CloseTable(table, false, false, false, false);
            } catch (const std::exception&) {
                // The backup's own failure is the one to report.
            }
            throw;
        }
        CloseTable(table, false, false, false, false);
    }
}

// ---- Backup information ---------------------------------------------------------------------

bool TDataDirectory::GetBackupInfo(const std::string& fileName, std::string& description,
                                   std::vector<std::string>& tableNames, double& dateTime) {
    if (IsRemote()) return RemoteGetBackupInfo(fileName, description, tableNames, dateTime);
    try {
        TEngineFile stream;
        stream.FileName = fileName;
        stream.Exclusive = true;
        stream.Open();
        ReadBackupInfo(stream, description, tableNames, dateTime);
        stream.Close();
        return true;
    } catch (...) {
        return false;
    }
}

void TDataDirectory::ReadBackupInfo(TEngineFile& stream, std::string& description,
                                    std::vector<std::string>& tableNames, double& dateTime) {
    TDataEngine& engine = Session.Engine();
    TBackupReader reader(stream);
    const auto digest = reader.Bytes<TBackupFormat::DigestSize>();
    if (!engine.AcceptsSignature(digest)) RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
    reader.I64();  // the writer's version: every version reads the same layout
    dateTime = reader.Double();
    description = reader.String();
    tableNames.clear();
    const uint32_t count = reader.U32();
    // Each name takes at least its length byte: a count beyond the file's
    // remaining bytes cannot be valid.
    const int64_t position = stream.Seek(SeekFromCurrent, 0);
    if (int64_t(count) > stream.GetSize() - position) RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
    for (uint32_t i = 0; i < count; ++i) tableNames.push_back(reader.String());
}

// ---- Restore -----------------------------------------------------------------------------------

bool TDataDirectory::Restore(const std::string& fileName, const std::vector<std::string>& tableNames,
                             bool reportProgress, bool reportLog) {
    if (IsRemote()) return RemoteRestore(fileName, tableNames, reportProgress, reportLog);
    try {
        CommitForMaintenance();
        DoBackupLog("Restore of database " + GetDisplayName() + " started at " + NowText());
        Locks->TransLockDatabase();
        TEngineFile stream;
        try {
            stream.FileName = fileName;
            stream.Exclusive = true;
            stream.Open();
            DoBackupLog("Backup file " + fileName + " read");
            Locks->WriteLockDatabase();
            try {
                RestoreTables(stream, tableNames);
            } catch (...) {
                try {
                    Locks->WriteUnlockDatabase();
                } catch (const std::exception&) {
                    // The restore's own failure is the one to report.
                }
                throw;
            }
            Locks->WriteUnlockDatabase();
            stream.Close();
        } catch (...) {
            stream.Close();
            try {
                Locks->TransUnlockDatabase();
            } catch (const std::exception&) {
                // The restore's own failure is the one to report.
            }
            throw;
        }
        Locks->TransUnlockDatabase();
        DoBackupLog("Restore of database " + GetDisplayName() + " completed at " + NowText());
        return true;
    } catch (...) {
        DoBackupLog("Error during restore of database " + GetDisplayName() + " - " +
                    FailureText(std::current_exception()));
        return false;
    }
}

void TDataDirectory::RestoreTables(TEngineFile& stream, const std::vector<std::string>& tableNames) {
    std::string description;
    std::vector<std::string> storedNames;
    double dateTime = 0;
    ReadBackupInfo(stream, description, storedNames, dateTime);
    TBackupReader reader(stream);
    TEngineFile skipper;
    for (size_t section = 0; section < storedNames.size(); ++section) {
        const std::string dataFileName = reader.String();
        const uint32_t blobFields = reader.U32();
        const int64_t dataSize = reader.I64();
        if (dataSize < 0) RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
        const std::string table = StripFileExtension(dataFileName);
        const bool selected = std::any_of(tableNames.begin(), tableNames.end(), [&](const std::string& name) {
            return CompareNamesNoCase(table, TableKey(name)) == 0;
        });
        if (selected) {
            RestoreTable(stream, dataFileName, blobFields, dataSize);
            continue;
        }
        skipper.SkipInStream(stream, dataSize);
        for (int32_t more = blobFields > 0 ? 2 : 1; more > 0; --more) {
            reader.String();
            const int64_t size = reader.I64();
            if (size < 0) RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
            skipper.SkipInStream(stream, size);
        }
    }
}

void TDataDirectory::RestoreTable(TEngineFile& stream, const std::string& dataFileName,
                                  uint32_t blobFieldCount, int64_t dataSize) {
    TDataEngine& engine = Session.Engine();
    const bool inMemory = IsInMemory();
    const std::string table = StripFileExtension(dataFileName);
    DoBackupLog("Starting restore of table " + table);

    // A stored name is written into the database's folder: only a bare name of
    // this table's own, and no file of another kind, may come from the backup.
    std::vector<std::string> storedNames;
    auto checkName = [&](const std::string& name) {
        const bool bare = !name.empty() && !HasPathPart(name) && name.find('/') == std::string::npos &&
                          name != "." && name != "..";
        const bool ownName = CompareNamesNoCase(StripFileExtension(name), table) == 0;
        const bool repeated = std::any_of(storedNames.begin(), storedNames.end(), [&](const std::string& other) {
            return CompareNamesNoCase(other, name) == 0;
        });
        const bool lockOrJournal = platform::SameText(name, engine.LockFileName()) ||
                                   platform::SameText(name, CommitJournalName(engine));
        if (!bare || !ownName || repeated || lockOrJournal) {
            RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
        }
        storedNames.push_back(name);
    };

    std::vector<TRestoredFile> files;
    try {
        int32_t index;
        if (FindTable(table, index)) ReleaseIdleTable(Tables[size_t(index)].get(), table);

        const char* labels[] = {" (data) ", " (indexes) ", " (BLOBs) "};
        const int32_t sections = blobFieldCount > 0 ? 3 : 2;
        for (int32_t kind = 0; kind < sections; ++kind) {
            std::string name = dataFileName;
            int64_t size = dataSize;
            if (kind > 0) {
                TBackupReader reader(stream);
                name = reader.String();
                size = reader.I64();
                if (size < 0) RaiseError(VARNOK_BADSIGNATURE, stream.FileName);
            }
            checkName(name);
            TRestoredFile& file = files.emplace_back();
            file.Target = Path + name;
            engine.MakeTempFileName(Path, RestoreTempExtension, inMemory, file.Temp);
            TEngineFile out;
            out.FileName = file.Temp;
            out.InMemory = inMemory;
            out.Exclusive = true;
            try {
                out.CreateFile();
            } catch (...) {
                file.Temp.clear();
                throw;
            }
            DoBackupLog("Restoring table " + table + labels[kind] + std::to_string(size) + " bytes");
            TRestoreProgress progress{this, file.Target};
            int32_t result = engine.CopyFileFromStream(out.File, out.Handle, stream.File, stream.Handle, size,
                                                       &progress, &TRestoreProgress::Report,
                                                       int32_t(GetProgressStep()));
            if (result < 0) RaiseError(uint16_t(-result), table);
            // The new file must be whole on disk before the old one gives way.
            if (!inMemory) out.Flush();
            out.Close();
        }

        // Every new file is complete: the old ones move aside, each under an
        // exclusive lock that fails while another program has the table open.
        for (TRestoredFile& file : files) {
            if (!engine.FileExists(file.Target, inMemory)) continue;
            std::string aside;
            engine.MakeTempFileName(Path, RestoreTempExtension, inMemory, aside);
            // The name was taken by creating an empty file; the rename must not
            // replace anything.
            if (!inMemory) engine.DeleteFile(aside, inMemory);
            int32_t result = engine.RenameFile(file.Target, inMemory, aside);
            if (result < 0) RaiseError(uint16_t(-result), table);
            file.Aside = aside;
        }
        for (TRestoredFile& file : files) {
            int32_t result = engine.RenameFile(file.Temp, inMemory, file.Target);
            if (result < 0) RaiseError(uint16_t(-result), table);
            file.Placed = true;
        }
    } catch (...) {
        // The old table comes back whole: new files that took their place move
        // out again, and the old ones return.
        for (TRestoredFile& file : files) {
            if (file.Placed) engine.DeleteFile(file.Target, inMemory);
            else if (!file.Temp.empty()) engine.DeleteFile(file.Temp, inMemory);
            if (!file.Aside.empty()) engine.RenameFile(file.Aside, inMemory, file.Target);
        }
        throw;
    }
    for (TRestoredFile& file : files) {
        if (file.Aside.empty()) continue;
        int32_t result = engine.DeleteFile(file.Aside, inMemory);
        if (result < 0) RaiseError(uint16_t(-result), table);
    }
    DoBackupLog("Restore of table " + table + " completed");
}

}  // namespace varnok4
