/*
 * Gives an engine file its operations by forwarding them to the process's one engine object and to
 * the open file object that object hands out. Opening or creating obtains that object and a
 * handle, and the transfers, seeks and range locks then go through the pair until closing gives it
 * back. Existence checks, deleting and renaming work by name and need no open file. Negative
 * engine results and failed transfers become engine errors that carry the table name. When a
 * commit journal is attached, a write reports to it before any byte changes.
 */
#include "gen4/engine/files/engine_file.h"


#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/files/os_file.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Every engine file works for the process's one engine object.
TDataEngine& Engine() { return RequireDataEngine(); }

}  // namespace

TEngineFile::TEngineFile() = default;

// By now the derived part of the object is gone, so only this class's own closing can run; a
// derived class with more to do must do it in its own destructor.
TEngineFile::~TEngineFile() {
    if (IsOpen) TEngineFile::Close();
}

std::string TEngineFile::GetTableName() { return FileName; }

std::string TEngineFile::GetErrorDatabaseName() { return {}; }

void TEngineFile::RaiseFileError(uint16_t code, const std::string& tableName) {
    Engine().RaiseEngineError(code, {.DatabaseName = GetErrorDatabaseName(), .TableName = tableName});
}

// Engine calls answer with a negated error code on failure: -11 raises code 11, while 0 or a
// handle such as 5 passes.
void TEngineFile::CheckResult(int32_t result, const std::string& tableName) {
    if (result < 0) RaiseFileError(uint16_t(-result), tableName);
}

void TEngineFile::Open() {
    if (!Exists()) RaiseFileError(VARNOK_OSENOENT, GetTableName());
    // The registry writes its answers into these; a failed open keeps the
    // opener's wishes for the next attempt.
    bool readOnly = ReadOnly;
    bool readOnlyAttribute = false;
    TBaseFile* file = nullptr;
    int32_t handle = Engine().OpenFile(FileName, InMemory, file, readOnlyAttribute, readOnly, Exclusive,
                                       Temporary, Hidden);
    // Raises before any member is set, so a failed open leaves the object closed.
    CheckResult(handle, GetTableName());
    File = file;
    Handle = handle;
    ReadOnly = readOnly;
    ReadOnlyAttribute = readOnlyAttribute;
    IsOpen = true;
}

void TEngineFile::Close() {
    if (Handle > 0 && File != nullptr) {
        Engine().CloseFile(File, InMemory, Handle);
        File = nullptr;
        Handle = 0;
    }
    IsOpen = false;
}

void TEngineFile::CreateFile() {
    TBaseFile* file = nullptr;
    // Scratch is asked for only when the file is not in memory. The new file is left open, so no
    // separate open has to follow.
    int32_t handle = Engine().CreateFile(FileName, InMemory, file, Temporary, Hidden, Scratch && !InMemory);
    CheckResult(handle, GetTableName());
    File = file;
    Handle = handle;
    IsOpen = true;
}

void TEngineFile::Delete() { CheckResult(Engine().DeleteFile(FileName, InMemory), GetTableName()); }

void TEngineFile::Rename(const std::string& newName) {
    CheckResult(Engine().RenameFile(FileName, InMemory, newName), GetTableName());
    // Reached only when the engine's rename succeeded; after a failure the object still goes by
    // its old name.
    FileName = newName;
}

// The copy routines work on open file objects: a closed source cannot be read
// and a closed destination cannot be written.
void TEngineFile::CopyToFile(const std::string& targetName, int32_t level, int32_t progressStep,
                             TCopyProgressRoutine progress, void* context) {
    if (File == nullptr) RaiseFileError(VARNOK_READERR, GetTableName());
    CheckResult(Engine().CopyFileToFile(File, Handle, InMemory, targetName, level, context, progress,
                                        progressStep),
                GetTableName());
}

void TEngineFile::CopyFromFile(const std::string& sourceName, int32_t progressStep,
                               TCopyProgressRoutine progress, void* context) {
    if (File == nullptr) RaiseFileError(VARNOK_WRITEERR, FileName);
    CheckResult(Engine().CopyFileFromFile(File, Handle, sourceName, InMemory, context, progress,
                                          progressStep),
                FileName);
}

void TEngineFile::CopyToStream(TEngineFile& stream, int32_t level, int32_t progressStep,
                               TCopyProgressRoutine progress, void* context) {
    // A closed source is a read error and a closed destination a write error, both raised under
    // this object's table name, even when the stream is the closed one.
    if (File == nullptr) RaiseFileError(VARNOK_READERR, GetTableName());
    if (stream.File == nullptr) RaiseFileError(VARNOK_WRITEERR, GetTableName());
    CheckResult(Engine().CopyFileToStream(File, Handle, stream.File, stream.Handle, level, context,
                                          progress, progressStep),
                GetTableName());
}

void TEngineFile::CopyFromStream(TEngineFile& stream, void* context, int32_t progressStep,
                                 TCopyProgressRoutine progress, int64_t size) {
    if (stream.File == nullptr) RaiseFileError(VARNOK_READERR, GetTableName());
    if (File == nullptr) RaiseFileError(VARNOK_WRITEERR, GetTableName());
    CheckResult(Engine().CopyFileFromStream(File, Handle, stream.File, stream.Handle, size, context,
                                            progress, progressStep),
                GetTableName());
}

// Only the stream has to be open: this object's own file is not touched and merely lends its table
// name to the errors.
void TEngineFile::SkipInStream(TEngineFile& stream, int64_t size) {
    if (stream.File == nullptr) RaiseFileError(VARNOK_READERR, GetTableName());
    CheckResult(Engine().SkipFileInStream(stream.File, stream.Handle, size), GetTableName());
}

int32_t TEngineFile::Read(void* buffer, int32_t count, bool allowPartial) {
    // A closed file or a failing transfer is an error even where a short count
    // is acceptable: callers read a short count as the end of the file.
    int32_t read = File != nullptr ? File->Read(Handle, buffer, count) : -1;
    // With 512 bytes asked for and 100 read, this raises unless `allowPartial` is set, when 100 is
    // returned; -1 raises either way.
    if (read != count && (read < 0 || !allowPartial)) RaiseFileError(VARNOK_READERR, GetTableName());
    return read;
}

int32_t TEngineFile::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowPartial) {
    // A negative offset counts as a failed transfer, like a closed file, and never reaches the
    // file object.
    int32_t read = File != nullptr && offset >= 0 ? File->ReadAt(Handle, buffer, count, offset) : -1;
    if (read != count && (read < 0 || !allowPartial)) RaiseFileError(VARNOK_READERR, GetTableName());
    return read;
}

void TEngineFile::Write(const void* buffer, int32_t count) {
    if (Journal != nullptr && File != nullptr) {
        // Must run before the write below, while the file still holds the old bytes the journal
        // has to save. Seeking by 0 from the current position yields the offset without moving it.
        // A count of 0 goes in as null data, which tells the journal that the file ends here: at
        // position 4096, everything from 4096 on is about to go.
        Journal->BeforeWrite(*this, Seek(SeekFromCurrent, 0), count > 0 ? buffer : nullptr, count, SavedAhead);
    }
    // A short write is an error too, with no partial count returned to the caller.
    if (File == nullptr || File->Write(Handle, buffer, count) != count) {
        RaiseFileError(VARNOK_WRITEERR, GetTableName());
    }
}

void TEngineFile::Flush() {
    // Bytes the OS could not make durable are as good as unwritten.
    if (File != nullptr && !File->Flush(Handle)) RaiseFileError(VARNOK_WRITEERR, GetTableName());
}

int64_t TEngineFile::Seek(int32_t origin, int64_t offset) {
    return File != nullptr ? File->Seek(Handle, origin, offset) : 0;
}

// A closed file answers 0, just as an empty one does.
int64_t TEngineFile::GetSize() { return File != nullptr ? File->EndOf(Handle) : 0; }

bool TEngineFile::LockRange(bool lock, int64_t offset, int64_t length) {
    if (File == nullptr) return false;
    // The file object takes the length first and the offset second, the reverse of this method's
    // parameters.
    return lock ? File->LockRange(length, offset) : File->UnlockRange(length, offset);
}

TRangeWait TEngineFile::LockRangeWaiting(int64_t offset, int64_t length,
                                         std::chrono::steady_clock::time_point deadline) {
    if (File == nullptr) return TRangeWait::CannotWait;
    return File->LockRangeWaiting(length, offset, deadline);
}

bool TEngineFile::Exists() { return Engine().FileExists(FileName, InMemory); }

// Without an open file, locking and unlocking do nothing and raise nothing, so a return from here
// does not prove that a lock is held.
void TEngineFile::Lock() {
    if (File != nullptr) File->Lock();
}

void TEngineFile::Unlock() {
    if (File != nullptr) File->Unlock();
}

}  // namespace varnok4
