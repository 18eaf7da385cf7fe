// The cache machinery shared by the three table files.
//
// The data file caches records, the index file pages (one cache per index) and
// the BLOB file blocks. Each cached object derives from `TCachedBuffer`: its
// number in the file, a modified flag, a pin count and its links in the recency
// chain. `TBufferCache` keeps the objects of one cache in a hash table by number
// (number_table.h) and in the recency chain, tries the most recently used one
// before the table, chooses as victim the least recently used object that is neither
// modified nor pinned, grows its capacity by a fixed step when nothing can be
// evicted, and writes modified objects in runs of consecutive numbers. What is
// particular to a file (object pool, image size and layout, where images lie,
// the transaction state, the corruption code) it asks of its client.
//
// Invariants (asserted in the test build): numbers are listed once; every listed
// object is in the recency chain exactly once; a pinned
// or modified object is never evicted, reused or reloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen3/engine/formats/number_table.h"

namespace varnok3 {

// One cached record, page or block.
class TCachedBuffer {
public:
    virtual ~TCachedBuffer() = default;

    uint32_t Number = 0;     // record, page or block number (from 1)
    bool Modified = false;   // the object differs from the file
    int32_t Pins = 0;        // users holding it
    TCachedBuffer* LessRecent = nullptr;
    TCachedBuffer* MoreRecent = nullptr;

    void Pin() { ++Pins; }
    void Unpin() {
        if (Pins > 0) --Pins;
    }
    void ResetPins() { Pins = 0; }
};

// -1 when the buffer's number is below `number`, 1 when above, 0 when equal.
int CompareBufferNumber(const TCachedBuffer* buffer, uint32_t number);
// The order of two buffers by number: -1, 0 or 1.
int CompareBuffers(const TCachedBuffer* a, const TCachedBuffer* b);

// What a cache asks of the file that owns it.
class TBufferCacheClient {
public:
    virtual ~TBufferCacheClient() = default;
    // An object from the file's pool (or a new one), unpinned.
    virtual TCachedBuffer* AllocBufferObject() = 0;
    // Back to the pool (freed when the pool is full).
    virtual void FreeBufferObject(TCachedBuffer* buffer) = 0;
    // Zeroes the contents of an object just given its number; not modified.
    virtual void ClearBufferObject(TCachedBuffer* buffer) = 0;
    virtual bool CacheInTransaction() = 0;
    // Bytes of one image in the file, and the file offset of image n.
    virtual int32_t ImageSize() = 0;
    virtual int64_t ImageOffset(uint32_t number) = 0;
    // Writes the object's image (scrambled as the file wants it) into `image`;
    // clears its modified flag.
    virtual void SaveImage(TCachedBuffer* buffer, uint8_t* image) = 0;
    // Writes `bytes` bytes of consecutive images at the offset (raises on failure).
    virtual void WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) = 0;
    // Raises the file's corruption code (a listed object is missing).
    [[noreturn]] virtual void RaiseCacheCorrupt() = 0;
};

class TBufferCache {
public:
    TBufferCache(TBufferCacheClient& client, int32_t growthStep);
    ~TBufferCache();
    TBufferCache(const TBufferCache&) = delete;
    TBufferCache& operator=(const TBufferCache&) = delete;

    // The cached object of number n, moved to the most recently used end; null
    // on a miss.
    TCachedBuffer* Find(uint32_t number);
    // The cached object of number n without touching the recency order.
    TCachedBuffer* Listed(uint32_t number) const { return Members.Find(number); }
    // A cleared object for n (not listed yet: the client's corruption code when
    // it is), listed and made most recent: a fresh one while the cache is below
    // capacity, else the least recently used clean unpinned one (after a flush
    // when none is and the file is not in a transaction), else a fresh one with
    // the capacity grown by the step.
    TCachedBuffer* Acquire(uint32_t number);
    // Takes the images of a read window into the cache: `images` holds `count`
    // consecutive images of `imageSize` bytes from number `first`. An object not
    // cached is acquired; a cached one that is neither modified nor pinned is
    // reloaded; the others keep their contents. The asked number is taken last,
    // so that it ends most recent. `load(object, image)` fills an object; one
    // whose load throws leaves the cache. The object of `number`, null when the
    // window does not hold it.
    template <class Load>
    TCachedBuffer* TakeWindow(uint32_t first, int32_t count, uint32_t number, uint8_t* images, int32_t imageSize,
                              Load load) {
        auto take = [&](uint32_t n) {
            TCachedBuffer* buffer = Find(n);
            if (buffer && (buffer->Modified || buffer->Pins > 0)) return buffer;
            if (!buffer) buffer = Acquire(n);
            try {
                load(buffer, images + std::size_t(n - first) * std::size_t(imageSize));
            } catch (...) {
                Discard(buffer);
                throw;
            }
            return buffer;
        };
        for (uint32_t n = first; n < first + uint32_t(count); ++n)
            if (n != number) take(n);
        return number >= first && number - first < uint32_t(count) ? take(number) : nullptr;
    }
    // One read of `count` images from number `first` at file offset `position`
    // into `area`, as the read in progress, then `TakeWindow` of the whole images
    // read. `read(buffer, bytes)` transfers and returns the bytes read. The read
    // in progress ends also when the read or a load fails.
    template <class Read, class Load>
    TCachedBuffer* ReadWindow(int64_t position, uint32_t first, int32_t count, uint32_t number, int32_t imageSize,
                              std::vector<uint8_t>& area, Read read, Load load) {
        const int32_t bytes = count * imageSize;
        if (area.size() < std::size_t(bytes)) area.resize(std::size_t(bytes));
        BeginRead(position, bytes);
        try {
            const int32_t images = read(area.data(), bytes) / imageSize;
            TCachedBuffer* out = TakeWindow(first, images, number, area.data(), imageSize, load);
            EndRead();
            return out;
        } catch (...) {
            EndRead();
            throw;
        }
    }
    // Writes every modified unpinned object outside the read in progress, a run of
    // consecutive numbers in one write of at most `WriteAreaBytes` (or one image)
    // at a time; true when anything was written.
    bool Flush();
    static constexpr size_t WriteAreaBytes = 256 << 10;  // most bytes one flush write takes
    // Removes the least recently used clean unpinned object (flushing first when
    // none is); false when none can go.
    bool EvictOne();
    // Evicts until the list fits `limit`; the capacity becomes max(count, limit).
    void Trim(int32_t limit);
    // Every object back to the pool without writing.
    void FreeAll();
    // One unpinned object back to the pool without writing (one whose image
    // proved corrupt, so that no later look-up finds it).
    void Discard(TCachedBuffer* buffer);

    // The read in progress: objects whose images lie in [position, position +
    // bytes) are not written while it lasts.
    void BeginRead(int64_t position, int64_t bytes) {
        ReadPosition = position;
        ReadBytes = bytes;
    }
    void EndRead() { ReadPosition = ReadBytes = 0; }

    int32_t Count() const { return int32_t(Members.Size()); }
    int32_t Capacity() const { return ListCapacity; }
    void SetCapacity(int32_t capacity) { ListCapacity = capacity < 1 ? 1 : capacity; }
    // Listed objects in number order.
    std::vector<TCachedBuffer*> InNumberOrder() const;
    // The most recently used object; null when empty.
    TCachedBuffer* MostRecent() const { return Newest; }
    // Checks the invariants; false when one fails (tests and asserts).
    bool Consistent() const;

private:
    // The least recently used clean unpinned object among the `limit` oldest.
    TCachedBuffer* FindVictim(int32_t limit) const;
    static constexpr int32_t VictimScanLimit = 8;
    void LinkMostRecent(TCachedBuffer* buffer);
    void Unlink(TCachedBuffer* buffer);
    void MoveToMostRecent(TCachedBuffer* buffer);
    // Unlists a listed object; raises the client's code when it is missing.
    void Unlist(const TCachedBuffer* buffer);

    TBufferCacheClient& Client;
    const int32_t GrowthStep;
    int32_t ListCapacity = 1;
    TNumberTable<TCachedBuffer> Members;  // by number; owned (back to the pool on FreeAll)
    TCachedBuffer* Newest = nullptr;    // most recently used end
    TCachedBuffer* Oldest = nullptr;    // least recently used end
    int64_t ReadPosition = 0;
    int64_t ReadBytes = 0;
    std::vector<uint8_t> WriteArea;
};

}  // namespace varnok3
