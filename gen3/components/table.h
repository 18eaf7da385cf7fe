// The table component: `TVARNOKTable` is the dataset over one table of a
// database. It makes and opens the engine cursor (with the session's password
// hook), chooses the index by name (`IndexName`) or by field names
// (`IndexFieldNames`), reads the platform's field and index definitions from
// the table, offers a second cursor on a covering index for Locate and Lookup,
// follows a master dataset through a key range (master-detail), and creates,
// deletes and restructures its table (table_create.cpp).
//
// Master-detail: the master link names fields of the master dataset; their
// values are the key of a range from that key to the same key on the table's
// current index. Whenever the master's record changes the range follows and
// the table moves to its first record, unless the key is the one applied
// already; when the master link goes, so does the range. A new record of the
// detail starts with the master's values in its index fields.
//
// The definitions are read with a temporary shared cursor while the table is
// closed; every operation that needs the database without the open cursor holds
// it for its own in-use reason only while it runs.
//
// Invariants: `TableName` and the index text change only while closed or
// through their setters, which keep the open cursor's index (and the master
// range on it) in step; the lookup cursor, when there is one, is a clone of
// the open cursor on the index that covers the remembered field names, made
// only while no range is applied, and goes when the cursor goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gen3/components/db_dataset.h"
#include "gen3/components/table_defs.h"
#include "platform/data_source.h"
#include "platform/field_defs.h"

namespace varnok3 {

class TDataCursor;
struct TFieldDescriptor;
struct TIndexDescriptor;

// What made a restructure lose data.
enum class TDataLossCause : uint8_t {
    dlUnknown = 0,
    dlKeyViolation = 1,
    dlValidityCheckFail = 2,
    dlFieldDeletion = 3,
    dlFieldConversion = 4,
};

using TProgressEvent = std::function<void(platform::TObject* Sender, uint16_t PercentDone)>;
using TSteppedProgressEvent =
    std::function<void(platform::TObject* Sender, const std::string& Step, uint16_t PercentDone)>;
using TLogEvent = std::function<void(platform::TObject* Sender, const std::string& LogMessage)>;
using TDataLostEvent = std::function<void(platform::TObject* Sender, TDataLossCause Cause,
                                          const std::string& ContextInfo, bool& ContinueRestructure,
                                          bool& StopAsking)>;

// The table parameters `AlterTable` takes beside the restructure definitions.
struct TAlterTableArgs {
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;
    uint16_t MajorVersion = 1;
    uint16_t MinorVersion = 0;
    bool Encrypted = false;
    std::string Password;  // never logged; wiped when the arguments go
    std::string Description;
    uint16_t BlobBlockSize = 512;
    int32_t LastAutoIncValue = -1;  // -1 keeps the table's record-ID counter
    std::string TextIndexFields;    // ";"-separated fields of the full-text index; empty for none
    const std::vector<std::string>* StopWords = nullptr;  // none: unchanged
    std::string SpaceChars;    // empty: unchanged
    std::string IncludeChars;  // empty: unchanged
    bool DeleteBackups = false;
    ~TAlterTableArgs();
};

class TVARNOKTable : public TVARNOKDBDataSet {
public:
    explicit TVARNOKTable(platform::TComponent* AOwner);
    ~TVARNOKTable() override;

    // ---- Published properties ---------------------------------------------------------
    std::string EngineVersion() const { return "3.27"; }
    void SetEngineVersion(const std::string&) {}
    bool Exclusive() const { return FExclusive; }
    void SetExclusive(bool Value);
    platform::TIndexDefs& IndexDefs() const { return *FIndexDefs; }
    void SetIndexDefs(const platform::TIndexDefs& Value);
    std::string IndexFieldNames() const { return FByFields ? FIndexText : std::string(); }
    void SetIndexFieldNames(const std::string& Value) { SetIndex(Value, !Value.empty()); }
    std::string IndexName() const { return FByFields ? std::string() : FIndexText; }
    void SetIndexName(const std::string& Value) { SetIndex(Value, false); }
    const std::string& MasterFields() const { return FMasterLink->FieldNames(); }
    void SetMasterFields(const std::string& Value) { FMasterLink->SetFieldNames(Value); }
    platform::TDataSource* MasterSource() const { return FMasterLink->DataSource(); }
    // "Circular data links are not allowed." for a source that follows this table.
    void SetMasterSource(platform::TDataSource* Value);
    // After opening: the cursor's read-only state.
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value);
    const std::string& TableName() const { return FTableName; }
    // A name with a folder part moves the folder into DatabaseName (not for the
    // in-memory database); '/' becomes '\'.
    void SetTableName(const std::string& Value);
    bool StoreDefs() const { return FStoreDefs; }
    void SetStoreDefs(bool Value) { FStoreDefs = Value; }
    // Stores the name and whether it is the in-memory database "Memory".
    void SetDatabaseName(const std::string& Value) override;
    bool InMemory() const { return FInMemory; }

    TSteppedProgressEvent OnVerifyProgress;
    TLogEvent OnVerifyLog;
    TSteppedProgressEvent OnRepairProgress;
    TLogEvent OnRepairLog;
    TSteppedProgressEvent OnUpgradeProgress;
    TLogEvent OnUpgradeLog;
    TProgressEvent OnIndexProgress;
    TProgressEvent OnCopyProgress;
    TProgressEvent OnOptimizeProgress;
    TProgressEvent OnRestructureProgress;
    TDataLostEvent OnDataLost;
    TProgressEvent OnImportProgress;
    TProgressEvent OnExportProgress;

    // ---- Table definitions (table_create.cpp) -----------------------------------------
    TRestructureFieldDefs& RestructureFieldDefs() { return *FRestructureFieldDefs; }
    TRestructureIndexDefs& RestructureIndexDefs() { return *FRestructureIndexDefs; }
    // Creates the table from FieldDefs (or the persistent data fields) and IndexDefs.
    void CreateTable();
    void DeleteTable();
    // True at once while open; false for an empty TableName.
    bool Exists();
    // Restructures the closed table to the restructure definitions.
    void AlterTable(const TAlterTableArgs& Args);

    // ---- Indexes ------------------------------------------------------------------------
    // The first index covering the fields (exactly, then as a leading part);
    // nullptr when none.
    platform::TIndexDef* FindIndexForFields(const std::string& Fields, bool CaseInsensitive);
    // The field definitions of ";"-separated names ("Field '%s' not found").
    void GetFieldList(std::vector<platform::TFieldDef*>* List, const std::string& FieldNames);
    // A clone of the cursor on an index covering the fields; nullptr when none
    // covers them or a range is applied. Cached for the same arguments.
    TDataCursor* GetLookupCursor(const std::string& Fields, bool CaseInsensitive) override;
    void FreeLookupCursor() override;

    // ---- Ranges and master-detail ------------------------------------------------------
    // Applies the edited range and moves to the first record, unless it is the
    // range applied already.
    void ApplyRange();
    // Drops the applied range, keeping the current record.
    void CancelRange();

    // ---- The platform's dataset contract ----------------------------------------------
    void DataEvent(platform::TDataEvent Event, platform::TDataEventInfo Info = {}) override;
    void DefChanged(platform::TObject* /*Sender*/) override { FStoreDefs = true; }
    platform::TDataSource* GetDataSource() const override { return FMasterLink->DataSource(); }
    void InitFieldDefs() override;
    void UpdateIndexDefs() override;
    void GetDetailLinkFields(std::vector<platform::TField*>& MasterFields,
                             std::vector<platform::TField*>& DetailFields) override;

    // The engine descriptors of platform and restructure definitions.
    static void EncodeFieldDef(TFieldDescriptor& Descriptor, const std::string& Name, platform::TFieldType DataType,
                               int Size);
    void EncodeIndexDesc(TIndexDescriptor& Descriptor, const std::string& Name, const std::string& Fields,
                         platform::TIndexOptions Options);
    static void EncodeRestructureFieldDef(TFieldDescriptor& Descriptor, const TRestructureFieldDef& Definition);
    void EncodeRestructureIndexDef(TIndexDescriptor& Descriptor, const std::string& Name, const std::string& Fields,
                                   platform::TIndexOptions Options, uint8_t Compression);

protected:
    TDataCursor* CreateHandle() override;
    void DestroyHandle() override;
    void PrepareCursor() override;
    bool GetCanModify() override;
    // A new detail record takes the master's values into its index fields.
    void DoOnNewRecord() override;
    void InternalRefresh() override;

    // A new open cursor on the table with the component's options.
    std::unique_ptr<TDataCursor> CreateCursor();
    // A cursor on the held database's directory with TableName and the options.
    std::unique_ptr<TDataCursor> CreateTempCursor(bool Open, bool ExclusiveCursor);
    void CheckInMemoryTable(bool Opening);
    // Name, field names and options of an index slot.
    void DecodeIndexDesc(const TIndexDescriptor& Descriptor, bool Primary, std::string& Name, std::string& Fields,
                         platform::TIndexOptions& Options);
    // The index name the text selects; empty for the table's own order.
    std::string GetIndexParams(const std::string& Text, bool ByFields);
    void SetIndex(const std::string& Text, bool ByFields);
    // The range runs from the master's key to the same key.
    void SetMasterRange();
    // Applies the master's range (without moving) while the link has fields.
    void CheckMasterRange();
    // The master link's handlers: its record changed; it went inactive.
    void MasterChanged(platform::TObject* Sender);
    void MasterDisabled(platform::TObject* Sender);
    void DoRestructureProgress(uint16_t Percent);
    void DoDataLost(uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking);

private:
    // Runs Operation while holding the database for Reason.
    template <class Operation>
    auto WithDatabase(uint8_t Reason, Operation&& operation);
    // The password hook of the held database's session.
    void InstallPasswordHook(TDataCursor& Cursor);
    // A field definition's number for a key (the platform definition of that name).
    int16_t FieldDefNumber(const std::string& Name);

    bool FStoreDefs = false;
    std::unique_ptr<platform::TIndexDefs> FIndexDefs;
    std::unique_ptr<platform::TMasterDataLink> FMasterLink;
    bool FExclusive = false;
    bool FReadOnly = false;
    bool FInMemory = false;
    bool FByFields = false;  // FIndexText names fields, not an index
    std::string FTableName;
    std::string FIndexText;
    std::unique_ptr<TDataCursor> FLookupCursor;
    std::string FLookupFields;
    bool FLookupCaseInsensitive = false;
    std::unique_ptr<TRestructureFieldDefs> FRestructureFieldDefs;
    std::unique_ptr<TRestructureIndexDefs> FRestructureIndexDefs;
};

template <class Operation>
inline auto TVARNOKTable::WithDatabase(uint8_t Reason, Operation&& operation) {
    SetInUse(Reason, true);
    try {
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
            SetInUse(Reason, false);
        } else {
            auto result = operation();
            SetInUse(Reason, false);
            return result;
        }
    } catch (...) {
        // The operation's failure is the one reported.
        try {
            SetInUse(Reason, false);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace varnok3
