// What the files of a table ask of the table that owns them.
//
// The data, index and BLOB files of a table are buffered files (buffered_file.h)
// whose owner is the table object. Beyond what the cache asks, the file formats
// need the table's cipher, its password check, its header values shared between
// the files, the cursors' read-ahead and log callbacks, and, for a table of a
// remote session, the fields of the reply in hand. The table object implements
// this interface; tests implement it with a small fake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/files/buffered_file.h"
#include "gen4/support/md5.h"

namespace varnok4 {

class TDataCursor;

// The fields of a reply (or of a record block that a reply carried), in order.
class TReplyFieldReader {
public:
    virtual ~TReplyFieldReader() = default;
    // The next field's bytes. Raises 15002 when the reply holds no further field.
    virtual std::vector<uint8_t> ReadReplyField() = 0;
};

class TTableFileOwner : public TBufferedFileOwner {
public:
    // --- Encryption -----------------------------------------------------------
    // The table's records, definitions, index and BLOB files are enciphered (the
    // data file header's flag).
    virtual bool IsEncrypted() = 0;
    // In place, with the cipher of the table's password: whole 8-byte blocks, a
    // shorter tail is left as it is.
    virtual void EncryptBuffer(std::span<uint8_t> bytes) = 0;
    virtual void DecryptBuffer(std::span<uint8_t> bytes) = 0;
    // Makes the session password whose digest the stored one is the table's
    // password; raises 10498 when no password opens the table.
    virtual void CheckPassword(const TMD5Digest& storedDigest) = 0;

    // --- Shared header values -------------------------------------------------
    // The block size of the BLOB file, kept in the data file's header.
    virtual int32_t GetBlobBlockSize() = 0;

    // --- Cursors ----------------------------------------------------------------
    // How many records from the one asked for the reading cursor wants in the
    // same transfer (1 when the cursor wants no read-ahead).
    virtual int32_t CursorReadAheadCount(TDataCursor* cursor, int32_t direction) = 0;
    // One line of a verify or repair run, to the cursor's log callback.
    virtual void LogMessage(TDataCursor* cursor, const std::string& text) = 0;

    // --- Remote tables ----------------------------------------------------------
    // The reply in hand of the table's remote session.
    virtual TReplyFieldReader& RemoteReply() = 0;
    // The engine version number the server reported at the handshake.
    virtual int64_t ServerEngineVersion() = 0;
    // The table password the server sent with the table's headers.
    virtual void SetRemotePassword(const std::string& password) = 0;
};

}  // namespace varnok4
