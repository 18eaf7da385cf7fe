// Units of one disk file that the server's sessions share.
//
// Each open table keeps its own cache of its files' units (buffered_file.h).
// In the database server every session opens the table for itself, so with
// many sessions each cache sees only its session's share of the lookups and
// misses on most of them. `TSharedUnits`, one per disk file object of the
// process (os_file.h), keeps the unit images those misses read, so that a
// unit one session read serves the next session's miss without a read.
//
// An image is the file's bytes at the state its reader confirmed: the stamp
// the reader gives (the table's change counters, which every writer moves
// before it gives its write lock back) is kept with it, and an image is
// handed only to a reader that confirmed the same stamp under its own read
// lock. A reader with another stamp found the file changed, and every image
// kept before is forgotten at once (a generation moves on), so no image
// outlives the state it was read in, whatever the counters do later. A write
// through this object, a rename, a delete, the share lock given back or a
// play-back past the file objects forget them all as well.
//
// Images are kept in sets of `Ways` slots chosen by unit number, replaced in
// turn within a set; the slots together hold at most the unit count the
// owner gives (its cache budget). Each set lies in one of `Stripes` locks, so
// that readers of different units do not wait for one another and no lock is
// taken for the whole cache on a look-up. Nobody waits for these locks
// either: a look-up or a keep that finds its lock taken reads the file, or
// keeps nothing, as it would without the images.
//
// The data file's object also shares its header between readers
// (`JoinReaders`): while at least one table of the process holds its read
// lock without a break since the header was read, no writer can have written
// it, so the next reader to confirm copies that image instead of reading the
// header again. The image is forgotten when the last such reader lets its
// read lock go.
//
// Invariants: a slot's image is valid for a look-up only when the slot's
// number, stamp and generation equal the look-up's; `Generation` and
// `HeaderEpoch` only move on; the header image is kept only by a joined
// reader, under the epoch that holds while it is joined, and `HeaderEpoch`
// moves on before the last joined reader's lock goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace varnok4 {

class TSharedUnits {
public:
    // Images of `unitBytes` bytes, at most `capacity` of them (at least one set).
    TSharedUnits(int32_t unitBytes, int32_t capacity);
    ~TSharedUnits();
    TSharedUnits(const TSharedUnits&) = delete;
    TSharedUnits& operator=(const TSharedUnits&) = delete;

    static constexpr int32_t Ways = 4;
    static constexpr int32_t Stripes = 64;
    // Header images kept for sharing between readers, in bytes.
    static constexpr int32_t HeaderBytes = 512;

    // Whether the process's tables share what their read locks confirmed:
    // on once the process runs a database server (its object turns it on),
    // whose sessions each open the tables they use; a program with one
    // session would only pay for it.
    static bool Sharing();
    static void SetSharing(bool value);

    int32_t UnitBytes() const { return Bytes; }
    // Units the slots hold at most.
    int32_t Capacity() const { return SetCount * Ways; }

    // Copies the image of unit `number` kept under `stamp` into `into`: false,
    // with nothing copied, when none is kept under that stamp.
    bool Copy(int32_t number, uint64_t stamp, uint8_t* into);
    // Keeps `image` as unit `number` read under `stamp`.
    void Keep(int32_t number, uint64_t stamp, const uint8_t* image);
    // Forgets every image and the shared header.
    void ForgetAll();
    // Forgets what every object of the process keeps: a play-back changed
    // files past the file objects.
    static void ForgetEverywhere();

    // A table took its read lock / is about to give it up.
    void JoinReaders();
    void LeaveReaders();
    // Copies the header image a reader kept while the readers held on, if any.
    bool CopyHeader(uint8_t* into);
    // Keeps the header a reader holding its read lock (joined) just read.
    void KeepHeader(const uint8_t* image);

    // Look-ups answered (header copies included), and images kept, in all.
    int64_t Hits();
    int64_t Kept();

private:
    struct TSlot {
        int32_t Number = 0;  // 0: empty
        uint64_t Stamp = 0;
        uint64_t Generation = 0;
    };
    struct TSet {
        TSlot Slots[Ways];
        uint8_t NextVictim = 0;
    };
    // The images of every set, `Ways` to a set, in one block that the
    // operating system backs only where images were kept.
    struct TImages;
    uint8_t* ImagesOf(const TSet& set) const;
    // A lock with the counts of what it guarded, on a memory line of its
    // own: readers of different stripes share no line they write.
    struct alignas(64) TStripe {
        std::mutex Lock;
        int64_t Hits = 0;
        int64_t Kept = 0;
    };

    // The generation images kept under `stamp` count in now: a new one when
    // the stamp or the process-wide forget count moved since the last look.
    uint64_t GenerationFor(uint64_t stamp);
    TSet& SetOf(int32_t number) { return Sets[size_t(uint32_t(number)) % size_t(SetCount)]; }
    TStripe& StripeOf(int32_t number) {
        return StripeLocks[(size_t(uint32_t(number)) % size_t(SetCount)) % Stripes];
    }

    const int32_t Bytes;
    const int32_t SetCount;
    std::vector<TSet> Sets;
    std::unique_ptr<TImages> Images;
    TStripe StripeLocks[Stripes];

    std::atomic<uint64_t> Generation{1};
    std::atomic<uint64_t> LastStamp{0};
    std::atomic<uint64_t> SeenForgets{0};
    std::mutex SwitchLock;  // moves `LastStamp` and `Generation` together

    // Tables holding their read lock joined; when the count falls to 0 the
    // header epoch moves on, so the header kept under the epoch before is
    // no longer handed out.
    std::atomic<int32_t> Readers{0};
    std::atomic<uint64_t> HeaderEpoch{1};
    std::mutex HeaderLock;  // guards the four below
    uint64_t HeaderKeptAt = 0;   // the header epoch the image was kept in; 0: none
    uint64_t HeaderForgets = 0;  // the process-wide forget count it was kept at
    uint8_t Header[HeaderBytes] = {};
    int64_t HeaderHits = 0;
};

}  // namespace varnok4
