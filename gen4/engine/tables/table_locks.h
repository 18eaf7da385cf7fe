// One table's slot in the database lock file (lock_file.h) and the locks the
// slot stands for: a shared read lock (one random byte of the table's range), an
// exclusive write lock (the whole range) and an exclusive transaction byte.
//
// The table locks wait with the engine's lock settings (`TableReadLock*`,
// `TableWriteLock*`, `TableTransLock*`); each retry count n allows n + 1 attempts.
// A lock that fails leaves the flags as they were before the call, and a failed
// unlock leaves its flag set. While any lock of the slot is held a read lock is
// not taken again (the held lock covers the reader), and a held write lock or
// transaction byte is not taken twice: the lock calls then answer false.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnok4 {

class TDataDirectoryLocks;
class TSharedUnits;

// Bits of `TDataTableLocks::Flags`.
enum : uint8_t {
    tlReadLockHeld = 0x01,   // the read byte at `ReadOffset` is held
    tlWriteLockHeld = 0x02,  // the write range (or the database's) is held
    tlTransByteHeld = 0x04,  // the transaction byte (or the database's range) is held
};

class TDataTableLocks {
public:
    // `owner` outlives the slot; the name is cut to 255 characters.
    TDataTableLocks(TDataDirectoryLocks* owner, int32_t slot, const std::string& tableName);
    TDataTableLocks(const TDataTableLocks&) = delete;
    TDataTableLocks& operator=(const TDataTableLocks&) = delete;
    // Leaves the readers it joined.
    ~TDataTableLocks();

    // True when this call took the lock; false when a lock of the slot is held
    // already. 10225 when the retries run out.
    bool ReadLock();
    // Releases the read byte when it is held (10226 on failure), leaving the
    // readers joined first.
    void ReadUnlock();
    // With the read lock held: counts it among the readers that share the
    // data file's header (shared_units.h) until the lock goes, however it goes.
    void JoinReaders(std::shared_ptr<TSharedUnits> readers);
    // Takes the write range, first the transaction byte when `withTransByte` and
    // it is not held. True when this call took the transaction byte; false
    // without doing anything when the write lock is held. 10227 on failure.
    bool WriteLock(bool withTransByte);
    // Releases the write range when held and, when `withTransByte`, a held
    // transaction byte. 10228 on failure.
    void WriteUnlock(bool withTransByte);
    // True when this call took the transaction byte; 10229 on failure.
    bool TransLock();
    // Releases a held transaction byte; 10230 on failure.
    void TransUnlock();

    // The slot's entry of the list image: `ReadName` takes the name from the
    // entry at the start of `entries` and answers the bytes it takes (0 when the
    // entry runs past the end, leaving the name as it was); `WriteName` appends
    // the entry.
    size_t ReadName(std::span<const uint8_t> entries);
    void WriteName(std::vector<uint8_t>& image) const;

    // The database's display name, for messages.
    std::string GetDatabaseName() const;

    TDataDirectoryLocks* const Owner;
    const int32_t Slot;       // 1..4096
    std::string TableName;    // at most 255 characters
    uint8_t Flags = 0;        // tl* bits
    uint16_t ReadOffset = 0;  // r of the read byte held (1..65534)

private:
    [[noreturn]] void RaiseLockError(uint16_t code) const;
    void LeaveReaders();
    std::shared_ptr<TSharedUnits> Joined;  // the readers joined while the read lock is held
};

}  // namespace varnok4
