// A database a table operation works in: the cursor's own, or one the
// operation opens for itself and releases when it ends, whatever the outcome;
// and the discarding of a work table made in it.
#pragma once

#include <exception>
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

class THeldDatabase {
public:
    explicit THeldDatabase(TDataSession& session) : Session(session) {}
    ~THeldDatabase() {
        if (!Opened) return;
        try {
            Session.CloseDatabase(Directory, false);
        } catch (const std::exception&) {
            // Releasing the database never hides the operation's outcome.
        }
    }
    THeldDatabase(const THeldDatabase&) = delete;
    THeldDatabase& operator=(const THeldDatabase&) = delete;

    // A database that stays open after the operation.
    void Use(TDataDirectory& directory) { Directory = &directory; }
    // Opens a database for the operation only.
    void Open(const std::string& name, const std::string& folder) {
        Directory = Session.OpenDatabase(name, folder, false, false, false);
        Opened = true;
    }

    TDataSession& Session;
    TDataDirectory* Directory = nullptr;

private:
    bool Opened = false;
};

// A work table whose name nobody else knows goes with the operation's
// failure: its cursor closes and the table, when it was made, is deleted. A
// failure of this clean-up gives way to the operation's own.
inline void DiscardWorkTable(TDataCursor& work, TDataDirectory& database, const std::string& name, bool made) {
    try {
        work.CloseCursor();
        if (made && database.TableExists(name, false, false)) database.DeleteTable(name);
    } catch (const std::exception&) {
    }
}

}  // namespace varnok4
