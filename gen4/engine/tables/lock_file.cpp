#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/tables/lock_wait.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/formats/lock_file_format.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/os.h"
#include "platform/exceptions.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

TDataEngine& Engine() { return RequireDataEngine(); }

void Pause(int32_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The generator of the calling thread. A child process inherits its parent's
// state with the fork, so it seeds afresh when the process changed: two programs
// must not draw the same sequence of bytes.
struct TOffsetGenerator {
    uint32_t SeededIn = 0;  // process id at seeding, 0 before the first draw
    std::mt19937 Generator;
};
thread_local TOffsetGenerator tOffsetGenerator;

uint16_t RandomLockOffset() {
    TOffsetGenerator& state = tOffsetGenerator;
    uint32_t process = CurrentProcessId();
    if (state.SeededIn != process) {
        uint64_t clock = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        std::seed_seq seed{uint32_t(clock), uint32_t(clock >> 32), process, CurrentThreadId()};
        state.Generator.seed(seed);
        state.SeededIn = process;
    }
    std::uniform_int_distribution<uint32_t> belowLimit(0, MaxRandomLockOffset);
    return uint16_t(std::max<uint32_t>(1, belowLimit(state.Generator)));
}

// The lock file reports its failures with the database they belong to.
class TLockFile : public TEngineFile {
public:
    explicit TLockFile(const TDataDirectoryLocks& owner) : Owner(owner) {}

protected:
    std::string GetErrorDatabaseName() override { return Owner.GetDatabaseName(); }

private:
    const TDataDirectoryLocks& Owner;
};

}  // namespace

TDataDirectoryLocks::TDataDirectoryLocks(TDirectoryLockOwner* directory)
    : Directory(directory), LockFile(std::make_unique<TLockFile>(*this)) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
    FreeTableLocks();
    try {
        LockFile->Close();
    } catch (const std::exception&) {
        // Without an engine there is no handle to give back.
    }
    LockFile.reset();
    ResizeNameBuffer(0);
}

void TDataDirectoryLocks::FreeTableLocks() { TableLocks.clear(); }

void TDataDirectoryLocks::ResizeNameBuffer(size_t size) {
    NameBuffer.resize(size);
    if (size == 0) NameBuffer.shrink_to_fit();
}

std::string TDataDirectoryLocks::GetDatabaseName() const {
    return Directory != nullptr ? Directory->GetDisplayName() : std::string();
}

void TDataDirectoryLocks::RaiseLockError(uint16_t code) const {
    Engine().RaiseEngineError(code, {.DatabaseName = GetDatabaseName()});
}

uint16_t TDataDirectoryLocks::DrawLockOffset() { return RandomLockOffset(); }

// ---- Opening ------------------------------------------------------------------

void TDataDirectoryLocks::Open() {
    bool opened = false;
    try {
        LockFile->FileName = Directory->GetPath() + Engine().LockFileName();
        LockFile->InMemory = Directory->IsInMemory();
        LockFile->Hidden = true;

        if (!LockFile->Exists()) {
            try {
                LockFile->Exclusive = true;
                LockFile->CreateFile();
                ChangeCounter = 0;
                InitTableList();
                WriteTableList();
                LockFile->Close();
            } catch (const std::exception&) {
                LockFile->Close();
                // Nothing of this list reached the file; whatever the file holds
                // (another program may have made it meanwhile) is read below.
                FreeTableLocks();
                ChangeCounter = 0;
                NoLocks = true;
            }
        }
        LockFile->Exclusive = false;

        for (int32_t attempt = 0; attempt < LockFileOpenAttempts && LockFile->Exists(); ++attempt) {
            try {
                LockFile->Open();
                // A file we may not write (read-only attribute or read-only
                // media) cannot carry locks between programs.
                NoLocks = LockFile->ReadOnlyAttribute || LockFile->ReadOnly;
                if (TableLocks.empty()) {
                    ReadLockHeader();
                    try {
                        ReadTableList();
                    } catch (const std::exception&) {
                        ReadUnlockHeader();
                        throw;
                    }
                    ReadUnlockHeader();
                }
                opened = true;
                break;
            } catch (const std::exception&) {
                LockFile->Close();
            }
            Pause(LockFileOpenWaitTime);
        }
    } catch (const std::exception&) {
        // No engine or no directory: nothing can be locked.
    }
    if (!opened) NoLocks = true;
}

// ---- The name list --------------------------------------------------------------

void TDataDirectoryLocks::InitTableList() {
    FreeTableLocks();
    std::vector<std::string> names;
    Directory->GetTableNames(names);
    // Slots beyond the last one would lock bytes of other ranges; a table past
    // the limit gets 9480 when it is opened.
    size_t count = std::min(names.size(), size_t(MaxLockFileSlots));
    for (size_t i = 0; i < count; ++i) {
        TableLocks.push_back(std::make_unique<TDataTableLocks>(this, int32_t(i + 1), names[i]));
    }
}

void TDataDirectoryLocks::ReadTableList() {
    if (NoLocks) return;
    uint8_t header[LockFileHeaderSize];
    uint32_t counter;
    {
        TEngineFileLock hold(*LockFile);
        LockFile->Seek(SeekFromStart, LockFileCounterOffset);
        LockFile->Read(header, 4, false);
        counter = DecodeLockFileU32(header);
        if (counter == ChangeCounter) return;
        LockFile->Read(header + 4, 4, false);
        uint32_t listLength = DecodeLockFileU32(header + 4);
        if (!IsValidLockFileListLength(listLength)) {
            Engine().RaiseEngineError(VARNOK_READERR, {.DatabaseName = GetDatabaseName(),
                                                       .TableName = LockFile->FileName});
        }
        ResizeNameBuffer(listLength - 4);
        if (!NameBuffer.empty()) LockFile->Read(NameBuffer.data(), int32_t(NameBuffer.size()), false);
    }

    // Known slots stay as they are; entries beyond them become new slots, which
    // join only when the whole list is sound.
    std::vector<std::unique_ptr<TDataTableLocks>> added;
    std::span<const uint8_t> rest(NameBuffer);
    size_t entry = 0;
    while (!rest.empty()) {
        ++entry;
        size_t taken = 0;
        if (entry <= size_t(MaxLockFileSlots)) {
            if (entry > TableLocks.size()) {
                added.push_back(std::make_unique<TDataTableLocks>(this, int32_t(entry), std::string()));
                taken = added.back()->ReadName(rest);
            } else {
                std::string known;
                taken = DecodeLockFileName(rest, known);
            }
        }
        if (taken == 0) {
            Engine().RaiseEngineError(VARNOK_READERR, {.DatabaseName = GetDatabaseName(),
                                                       .TableName = LockFile->FileName});
        }
        rest = rest.subspan(taken);
    }
    for (auto& slot : added) TableLocks.push_back(std::move(slot));
    ChangeCounter = counter;
}

void TDataDirectoryLocks::WriteTableList() {
    if (NoLocks) return;
    uint32_t counter = NextLockFileCounter(ChangeCounter);
    NameBuffer.assign(LockFileHeaderSize, 0);
    for (const auto& slot : TableLocks) slot->WriteName(NameBuffer);
    EncodeLockFileU32(counter, NameBuffer.data() + LockFileCounterOffset);
    EncodeLockFileU32(uint32_t(NameBuffer.size() - LockFileLengthOffset),
                      NameBuffer.data() + LockFileLengthOffset);
    {
        // The entries go first and the counter and length last: a write that
        // fails part-way (a full disk) leaves the old list whole, since the old
        // length still ends before any entry that was not written.
        TEngineFileLock hold(*LockFile);
        int32_t entries = int32_t(NameBuffer.size()) - LockFileHeaderSize;
        if (entries > 0) {  // a write of no bytes would end the file there
            LockFile->Seek(SeekFromStart, LockFileEntriesOffset);
            LockFile->Write(NameBuffer.data() + LockFileEntriesOffset, entries);
        }
        LockFile->Seek(SeekFromStart, LockFileCounterOffset);
        LockFile->Write(NameBuffer.data(), LockFileHeaderSize);
        LockFile->Flush();
    }
    ChangeCounter = counter;
}

int32_t TDataDirectoryLocks::FindTable(const std::string& tableName) const {
    std::string_view name = std::string_view(tableName).substr(0, MaxLockFileNameLength);
    for (size_t i = 0; i < TableLocks.size(); ++i) {
        if (platform::SameText(TableLocks[i]->TableName, name)) return int32_t(i);
    }
    return -1;
}

void TDataDirectoryLocks::CheckTableLimit() {
    if (TableLocks.size() >= size_t(MaxLockFileSlots)) RaiseLockError(VARNOK_DATABASEFULL);
}

TDataTableLocks* TDataDirectoryLocks::GetTableLocks(const std::string& tableName) {
    WriteLockHeader();
    TDataTableLocks* result = nullptr;
    try {
        ReadTableList();
        int32_t index = FindTable(tableName);
        if (index >= 0) {
            result = TableLocks[size_t(index)].get();
        } else {
            CheckTableLimit();
            TableLocks.push_back(
                std::make_unique<TDataTableLocks>(this, int32_t(TableLocks.size()) + 1, tableName));
            try {
                WriteTableList();
            } catch (const std::exception&) {
                // A slot that is not in the file could be given to another
                // table by another program.
                TableLocks.pop_back();
                throw;
            }
            result = TableLocks.back().get();
        }
    } catch (const std::exception&) {
        try {
            WriteUnlockHeader();
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        throw;
    }
    WriteUnlockHeader();
    assert(result->Slot == FindTable(tableName) + 1 && TableLocks.size() <= size_t(MaxLockFileSlots));
    return result;
}

// ---- Header and database locks ----------------------------------------------------

void TDataDirectoryLocks::ReadLockHeader() {
    if (!LockRandomByte(HeaderReadOffset, HeaderLockRetryCount, HeaderLockWaitTime,
                        HeaderReadLockBase(Engine().LockLayout()))) {
        RaiseLockError(VARNOK_LOCKREADLOCK);
    }
}

void TDataDirectoryLocks::ReadUnlockHeader() {
    if (!UnlockRandomByte(HeaderReadOffset, HeaderReadLockBase(Engine().LockLayout()))) {
        RaiseLockError(VARNOK_LOCKREADUNLOCK);
    }
}

void TDataDirectoryLocks::WriteLockHeader() {
    TLockBytes bytes = HeaderWriteLockBytes(Engine().LockLayout());
    if (!LockRange(HeaderLockRetryCount, HeaderLockWaitTime, bytes.Length, bytes.Offset)) {
        RaiseLockError(VARNOK_LOCKWRITELOCK);
    }
}

void TDataDirectoryLocks::WriteUnlockHeader() {
    TLockBytes bytes = HeaderWriteLockBytes(Engine().LockLayout());
    if (!UnlockRange(bytes.Length, bytes.Offset)) RaiseLockError(VARNOK_LOCKWRITEUNLOCK);
}

void TDataDirectoryLocks::TransLockDatabase() {
    TDataEngine& engine = Engine();
    TLockBytes bytes = DatabaseTransLockBytes(engine.LockLayout());
    if (!LockRange(engine.TableTransLockRetryCount(), engine.TableTransLockWaitTime(), bytes.Length,
                   bytes.Offset)) {
        RaiseLockError(VARNOK_TRANSLOCK);
    }
    for (auto& slot : TableLocks) slot->Flags |= tlTransByteHeld;
}

void TDataDirectoryLocks::TransUnlockDatabase() {
    TLockBytes bytes = DatabaseTransLockBytes(Engine().LockLayout());
    if (!UnlockRange(bytes.Length, bytes.Offset)) RaiseLockError(VARNOK_TRANSUNLOCK);
    for (auto& slot : TableLocks) slot->Flags &= uint8_t(~tlTransByteHeld);
}

void TDataDirectoryLocks::WriteLockDatabase() {
    TDataEngine& engine = Engine();
    TLockBytes bytes = DatabaseWriteLockBytes(engine.LockLayout());
    if (!LockRange(engine.TableWriteLockRetryCount(), engine.TableWriteLockWaitTime(), bytes.Length,
                   bytes.Offset)) {
        RaiseLockError(VARNOK_TRANSLOCK);
    }
    for (auto& slot : TableLocks) slot->Flags |= tlWriteLockHeld;
}

void TDataDirectoryLocks::WriteUnlockDatabase() {
    TLockBytes bytes = DatabaseWriteLockBytes(Engine().LockLayout());
    if (!UnlockRange(bytes.Length, bytes.Offset)) RaiseLockError(VARNOK_TRANSUNLOCK);
    for (auto& slot : TableLocks) slot->Flags &= uint8_t(~tlWriteLockHeld);
}

// ---- Primitives -------------------------------------------------------------------

bool TDataDirectoryLocks::LockRandomByte(uint16_t& offset, int32_t tries, int32_t wait, int64_t base) {
    if (NoLocks) return true;
    // A read byte is kept from its reader only by a writer's range, held for
    // the few writes of one change. A reader the OS woke the moment the range
    // came free would take its byte before that writer's next change and
    // make every change wait for a read: between two programs that costs
    // more than it saves. So a reader tries again after a pause, and only
    // the locks writers wait for (the write byte, the range, records) are
    // waited for in the OS.
    TLockWait pause(tries, wait);
    for (;;) {
        uint16_t r = DrawLockOffset();
        if (LockFile->LockRange(true, base + r - 1, 1)) {
            offset = r;
            return true;
        }
        if (!pause.Next()) return false;
    }
}

bool TDataDirectoryLocks::UnlockRandomByte(uint16_t offset, int64_t base) {
    if (NoLocks) return true;
    return LockFile->LockRange(false, base + offset - 1, 1);
}

bool TDataDirectoryLocks::LockRange(int32_t tries, int32_t wait, int64_t length, int64_t offset) {
    if (NoLocks) return true;
    TLockWait pause(tries, wait);
    for (;;) {
        if (LockFile->LockRange(true, offset, length)) return true;
        // Held by another program: within the time the setting gives, the OS
        // hands the bytes over the moment their holder lets them go. Where it
        // cannot wait, the next attempt follows a pause.
        if (pause.Timed()) {
            const TRangeWait taken = LockFile->LockRangeWaiting(offset, length, pause.Deadline());
            if (taken == TRangeWait::Locked) return true;
            if (taken == TRangeWait::TimedOut) return false;
        }
        if (!pause.Next()) return false;
    }
}

bool TDataDirectoryLocks::UnlockRange(int64_t length, int64_t offset) {
    if (NoLocks) return true;
    return LockFile->LockRange(false, offset, length);
}

}  // namespace varnok4
