// The objects a main-server session handed to its client, by handle: its
// databases, cursors and SQL statements.
//
// A client names its databases and cursors by the u32 handles the server
// answered when it made them. A handle is never an address: it is a number
// drawn from one server-wide counter (so no two live objects of any session
// share one, and a freed object's number is not given again), kept with its
// kind in the session's own registry. A handle of another session, of another
// kind or of a freed object is simply not found. An entry holds the
// directory (and cursor) it names; the thread compares them with the
// session's live databases and their cursors before using them, so a
// registry entry that outlived its object is never dereferenced.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace varnok4 {

class TDataCursor;
class TDataDirectory;
class TDirectoryStatement;

enum TServerObjectKind : uint8_t { okDatabase, okCursor, okStatement };

struct TServerObject {
    TServerObjectKind Kind = okDatabase;
    TDataDirectory* Directory = nullptr;  // the database, or the cursor's or statement's database
    TDataCursor* Cursor = nullptr;        // cursors only
    TDirectoryStatement* Statement = nullptr;  // statements only
    // A statement's result cursor: the statement's handle, on the cursor's
    // entry (the statement owns the cursor, so the client cannot close or
    // free it), and the cursor's handle on the statement's; 0 otherwise.
    uint32_t Linked = 0;
};

class TServerObjects {
public:
    TServerObjects() = default;
    TServerObjects(const TServerObjects&) = delete;
    TServerObjects& operator=(const TServerObjects&) = delete;

    // A new handle for the object.
    uint32_t Add(const TServerObject& object);
    // The entry of `handle` when it is of `kind`, else nullptr.
    const TServerObject* Find(uint32_t handle, TServerObjectKind kind) const;
    TServerObject* FindForChange(uint32_t handle, TServerObjectKind kind);
    // The handle a database already has, else 0.
    uint32_t HandleOf(const TDataDirectory* directory) const;
    void Remove(uint32_t handle);
    // Drops the database and every cursor on it.
    void RemoveDirectory(const TDataDirectory* directory);

private:
    std::unordered_map<uint32_t, TServerObject> Objects;
};

}  // namespace varnok4
