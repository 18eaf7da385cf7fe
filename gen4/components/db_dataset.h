// A dataset bound by name to a database component of a session component.
//
// The binding is counted by reasons: the dataset holds its database while any
// reason is set (an open cursor, a table operation on the files, a definition
// update, a provider transaction or statement) and releases it with the last,
// so a temporary database component closes when nothing needs it.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/components/dataset.h"

namespace varnok4 {

class TVARNOKDatabase;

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

private:
    void BindDatabase();
    void ReleaseDatabase();

    uint16_t FInUse = 0;
    TVARNOKDatabase* FDatabase = nullptr;
    std::string FDatabaseName;
    std::string FSessionName;
};

}  // namespace varnok4
