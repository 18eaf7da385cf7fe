#include "gen4/engine/files/shared_units.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "gen4/engine/files/buffered_file.h"

namespace varnok4 {

namespace {

// Counts `TSharedUnits::ForgetEverywhere`: images kept before are not used.
std::atomic<uint64_t> Forgets{0};
std::atomic<bool> SharingOn{false};

}  // namespace

struct TSharedUnits::TImages {
    TAllocatedBytes Bytes;
};

TSharedUnits::TSharedUnits(int32_t unitBytes, int32_t capacity)
    : Bytes(std::max(unitBytes, 1)),
      SetCount(std::max((capacity + Ways - 1) / Ways, 1)),
      Sets(size_t(SetCount)),
      Images(std::make_unique<TImages>(
          TImages{AllocateBytes(size_t(SetCount) * size_t(Ways) * size_t(std::max(unitBytes, 1)))})) {}

TSharedUnits::~TSharedUnits() = default;

uint8_t* TSharedUnits::ImagesOf(const TSet& set) const {
    return Images->Bytes.get() + size_t(&set - Sets.data()) * size_t(Ways) * size_t(Bytes);
}

bool TSharedUnits::Sharing() { return SharingOn.load(std::memory_order_relaxed); }

void TSharedUnits::SetSharing(bool value) { SharingOn.store(value, std::memory_order_relaxed); }

void TSharedUnits::ForgetEverywhere() { Forgets.fetch_add(1, std::memory_order_acq_rel); }

uint64_t TSharedUnits::GenerationFor(uint64_t stamp) {
    const uint64_t forgets = Forgets.load(std::memory_order_acquire);
    if (LastStamp.load(std::memory_order_acquire) != stamp || SeenForgets.load(std::memory_order_acquire) != forgets) {
        std::lock_guard<std::mutex> hold(SwitchLock);
        if (LastStamp.load(std::memory_order_relaxed) != stamp ||
            SeenForgets.load(std::memory_order_relaxed) != forgets) {
            // The file changed since the images were read (or may have): none
            // of them counts from now on.
            Generation.fetch_add(1, std::memory_order_acq_rel);
            LastStamp.store(stamp, std::memory_order_release);
            SeenForgets.store(forgets, std::memory_order_release);
        }
    }
    return Generation.load(std::memory_order_acquire);
}

bool TSharedUnits::Copy(int32_t number, uint64_t stamp, uint8_t* into) {
    const uint64_t generation = GenerationFor(stamp);
    TSet& set = SetOf(number);
    TStripe& stripe = StripeOf(number);
    // A reader never waits here: another thread busy in the stripe (or
    // stopped by the scheduler while in it) sends this one to the file.
    std::unique_lock<std::mutex> hold(stripe.Lock, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    for (int32_t way = 0; way < Ways; ++way) {
        const TSlot& slot = set.Slots[way];
        if (slot.Number != number || slot.Stamp != stamp || slot.Generation != generation) continue;
        std::memcpy(into, ImagesOf(set) + size_t(way) * size_t(Bytes), size_t(Bytes));
        ++stripe.Hits;
        return true;
    }
    return false;
}

void TSharedUnits::Keep(int32_t number, uint64_t stamp, const uint8_t* image) {
    if (number < 1) return;
    const uint64_t generation = GenerationFor(stamp);
    TSet& set = SetOf(number);
    TStripe& stripe = StripeOf(number);
    std::unique_lock<std::mutex> hold(stripe.Lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    // The unit's own slot, else one that holds nothing current, else the next
    // in turn.
    int32_t into = -1;
    for (int32_t way = 0; way < Ways && into < 0; ++way)
        if (set.Slots[way].Number == number) into = way;
    for (int32_t way = 0; way < Ways && into < 0; ++way)
        if (set.Slots[way].Number == 0 || set.Slots[way].Generation != generation) into = way;
    if (into < 0) {
        into = set.NextVictim;
        set.NextVictim = uint8_t((set.NextVictim + 1) % Ways);
    }
    std::memcpy(ImagesOf(set) + size_t(into) * size_t(Bytes), image, size_t(Bytes));
    set.Slots[into] = {number, stamp, generation};
    ++stripe.Kept;
}

int64_t TSharedUnits::Hits() {
    int64_t hits = 0;
    for (TStripe& stripe : StripeLocks) {
        std::lock_guard<std::mutex> hold(stripe.Lock);
        hits += stripe.Hits;
    }
    std::lock_guard<std::mutex> hold(HeaderLock);
    return hits + HeaderHits;
}

int64_t TSharedUnits::Kept() {
    int64_t kept = 0;
    for (TStripe& stripe : StripeLocks) {
        std::lock_guard<std::mutex> hold(stripe.Lock);
        kept += stripe.Kept;
    }
    return kept;
}

void TSharedUnits::ForgetAll() {
    {
        std::lock_guard<std::mutex> hold(SwitchLock);
        Generation.fetch_add(1, std::memory_order_acq_rel);
    }
    HeaderEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void TSharedUnits::JoinReaders() { Readers.fetch_add(1, std::memory_order_acq_rel); }

void TSharedUnits::LeaveReaders() {
    const int32_t before = Readers.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    // With no reader left a writer may come once this reader's lock goes:
    // the header read is history from here on.
    if (before == 1) HeaderEpoch.fetch_add(1, std::memory_order_acq_rel);
}

bool TSharedUnits::CopyHeader(uint8_t* into) {
    std::unique_lock<std::mutex> hold(HeaderLock, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    if (HeaderKeptAt != HeaderEpoch.load(std::memory_order_acquire) ||
        HeaderForgets != Forgets.load(std::memory_order_acquire)) {
        return false;
    }
    std::memcpy(into, Header, HeaderBytes);
    ++HeaderHits;
    return true;
}

void TSharedUnits::KeepHeader(const uint8_t* image) {
    std::unique_lock<std::mutex> hold(HeaderLock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    // Only a joined reader reads a header worth keeping; while it is joined
    // the epoch stands still.
    if (Readers.load(std::memory_order_acquire) <= 0) return;
    std::memcpy(Header, image, HeaderBytes);
    HeaderKeptAt = HeaderEpoch.load(std::memory_order_acquire);
    HeaderForgets = Forgets.load(std::memory_order_acquire);
}

}  // namespace varnok4
