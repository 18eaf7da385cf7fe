// Types a table cursor shares with its callers: callbacks, the parameters of a
// table definition and the remote half of a cursor.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/index_descriptor_slots.h"
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4 {

// Why an index build or a table alteration is about to lose a record.
enum TDataLossCause : uint8_t {
    dlUnknown = 0,
    dlKeyViolation = 1,
    dlValidityCheckFail = 2,
    dlFieldDeletion = 3,
    dlFieldConversion = 4,
};

// `step` names the stage of a long operation (verify, repair, upgrade).
using TSteppedProgressRoutine = void (*)(void* context, const std::string& step, uint16_t percent);
using TLogMessageRoutine = void (*)(void* context, const std::string& text);
using TProgressRoutine = void (*)(void* context, uint16_t percent);
// `continueOperation` starts true and `stopAsking` false.
using TDataLostRoutine = void (*)(void* context, TDataLossCause cause, const std::string& contextInfo,
                                  bool& continueOperation, bool& stopAsking);

// A record of a change-set stream load that failed. The routine gets the
// size of both record images (the cursor's record buffer), the stream's
// record, the table's current record (for an insert a copy of the stream's
// record), the record's physical number in the table (0 for an insert), the
// kind of update, whether this is a retry, and the exception. `answer` starts
// as `raFail`.
enum TStreamUpdateKind : uint8_t { sukInsert = 0, sukUpdate = 1, sukDelete = 2 };
enum TRecordErrorAnswer : int32_t {
    raFail = 0,   // the exception propagates
    raAbort = 1,  // the load ends without an error
    raRetry = 2,  // the same record is applied again
    // any other answer skips the record
};
using TRecordErrorRoutine = void (*)(void* context, int32_t recordSize, const uint8_t* streamRecord,
                                     const uint8_t* currentRecord, int32_t position, TStreamUpdateKind kind,
                                     bool retry, const std::exception& error, int32_t& answer);

// The four callbacks of a cursor, in the order the server relays them.
struct TDataCursorCallbacks {
    THook<TSteppedProgressRoutine> SteppedProgress;
    THook<TLogMessageRoutine> LogMessage;
    THook<TProgressRoutine> Progress;
    THook<TDataLostRoutine> DataLost;
};

// The state of a table that an answer worked out from it holds for: while the
// number of record slots and the change counters of its files stay as they
// are, working it out again would give the same answer.
struct TTableStamp {
    bool Valid = false;
    int32_t Records = 0;       // physical records
    int32_t DataChanges = 0;   // the change counters of the data, index and BLOB files
    int32_t IndexChanges = 0;
    int32_t BlobChanges = 0;
    bool operator==(const TTableStamp&) const = default;
};

// A record test of a callback filter: true when the record passes.
using TFilterCallback = bool (*)(void* data, int32_t recordSize, const uint8_t* record,
                                 int32_t physicalRecNo);

// A set of single-byte characters (full-text space and include characters).
using TCharSet = std::bitset<256>;

// Everything a table is created from, in the order a creation request carries
// it. `CreateTable` updates the descriptors in place (trimmed names, offsets,
// key sizes, the primary default, the full-text slot).
struct TTableDefinition {
    uint32_t LocaleId = 0;           // 0: byte order
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    bool Encrypted = false;
    std::string Password;            // secret; at most 255 characters
    std::string Description;         // the header keeps the first 100 characters
    int32_t IndexPageSize = 4096;
    int32_t BlobBlockSize = 512;
    int32_t LastAutoIncValue = 0;    // -1 is stored as 0
    // No list: the engine's default stop words; a given list (even an empty one)
    // replaces them.
    std::optional<std::vector<std::string>> TextIndexStopWords;
    TCharSet TextIndexSpaceChars;    // empty: the default set
    TCharSet TextIndexIncludeChars;  // empty: the default set
    bool Overwrite = false;
    std::vector<TFieldDescriptor> Fields;  // FieldCount = Fields.size()
    uint8_t IndexCount = 0;                // secondary indexes, slots 1..IndexCount
    // Slot 0 the primary index, 1..IndexCount the secondary ones, 31 full text;
    // the slots between are not read. A slot is zeroed when first written, so
    // making or copying a definition does not clear or copy all 32.
    TIndexDescriptorSlots Indexes;
};

struct TWireCursorState;

// The remote half of a cursor: what the server last reported and what the
// client sends with its requests. Local cursors leave it untouched; local code
// never reads it and remote code never touches pages.
struct TRemoteCursorState {
    // One entry of a multi-record next or prior reply: the wire's cursor
    // state and the record, which only the remote half reads
    // (remote/data_cursor_remote.h).
    struct TReadAheadEntry;

    // Out of line, where the entries are complete.
    TRemoteCursorState();
    ~TRemoteCursorState();
    TRemoteCursorState(const TRemoteCursorState&) = delete;
    TRemoteCursorState& operator=(const TRemoteCursorState&) = delete;

    uint32_t ServerHandle = 0;      // first field of every cursor request
    int32_t RemoteReadCount = 1;    // records per next/prior request
    // The code of the last request that moved the cursor: requests that only
    // flush, unlock, read headers or touch BLOBs and filters leave it as it was.
    uint16_t LastRequestCode = 0;
    // Entries of the last next or prior reply the client has not shown yet, in
    // the order they are shown; valid while `LastRequestCode` is that request.
    // Only the first `ReadAheadCount` hold that reply: the entries past them
    // keep their buffers for the next reply to fill.
    std::vector<TReadAheadEntry> ReadAhead;
    size_t ReadAheadCount = 0;
    size_t ReadAheadNext = 0;
    void DropReadAhead() {
        ReadAheadCount = 0;
        ReadAheadNext = 0;
    }
    // The result cursor of a statement on the server, which owns it: closing
    // or freeing this cursor sends no request.
    bool StatementResult = false;
    // Set when an execution left a canned, exclusive result at its beginning.
    // No one else changes its table, so the server would answer SetToBegin
    // with the execution's own state (`ExecutedBegin`), and the client answers
    // it without a request. The mark holds while the session has begun no
    // request since the execution's reply (`ExecutedBeginRequests`, the
    // session's count then): a request of this cursor, of a statement or of
    // anything else ends it, and so does a close.
    bool AtExecutedBegin = false;
    uint64_t ExecutedBeginRequests = 0;
    std::unique_ptr<TWireCursorState> ExecutedBegin;  // made at the first mark, then reused
};
}  // namespace varnok4
