/*
 * Converts the lock file's counter, list length and name entries to and from bytes, and turns a
 * slot, record or semaphore number into the byte range whose lock stands for it. The functions
 * keep no state and do no locking or file access. Positions come from the caller's layout by
 * subtraction, so higher numbers lie at lower offsets.
 */
#include "gen4/engine/formats/lock_file_format.h"

#include <algorithm>

#include "gen4/engine/core/data_engine.h"

namespace varnok4 {

// Values past the maximum also restart at 1, and 0 advances to 1.
uint32_t NextLockFileCounter(uint32_t counter) {
    return counter >= MaxLockFileCounter ? 1 : counter + 1;
}

uint32_t DecodeLockFileU32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void EncodeLockFileU32(uint32_t value, uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

// The length counts its own 4 bytes, so an empty list has length 4.
bool IsValidLockFileListLength(uint32_t listLength) {
    return listLength >= 4 && listLength <= MaxLockFileListLength;
}

void EncodeLockFileName(std::string_view name, std::vector<uint8_t>& image) {
    size_t n = std::min(name.size(), MaxLockFileNameLength);
    image.push_back(uint8_t(n));
    image.insert(image.end(), name.begin(), name.begin() + ptrdiff_t(n));
}

size_t DecodeLockFileName(std::span<const uint8_t> entries, std::string& name) {
    if (entries.empty()) return 0;
    size_t n = entries[0];
    // A length byte of 5 needs 6 bytes here. An empty name returns 1, so 0 always means failure,
    // and `name` is then unchanged.
    if (n + 1 > entries.size()) return 0;
    name.assign(reinterpret_cast<const char*>(entries.data() + 1), n);
    return n + 1;
}

int64_t HeaderReadLockBase(const TLockLayout& layout) { return layout.HeaderLockStart; }

TLockBytes HeaderWriteLockBytes(const TLockLayout& layout) {
    return {layout.HeaderLockStart, layout.HeaderLockLength};
}

TLockBytes TableTransLockBytes(const TLockLayout& layout, int32_t slot) {
    return {layout.HeaderLockStart - slot, 1};
}

TLockBytes DatabaseTransLockBytes(const TLockLayout& layout) {
    return {layout.HeaderLockStart - layout.TableSlotCount, layout.TableSlotCount};
}

int64_t TableReadLockBaseOf(const TLockLayout& layout, int32_t slot) {
    return layout.TableReadLockBase - layout.TableReadLockLength * slot;
}

TLockBytes TableWriteLockBytes(const TLockLayout& layout, int32_t slot) {
    // Slots start at 1: slot 1 ends just below the base, whereas slot 0 would start at it.
    return {layout.TableWriteLockBase - layout.TableWriteLockLength * slot,
            layout.TableWriteLockLength};
}

TLockBytes DatabaseWriteLockBytes(const TLockLayout& layout) {
    return {layout.TableWriteLockBase - layout.DatabaseWriteLockLength,
            layout.DatabaseWriteLockLength};
}

TLockBytes RecordLockBytes(const TLockLayout& layout, int64_t n) {
    return {layout.DataFileLockRegionEnd - n, 1};
}

TLockBytes RecordRegionLockBytes(const TLockLayout& layout) {
    return {layout.SemaphoreLockBase, layout.RecordLockRegionLength};
}

TLockBytes SemaphoreLockBytes(const TLockLayout& layout, int32_t n) {
    return {layout.SemaphoreLockBase - n, 1};
}

}  // namespace varnok4
