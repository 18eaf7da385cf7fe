// The byte-range locks of the three table files.
#include "gen3/engine/formats/table_file_locks.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/data_file_format.h"

namespace varnok3 {

namespace {

// Takes and gives back byte-range locks through the file handler, repeating a refused lock after a
// short pause. Both retry loops read the shared attempt limit again before each try, so a limit
// changed from another thread also shortens or extends a wait under way. Unlocks are tried once
// and report their result.
std::atomic<int32_t> AttemptLimit{LockAttempts};

void PauseBeforeRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(LockAttemptPauseMs)); }

int32_t RandomReaderSlot() {
    thread_local std::minstd_rand generator(std::random_device{}());
    // The remainder runs from 0 to 65535 and 0 becomes 1, so slot 1 comes up about twice as often
    // as another.
    const int32_t slot = int32_t(generator() % 65536);
    return slot == 0 ? 1 : slot;
}

}  // namespace

int32_t LockAttemptLimit() { return AttemptLimit.load(std::memory_order_relaxed); }

void SetLockAttemptLimit(int32_t attempts) {
    AttemptLimit.store(attempts > 0 ? attempts : LockAttempts, std::memory_order_relaxed);
}

bool LockRangeWithRetries(TFileHandler& file, int64_t offset, int64_t length) {
    for (int32_t attempt = 0; attempt < LockAttemptLimit(); ++attempt) {
        if (attempt > 0) PauseBeforeRetry();
        if (file.LockRange(true, offset, length)) return true;
    }
    return false;
}

bool LockWriterRange(TFileHandler& file) { return LockRangeWithRetries(file, WriterRangeOffset, WriterRangeLength); }

bool UnlockWriterRange(TFileHandler& file) { return file.LockRange(false, WriterRangeOffset, WriterRangeLength); }

bool LockReaderSlot(TFileHandler& file, int32_t& slot) {
    for (int32_t attempt = 0; attempt < LockAttemptLimit(); ++attempt) {
        if (attempt > 0) PauseBeforeRetry();
        // The caller's variable changes on every try: after false it holds the last slot refused,
        // which must not be unlocked.
        slot = RandomReaderSlot();
        if (file.LockRange(true, ReaderSlotOffset(slot), 1)) return true;
    }
    return false;
}

bool UnlockReaderSlot(TFileHandler& file, int32_t slot) { return file.LockRange(false, ReaderSlotOffset(slot), 1); }

}  // namespace varnok3
