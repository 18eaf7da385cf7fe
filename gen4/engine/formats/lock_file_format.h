// The database lock file and the byte ranges that stand for locks.
//
// The file lists the names of every table ever used in the database; a table's
// position in the list is its slot, and the slot selects the bytes of the lock
// file whose locks stand for the table's read, write and transaction locks.
// Nobody reads or writes those bytes: they lie far beyond the end of the file.
//
// File layout (all integers little-endian):
//   offset 0   u32       change counter: advanced with every rewrite of the list
//   offset 4   u32       list length L = 4 + the bytes of all name entries
//   offset 8   L - 4     name entries in slot order: u8 length n, then n characters
// The file is L + 4 bytes long. Slot k (1-based) is the k-th entry. Entries are
// only ever appended, so a slot number never changes meaning while the file exists.
//
// Lock layout. E = `LockRegionEnd`, T = `HeaderLockStart` = E - 65535,
// B = `TableReadLockBase` = `TableWriteLockBase` = T - 4096, M = `MaxTableRecords`
// (all fixed by engine activation, see `TLockLayout`, which also holds the
// lengths). On the lock file:
//   header read lock        1 byte at T + r - 1, r in 1..65534       shared
//   header write lock       T .. E - 1                              exclusive
//   table k transaction     1 byte at T - k                         exclusive
//   database transaction    T - 4096 .. T - 1                       exclusive
//   table k read lock       1 byte at B - 65535k + r - 1            shared
//   table k write lock      B - 65535k .. B - 65535(k - 1) - 1      exclusive
//   database write lock     B - 4096 x 65535 .. B - 1               exclusive
// On each table's data file:
//   record n (1..M)         1 byte at E - n
//   whole table             E - M .. E - 1
//   semaphore n (1..1024)   1 byte at E - M - n
// "Shared" locks are single bytes at random places inside an exclusive range:
// two readers collide only when they draw the same byte (and the second then
// draws again), while a writer's range covers every byte a reader could hold.
//
// Invariants (checked by the tests for both layouts): every read byte of table k
// lies in its write range; the write ranges of slots 1..4096 tile the database
// write range; the transaction bytes tile the database transaction range; the
// header, transaction and table ranges never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok4 {

struct TLockLayout;

// ---- The file -------------------------------------------------------------------

constexpr int64_t LockFileCounterOffset = 0;  // u32 change counter
constexpr int64_t LockFileLengthOffset = 4;   // u32 list length L
constexpr int64_t LockFileEntriesOffset = 8;  // the name entries
constexpr int32_t LockFileHeaderSize = 8;     // counter and length

// Most slots a database has.
constexpr int32_t MaxLockFileSlots = 4096;
// Longest table name an entry holds (its length is one byte).
constexpr size_t MaxLockFileNameLength = 255;
// Largest list length a valid file can carry: 4 + every slot at its longest.
constexpr uint32_t MaxLockFileListLength = 4 + MaxLockFileSlots * (1 + MaxLockFileNameLength);
// The counter follows 2,147,483,647 with 1; 0 never appears in a written file.
constexpr uint32_t MaxLockFileCounter = 2147483647;

// The counter of the next rewrite of the list.
uint32_t NextLockFileCounter(uint32_t counter);

// Little-endian u32 at `bytes`.
uint32_t DecodeLockFileU32(const uint8_t* bytes);
void EncodeLockFileU32(uint32_t value, uint8_t* bytes);

// Whether a list length read from a file can be that of a valid list.
bool IsValidLockFileListLength(uint32_t listLength);

// Appends one entry (length byte, then the name cut to 255 characters).
void EncodeLockFileName(std::string_view name, std::vector<uint8_t>& image);
// Reads the entry at the start of `entries`: the bytes it takes (length byte
// and name), or 0 when it runs past the end.
size_t DecodeLockFileName(std::span<const uint8_t> entries, std::string& name);

// ---- Lock bytes -----------------------------------------------------------------

// Random offsets r of the shared locks run from 1 to 65534.
constexpr uint16_t MaxRandomLockOffset = 65534;

// A run of bytes to lock: `Length` bytes from `Offset`.
struct TLockBytes {
    int64_t Offset;
    int64_t Length;
};

// The header read lock is one byte at `HeaderReadLockBase` + r - 1.
int64_t HeaderReadLockBase(const TLockLayout& layout);
TLockBytes HeaderWriteLockBytes(const TLockLayout& layout);
// `slot` 1..4096.
TLockBytes TableTransLockBytes(const TLockLayout& layout, int32_t slot);
TLockBytes DatabaseTransLockBytes(const TLockLayout& layout);
// Table `slot`'s read lock is one byte at this base + r - 1.
int64_t TableReadLockBaseOf(const TLockLayout& layout, int32_t slot);
TLockBytes TableWriteLockBytes(const TLockLayout& layout, int32_t slot);
TLockBytes DatabaseWriteLockBytes(const TLockLayout& layout);

// Data-file locks: record `n` (1..MaxTableRecords), the whole record region and
// semaphore `n` (1..SemaphoreCount).
TLockBytes RecordLockBytes(const TLockLayout& layout, int64_t n);
TLockBytes RecordRegionLockBytes(const TLockLayout& layout);
TLockBytes SemaphoreLockBytes(const TLockLayout& layout, int32_t n);

}  // namespace varnok4
