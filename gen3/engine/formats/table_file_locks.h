// The byte-range locks of the three table files, as the lock layout places them
// (data_file_format.h): the retrying forms the table byte, the writer range and
// the reader slots of the index and BLOB files share.
#pragma once

#include <cstdint>

namespace varnok3 {

class TFileHandler;

// Tries of the retrying forms below: `LockAttempts` unless a test lowers it, so
// that a refused table lock is seen in milliseconds rather than after 98 s.
// 0 restores the default.
int32_t LockAttemptLimit();
void SetLockAttemptLimit(int32_t attempts);

// Locks the range, trying up to 32767 times 3 ms apart; false when every try fails.
bool LockRangeWithRetries(TFileHandler& file, int64_t offset, int64_t length);

// The writer range of an index or BLOB file (covers every reader slot), with retries.
bool LockWriterRange(TFileHandler& file);
bool UnlockWriterRange(TFileHandler& file);
// A reader slot of an index or BLOB file: a random slot 1..65535, a new one for
// each further try, up to 32767 tries 3 ms apart. The slot taken is kept by the
// caller for the unlock.
bool LockReaderSlot(TFileHandler& file, int32_t& slot);
bool UnlockReaderSlot(TFileHandler& file, int32_t slot);

}  // namespace varnok3
