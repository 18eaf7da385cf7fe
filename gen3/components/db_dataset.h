// The dataset bound to a database and a session by name: `TVARNOKDBDataSet`.
//
// While it has a reason to use its database (its open cursor, or a table
// definition operation with a temporary cursor), the dataset holds one use of
// the database its session's `OpenDatabase` gives for `DatabaseName`, and is in
// that database's list of datasets, so that closing the database closes it
// first. The last reason let go gives the use back.
#pragma once

#include <cstdint>
#include <string>

#include "gen3/components/database_component.h"
#include "gen3/components/dataset.h"
#include "gen3/components/session_component.h"

namespace varnok3 {

// Reasons for holding the database.
enum TDataSetInUse : uint8_t {
    iuOpenCursor = 0,
    iuDefinition = 3,      // a table definition operation
    iuFieldDefs = 4,       // reading field definitions with a temporary cursor
    iuIndexDefs = 5,       // reading index definitions with a temporary cursor
};

class TVARNOKDBDataSet : public TVARNOKDataSet, public TDatabaseDataSet, public TSessionNameClient {
public:
    explicit TVARNOKDBDataSet(platform::TComponent* AOwner);
    ~TVARNOKDBDataSet() override;

    const std::string& DatabaseName() const { return FDatabaseName; }
    // '/' becomes '\'. Refused while open, and while the dataset holds a database
    // ("Cannot perform this operation on an open database.").
    virtual void SetDatabaseName(const std::string& Value);
    const std::string& SessionName() const override { return FSessionName; }
    void SetSessionName(const std::string& Value) override;
    void StoreSessionName(const std::string& Value) override { FSessionName = Value; }

    // The database in use; nullptr while no reason holds one.
    TVARNOKDatabase* Database() const { return FDatabase; }
    // Takes or lets go of one reason (0..15) for holding the database.
    void SetInUse(uint8_t Reason, bool Value);
    bool InUse(uint8_t Reason) const { return (FInUse & (1u << Reason)) != 0; }
    // The database closes: the dataset closes (and so leaves the database).
    void CloseDataSet() override;
    void BeforeDestruction() override;

protected:
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    // The session's database of that name for this dataset's owner, with one use.
    TVARNOKDatabase* GetDatabase();
    // A database of the default session that names this dataset's session moves
    // there first.
    void OpenDatabase();

private:
    uint16_t FInUse = 0;
    TVARNOKDatabase* FDatabase = nullptr;  // not owned
    std::string FDatabaseName;
    std::string FSessionName;
};

}  // namespace varnok3
