// The dataset bound to a database and a session by name.
#include "gen3/components/db_dataset.h"

#include "gen4/support/text_utils.h"

namespace varnok3 {

using platform::TComponent;

TVARNOKDBDataSet::TVARNOKDBDataSet(TComponent* AOwner) : TVARNOKDataSet(AOwner) {}

TVARNOKDBDataSet::~TVARNOKDBDataSet() {
    // Still needed when BeforeDestruction has not run; after it, FDatabase is already nullptr.
    if (FDatabase != nullptr) FDatabase->UnregisterDataSet(this);
}

void TVARNOKDBDataSet::BeforeDestruction() {
    // Closing gives the database back; a database that went first forgot us.
    TVARNOKDataSet::BeforeDestruction();
    FInUse = 0;
    if (FDatabase != nullptr) {
        FDatabase->UnregisterDataSet(this);
        FDatabase = nullptr;
    }
}

void TVARNOKDBDataSet::SetDatabaseName(const std::string& Value) {
    // While the component is being read, the name is stored as it comes, without the slash
    // conversion or the checks below.
    if (ComponentState().Contains(platform::csReading)) {
        FDatabaseName = Value;
        return;
    }
    const std::string name = varnok4::SlashesToBackslashes(Value);
    // Compared after the conversion, so a/b set over a\b is no change and passes even while the
    // dataset is open.
    if (name == FDatabaseName) return;
    CheckInactive();
    // An inactive dataset can still hold the database for another reason, such as iuDefinition, so
    // CheckInactive alone is not enough.
    if (FDatabase != nullptr) platform::DatabaseError("Cannot perform this operation on an open database.");
    FDatabaseName = name;
    DataEvent(platform::dePropertyChange);
}

void TVARNOKDBDataSet::SetSessionName(const std::string& Value) {
    CheckInactive();
    FSessionName = Value;
    DataEvent(platform::dePropertyChange);
}

TVARNOKDatabase* TVARNOKDBDataSet::GetDatabase() {
    TVARNOKSessionList* list = Sessions();
    if (list == nullptr) platform::DatabaseError("Session name " + FSessionName + " is not valid.");
    // The use obtained here is given back by CloseDatabase in SetInUse, so each call needs that
    // counterpart.
    return list->GetSession(FSessionName)->OpenDatabase(FDatabaseName, Owner());
}

void TVARNOKDBDataSet::OpenDatabase() {
    // Returns quietly when something is missing; GetDatabase, which SetInUse calls next, does the
    // actual opening.
    if (FSessionName.empty() || FDatabaseName.empty()) return;
    TVARNOKSessionList* list = Sessions();
    TVARNOKSession* session = list != nullptr ? list->FindSession(FSessionName) : nullptr;
    if (session == nullptr || session->FindOwnedDatabase(FDatabaseName, this) != nullptr) return;
    TVARNOKSession* defaultSession = DefaultSessionComponent();
    if (defaultSession == nullptr) return;
    if (TVARNOKDatabase* database = defaultSession->FindOwnedDatabase(FDatabaseName, this))
        database->CheckSessionName(true);
}

void TVARNOKDBDataSet::SetInUse(uint8_t Reason, bool Value) {
    // Reasons are bits, not counts, so taking one twice still needs a single release. With
    // iuOpenCursor (1) and iuDefinition (8) held, FInUse is 9; letting the cursor go leaves 8 and
    // the database stays.
    const uint16_t bit = uint16_t(1u << (Reason & 15));
    if (Value) {
        if ((FInUse & bit) != 0) return;
        if (FInUse == 0) {
            OpenDatabase();
            FDatabase = GetDatabase();
            FDatabase->RegisterDataSet(this);
        }
        // Recorded only after the database was obtained, so a failed open leaves the reason unset.
        FInUse |= bit;
        return;
    }
    if ((FInUse & bit) == 0) return;
    FInUse &= uint16_t(~bit);
    if (FInUse != 0 || FDatabase == nullptr) return;
    TVARNOKDatabase* database = FDatabase;
    // Cleared before the calls below, so code they reach finds no database held. Unregistering
    // comes before closing, which takes the dataset off the list first.
    FDatabase = nullptr;
    database->UnregisterDataSet(this);
    if (TVARNOKSession* session = database->Session()) session->CloseDatabase(database);
}

void TVARNOKDBDataSet::OpenCursor(bool InfoQuery) {
    SetInUse(iuOpenCursor, true);
    try {
        TVARNOKDataSet::OpenCursor(InfoQuery);
    } catch (...) {
        // A cursor that could not open holds no use of the database.
        SetInUse(iuOpenCursor, false);
        throw;
    }
}

void TVARNOKDBDataSet::CloseCursor() {
    std::exception_ptr failure;
    try {
        TVARNOKDataSet::CloseCursor();
    } catch (...) {
        // Kept until the use is given back; otherwise a failing close would leave the database
        // held.
        failure = std::current_exception();
    }
    SetInUse(iuOpenCursor, false);
    if (failure) std::rethrow_exception(failure);
}

// Releases only the cursor's reason, through CloseCursor. If that was the last one, the dataset
// leaves the database's list during this call.
void TVARNOKDBDataSet::CloseDataSet() { Close(); }

}  // namespace varnok3
