// The cache machinery shared by the three table files.
#include "gen3/engine/formats/buffer_cache.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <unordered_set>

namespace varnok3 {

namespace {

// How many of the most recently used objects are compared before the binary search.
constexpr int RecentProbes = 4;

}  // namespace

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
    for (TCachedBuffer* buffer : Items) std::unique_ptr<TCachedBuffer>{buffer};
}

TCachedBuffer* TBufferCache::Find(uint32_t number, int32_t& insertAt) {
    insertAt = 0;
    TCachedBuffer* probe = Newest;
    for (int i = 0; i < RecentProbes && probe; ++i, probe = probe->LessRecent) {
        if (probe->Number == number) {
            MoveToMostRecent(probe);
            return probe;
        }
    }
    int32_t low = 0;
    int32_t high = Count() - 1;
    while (low <= high) {
        const int32_t middle = (low + high) / 2;
        const int order = CompareBufferNumber(Items[size_t(middle)], number);
        if (order == 0) {
            MoveToMostRecent(Items[size_t(middle)]);
            return Items[size_t(middle)];
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    insertAt = low;
    return nullptr;
}

TCachedBuffer* TBufferCache::FindVictim() const {
    for (TCachedBuffer* buffer = Oldest; buffer; buffer = buffer->MoreRecent)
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

int32_t TBufferCache::IndexOf(const TCachedBuffer* buffer) {
    int32_t low = 0;
    int32_t high = Count() - 1;
    while (low <= high) {
        const int32_t middle = (low + high) / 2;
        const int order = CompareBufferNumber(Items[size_t(middle)], buffer->Number);
        if (order == 0) {
            if (Items[size_t(middle)] != buffer) break;
            return middle;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    Client.RaiseCacheCorrupt();
    return -1;  // not reached: the client raises
}

TCachedBuffer* TBufferCache::Acquire(uint32_t number, int32_t insertAt) {
    TCachedBuffer* buffer = nullptr;
    if (Count() >= ListCapacity) {
        buffer = FindVictim();
        if (!buffer && !Client.CacheInTransaction() && Flush()) buffer = FindVictim();
        if (buffer) {
            const int32_t index = IndexOf(buffer);
            if (index < insertAt) --insertAt;
            Items.erase(Items.begin() + index);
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
    Items.insert(Items.begin() + insertAt, buffer);
    return buffer;
}

bool TBufferCache::Flush() {
    const int32_t imageSize = Client.ImageSize();
    std::vector<TCachedBuffer*> flush;
    for (TCachedBuffer* buffer : Items) {
        if (!buffer->Modified || buffer->Pins != 0) continue;
        const int64_t offset = Client.ImageOffset(buffer->Number);
        // Images inside the read in progress are the ones being read: leave them.
        if (ReadBytes > 0 && offset >= ReadPosition && offset < ReadPosition + ReadBytes) continue;
        flush.push_back(buffer);
    }
    if (flush.empty()) return false;
    size_t first = 0;
    while (first < flush.size()) {
        size_t last = first;
        while (last + 1 < flush.size() && flush[last + 1]->Number == flush[last]->Number + 1) ++last;
        const size_t runLength = last - first + 1;
        const size_t bytes = runLength * size_t(imageSize);
        if (WriteArea.size() < bytes) WriteArea.resize(bytes);
        for (size_t i = first; i <= last; ++i)
            Client.SaveImage(flush[i], WriteArea.data() + (i - first) * size_t(imageSize));
        try {
            Client.WriteImages(Client.ImageOffset(flush[first]->Number), WriteArea.data(), int32_t(bytes));
        } catch (...) {
            // What did not reach the file is still to be written.
            for (size_t i = first; i < flush.size(); ++i) flush[i]->Modified = true;
            throw;
        }
        first = last + 1;
    }
    return true;
}

bool TBufferCache::EvictOne() {
    TCachedBuffer* victim = FindVictim();
    if (!victim && Flush()) victim = FindVictim();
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
    const int32_t index = IndexOf(buffer);
    Items.erase(Items.begin() + index);
    Unlink(buffer);
    Client.FreeBufferObject(buffer);
}

void TBufferCache::FreeAll() {
    std::vector<TCachedBuffer*> all;
    all.swap(Items);
    Newest = Oldest = nullptr;
    for (TCachedBuffer* buffer : all) {
        buffer->LessRecent = buffer->MoreRecent = nullptr;
        Client.FreeBufferObject(buffer);
    }
}

bool TBufferCache::Consistent() const {
    for (size_t i = 1; i < Items.size(); ++i)
        if (Items[i - 1]->Number >= Items[i]->Number) return false;
    std::unordered_set<const TCachedBuffer*> chained;
    const TCachedBuffer* previous = nullptr;
    for (const TCachedBuffer* buffer = Oldest; buffer; buffer = buffer->MoreRecent) {
        if (buffer->LessRecent != previous || !chained.insert(buffer).second) return false;
        previous = buffer;
    }
    if (previous != Newest || chained.size() != Items.size()) return false;
    for (const TCachedBuffer* buffer : Items)
        if (!chained.count(buffer)) return false;
    return true;
}

}  // namespace varnok3
