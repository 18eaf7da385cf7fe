// The cache machinery shared by the three table files.
#include "gen3/engine/formats/buffer_cache.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <unordered_set>

namespace varnok3 {

int CompareBufferNumber(const TCachedBuffer* buffer, uint32_t number) {
    if (buffer->Number < number) return -1;
    return buffer->Number > number ? 1 : 0;
}

int CompareBuffers(const TCachedBuffer* a, const TCachedBuffer* b) { return CompareBufferNumber(a, b->Number); }

TBufferCache::TBufferCache(TBufferCacheClient& client, int32_t growthStep)
    : Client(client), GrowthStep(growthStep) {}

TBufferCache::~TBufferCache() {
    // The owning file returns every object to its pool before it goes; anything
    // left is freed here so that nothing leaks.
    for (TCachedBuffer* buffer = Oldest; buffer;) {
        std::unique_ptr<TCachedBuffer> freed{buffer};
        buffer = buffer->MoreRecent;
    }
}

TCachedBuffer* TBufferCache::Find(uint32_t number) {
    // Reads of one object in a row (a record read, then its fields) skip the table.
    if (Newest && Newest->Number == number) return Newest;
    TCachedBuffer* buffer = Members.Find(number);
    if (buffer) MoveToMostRecent(buffer);
    return buffer;
}

TCachedBuffer* TBufferCache::FindVictim(int32_t limit) const {
    for (TCachedBuffer* buffer = Oldest; buffer && limit > 0; buffer = buffer->MoreRecent, --limit)
        if (!buffer->Modified && buffer->Pins == 0) return buffer;
    return nullptr;
}

void TBufferCache::LinkMostRecent(TCachedBuffer* buffer) {
    buffer->MoreRecent = nullptr;
    buffer->LessRecent = Newest;
    if (Newest) Newest->MoreRecent = buffer;
    Newest = buffer;
    if (!Oldest) Oldest = buffer;
}

void TBufferCache::Unlink(TCachedBuffer* buffer) {
    if (buffer->LessRecent)
        buffer->LessRecent->MoreRecent = buffer->MoreRecent;
    else
        Oldest = buffer->MoreRecent;
    if (buffer->MoreRecent)
        buffer->MoreRecent->LessRecent = buffer->LessRecent;
    else
        Newest = buffer->LessRecent;
    buffer->LessRecent = buffer->MoreRecent = nullptr;
}

void TBufferCache::MoveToMostRecent(TCachedBuffer* buffer) {
    if (buffer == Newest) return;
    Unlink(buffer);
    LinkMostRecent(buffer);
}

void TBufferCache::Unlist(const TCachedBuffer* buffer) {
    if (Members.Find(buffer->Number) != buffer || !Members.Erase(buffer->Number)) Client.RaiseCacheCorrupt();
}

std::vector<TCachedBuffer*> TBufferCache::InNumberOrder() const {
    std::vector<TCachedBuffer*> ordered;
    ordered.reserve(Members.Size());
    Members.ForEach([&](TCachedBuffer* buffer) { ordered.push_back(buffer); });
    std::sort(ordered.begin(), ordered.end(),
              [](const TCachedBuffer* a, const TCachedBuffer* b) { return a->Number < b->Number; });
    return ordered;
}

TCachedBuffer* TBufferCache::Acquire(uint32_t number) {
    // Two objects of one number would let a write or a reload miss one of them.
    if (Members.Find(number)) Client.RaiseCacheCorrupt();
    TCachedBuffer* buffer = nullptr;
    if (Count() >= ListCapacity) {
        // Outside a transaction, changed objects at the old end are written
        // rather than stepped over again by every later look for a victim.
        const bool mayFlush = !Client.CacheInTransaction();
        buffer = FindVictim(mayFlush ? VictimScanLimit : std::numeric_limits<int32_t>::max());
        if (!buffer && mayFlush) {
            Flush();
            buffer = FindVictim(std::numeric_limits<int32_t>::max());
        }
        if (buffer) {
            Unlist(buffer);
            MoveToMostRecent(buffer);
        } else {
            ListCapacity += GrowthStep;
        }
    }
    if (!buffer) {
        buffer = Client.AllocBufferObject();
        LinkMostRecent(buffer);
    }
    buffer->Number = number;
    buffer->Modified = false;
    Client.ClearBufferObject(buffer);
    Members.Insert(number, buffer);
    return buffer;
}

bool TBufferCache::Flush() {
    const int32_t imageSize = Client.ImageSize();
    // Sorted as (number, object) pairs: comparing numbers held in the objects
    // would visit every object again and again.
    std::vector<std::pair<uint32_t, TCachedBuffer*>> dirty;
    Members.ForEach([&](TCachedBuffer* buffer) {
        if (!buffer->Modified || buffer->Pins != 0) return;
        const int64_t offset = Client.ImageOffset(buffer->Number);
        // Images inside the read in progress are the ones being read: leave them.
        if (ReadBytes > 0 && offset >= ReadPosition && offset < ReadPosition + ReadBytes) return;
        dirty.emplace_back(buffer->Number, buffer);
    });
    if (dirty.empty()) return false;
    std::sort(dirty.begin(), dirty.end());
    // A long run goes out in pieces of a bounded area: one area as large as a
    // whole cache would cost more to fault in and clear than the writes.
    const size_t perWrite = std::max<size_t>(1, WriteAreaBytes / size_t(imageSize));
    size_t first = 0;
    while (first < dirty.size()) {
        size_t last = first;
        while (last + 1 < dirty.size() && last + 1 - first < perWrite && dirty[last + 1].first == dirty[last].first + 1)
            ++last;
        const size_t runLength = last - first + 1;
        const size_t bytes = runLength * size_t(imageSize);
        if (WriteArea.size() < bytes) WriteArea.resize(bytes);
        for (size_t i = first; i <= last; ++i)
            Client.SaveImage(dirty[i].second, WriteArea.data() + (i - first) * size_t(imageSize));
        try {
            Client.WriteImages(Client.ImageOffset(dirty[first].first), WriteArea.data(), int32_t(bytes));
        } catch (...) {
            // What did not reach the file is still to be written.
            for (size_t i = first; i < dirty.size(); ++i) dirty[i].second->Modified = true;
            throw;
        }
        first = last + 1;
    }
    return true;
}

bool TBufferCache::EvictOne() {
    TCachedBuffer* victim = FindVictim(std::numeric_limits<int32_t>::max());
    if (!victim && Flush()) victim = FindVictim(std::numeric_limits<int32_t>::max());
    if (!victim) return false;
    Discard(victim);
    return true;
}

void TBufferCache::Trim(int32_t limit) {
    while (Count() > limit && EvictOne()) {
    }
    SetCapacity(std::max(Count(), limit));
    assert(Consistent());
}

void TBufferCache::Discard(TCachedBuffer* buffer) {
    Unlist(buffer);
    Unlink(buffer);
    Client.FreeBufferObject(buffer);
}

void TBufferCache::FreeAll() {
    TCachedBuffer* buffer = Oldest;
    Members.Clear();
    Newest = Oldest = nullptr;
    while (buffer) {
        TCachedBuffer* next = buffer->MoreRecent;
        buffer->LessRecent = buffer->MoreRecent = nullptr;
        Client.FreeBufferObject(buffer);
        buffer = next;
    }
}

bool TBufferCache::Consistent() const {
    std::unordered_set<const TCachedBuffer*> chained;
    const TCachedBuffer* previous = nullptr;
    for (const TCachedBuffer* buffer = Oldest; buffer; buffer = buffer->MoreRecent) {
        if (buffer->LessRecent != previous || !chained.insert(buffer).second) return false;
        if (Members.Find(buffer->Number) != buffer) return false;
        previous = buffer;
    }
    return previous == Newest && chained.size() == Members.Size();
}

}  // namespace varnok3
