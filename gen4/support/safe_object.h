// Objects that callers and peers name by handle.
//
// Databases, cursors, BLOB buffers, SQL statements and server sessions are handed
// out as handles, and a handle may come back from far away (a remote client) long
// after its object is gone. A handle is therefore never an address: every
// `TSafeObject` registers in one process-wide handle table when it is created and
// receives a positive, non-zero 32-bit id; it leaves the table when it is destroyed.
// Validity is decided by looking the id up under the table's lock, never by reading
// memory at an address someone supplied.
//
// A handle is the slot of the object in the table plus the slot's generation:
//   bits 0..19   slot (up to 1,048,576 live objects)
//   bits 20..30  generation 1..2047 (never 0, so the id is never 0 and bit 31 stays
//                clear: the id is positive as an int32 and may be negated)
// Freeing a slot advances its generation, and freed slots are reused oldest first
// only once 1,024 of them are waiting, so the handle of a destroyed object stays
// unknown for a long while.
//
// Each object also carries the fixed signature stamp (a length byte and ten
// characters), set by its constructor and wiped by its destructor.
//
// Looking an object up does not keep it alive: callers that may race with the
// object's destruction hold the owning session's or server's lock while they use it.
#pragma once

#include <cstdint>

namespace varnok4 {

// The kind of object a handle names; a lookup names the kind it expects.
enum class SafeObjectKind : uint8_t {
    Database = 1,  // TDataDirectory
    Cursor = 2,    // TDataCursor
    BlobBuffer = 3,
    Statement = 4,  // TQueryStatement
    Session = 5,    // TBaseSession
};

// The signature stamped into every live object: ten characters.
inline constexpr char SafeObjectSignature[] = "VNKSAFEOBJ";
inline constexpr int SafeObjectSignatureLength = 10;

class TSafeObject {
public:
    // Registers the object and stamps the signature. Raises platform::EOutOfMemory
    // when the handle table is full.
    explicit TSafeObject(SafeObjectKind kind);
    // Wipes the stamp and leaves the table.
    virtual ~TSafeObject();
    TSafeObject(const TSafeObject&) = delete;
    TSafeObject& operator=(const TSafeObject&) = delete;

    // True while the object is live: the stamp is intact and the table still
    // names this object under its handle.
    virtual bool IsValid() const;

    // True when `handle` names a live object of `kind`. Never raises; 0 (the nil
    // handle), negative values and handles of destroyed objects answer false.
    static bool IsValid(int32_t handle, SafeObjectKind kind);
    // The live object of `kind` that `handle` names, or nullptr.
    static TSafeObject* Lookup(int32_t handle, SafeObjectKind kind);

    int32_t GetHandle() const { return Handle; }
    SafeObjectKind GetKind() const { return Kind; }

private:
    // Length byte, then the characters of the signature.
    char Signature[1 + SafeObjectSignatureLength];
    int32_t Handle;       // this object's id in the handle table
    SafeObjectKind Kind;  // what the handle names
};

}  // namespace varnok4
