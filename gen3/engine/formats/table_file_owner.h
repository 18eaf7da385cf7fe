// What the three files of a generation-3 table ask of the table that owns them.
//
// The data, index and BLOB files belong to a table object (a layer above). This
// small interface is all they see of it: its encryption, exclusive, read-only and
// transaction state, the written flag, the session's cache sizes and change-
// detection settings, the names errors carry, and the two questions a cache miss
// puts to the reading cursor. The table object implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <string>

namespace varnok3 {

class TDataCursor;  // the reading cursor, passed through untouched

// The cache sizes and flush settings of the table's session.
struct TTableCacheSettings {
    int32_t MaxDataBufferSize = 16384;   // bytes of cached records
    int32_t MaxDataBufferCount = 8192;   // cached records
    int32_t MaxIndexBufferSize = 16384;  // bytes of cached pages per index
    int32_t MaxBlobBufferSize = 32768;   // bytes of cached BLOB blocks
    int32_t MaxBlobBufferCount = 8192;   // cached BLOB blocks
    bool StrictChangeDetection = false;  // the table is re-read under its read lock
    bool ForceBufferFlush = false;       // every write of definitions goes to disk
};

class TTableFileOwner {
public:
    virtual ~TTableFileOwner() = default;

    // --- State of the table ----------------------------------------------------
    // The table's index pages and BLOB blocks are scrambled (the data file's
    // header flag; the data file reads its own header).
    virtual bool IsEncrypted() = 0;
    // Opened or created for exclusive use.
    virtual bool IsExclusive() = 0;
    virtual bool IsReadOnly() = 0;
    virtual bool InTransaction() = 0;
    // The table has no primary index (deleted records are then never reused).
    virtual bool HasNoPrimaryKey() = 0;
    // The written flag: set whenever a file of the table marks its header
    // modified or writes; read back to decide whether a short read is acceptable.
    virtual bool HasWritten() = 0;
    virtual void MarkWritten() = 0;

    // --- The session --------------------------------------------------------------
    virtual TTableCacheSettings CacheSettings() = 0;
    // The folder for the table's temporary files (the session's private folder).
    virtual std::string PrivateDirectory() = 0;

    // --- Names for error contexts -----------------------------------------------
    virtual std::string TableName() = 0;
    virtual std::string DatabaseName() = 0;

    // --- The reading cursor -------------------------------------------------------
    // Takes the table's read lock and refreshes it before a cache miss reads the
    // file; true when the table had changed (the caller then delivers nothing
    // and the cursor asks again).
    virtual bool LockReadAndRefresh(TDataCursor* cursor) = 0;
    // How many records from the one asked for the cursor will visit in the
    // direction (1 forward, else backward), at most `maxCount`, at least 1.
    virtual int32_t CountSequentialRecords(TDataCursor* cursor, int32_t maxCount, int32_t direction) = 0;
};

// A file that ends before what its header counts is accepted only from a table
// that has written and has its files alone (opened exclusively, or in a
// transaction): then its own unwritten appends account for the difference.
inline bool ShortReadAccepted(TTableFileOwner& table, bool exclusiveFile) {
    return table.HasWritten() && (exclusiveFile || table.InTransaction());
}

}  // namespace varnok3
