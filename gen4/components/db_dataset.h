// A dataset bound by name to a database component of a session component.
//
// The binding is counted by reasons: the dataset holds its database while any
// reason is set (an open cursor, a table operation on the files, a definition
// update, a provider transaction or statement) and releases it with the last,
// so a temporary database component closes when nothing needs it.
//
// Invariants:
// - `Database()` is set exactly while `InUse()` is not empty, and then the
//   dataset is one of that database component's clients.
// - A reason that a failed bind would have added is not in the set.
//
// Provider SQL (statements and the update-object path of provider updates)
// runs through a `TProviderStatementRunner`: the query component's, unless a
// program installs another.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/components/dataset.h"

namespace platform {
class TParams;
}

namespace varnok4 {

class TVARNOKDatabase;
class TVARNOKParams;

// Runs provider SQL on a database: the query component's work.
class TProviderStatementRunner {
public:
    virtual ~TProviderStatementRunner() = default;
    // Runs SQL on Database with Params (nullptr: none) and returns the rows
    // affected; ResultSet, when given, receives a new query component holding
    // the statement's result (the caller frees it).
    virtual int Execute(TVARNOKDatabase& Database, const std::string& SQL, TVARNOKParams* Params,
                        platform::ComponentPtr<platform::TDataSet>* ResultSet) = 0;
    // Adds a parameter to Params for every parameter that SQL names, in order.
    virtual void ScanParams(const std::string& SQL, platform::TParams& Params) = 0;
};

// Installs the runner (nullptr removes it) and returns the one it replaces.
TProviderStatementRunner* RegisterProviderStatementRunner(TProviderStatementRunner* Runner);

class TVARNOKDBDataSet : public TVARNOKDataSet {
public:
    // Reasons for holding the database.
    enum TInUseReason : uint8_t {
        iuCursor = 0,
        iuTableFiles = 3,
        iuFieldDefs = 4,
        iuIndexDefs = 5,
        iuProvider = 6,
    };

    explicit TVARNOKDBDataSet(platform::TComponent* AOwner) : TVARNOKDataSet(AOwner) {}
    // A dataset freed while it still holds its database (a provider
    // transaction) lets it go, so the database keeps no client that is gone.
    ~TVARNOKDBDataSet() override;

    // Closes the dataset; the database calls it on each bound dataset when it
    // disconnects.
    virtual void CloseDataSet();
    // The previous membership of `Reason` (0..15).
    virtual bool SetInUse(int Reason, bool Value);

    const std::string& DatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const std::string& Value);
    const std::string& SessionName() const { return FSessionName; }
    void SetSessionName(const std::string& Value);
    // The database component held, nullptr while no reason is set.
    TVARNOKDatabase* Database() const { return FDatabase; }
    uint16_t InUse() const { return FInUse; }

    bool PSIsSQLBased() override { return false; }
    std::string PSGetQuoteChar() override { return "\""; }
    bool PSInTransaction() override;
    void PSStartTransaction() override;
    void PSEndTransaction(bool Commit) override;
    bool PSUpdateRecord(platform::TUpdateKind UpdateKind, platform::TDataSet* Delta) override;
    int PSExecuteStatement(const std::string& SQL, platform::TParams* Params,
                           platform::ComponentPtr<platform::TDataSet>* ResultSet) override;

protected:
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    // Called before the database or session name changes: a query lets go of
    // its prepared statement here.
    virtual void BindingChanging() {}

    // Holds the database for a reason for one scope and puts the reason back
    // as it was at the end. When the scope ends by an exception, that exception
    // is the one reported and a failure to let the database go is dropped;
    // otherwise such a failure propagates.
    class TInUseScope {
    public:
        TInUseScope(TVARNOKDBDataSet& DataSet, int Reason);
        ~TInUseScope() noexcept(false);
        TInUseScope(const TInUseScope&) = delete;
        TInUseScope& operator=(const TInUseScope&) = delete;

    private:
        TVARNOKDBDataSet& FDataSet;
        int FReason;
        bool FWasInUse;
        int FExceptions;  // exceptions in flight when the scope began
    };

private:
    void BindDatabase();
    void ReleaseDatabase();

    uint16_t FInUse = 0;
    TVARNOKDatabase* FDatabase = nullptr;
    std::string FDatabaseName;
    std::string FSessionName;
};

}  // namespace varnok4
