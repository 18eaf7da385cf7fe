// The dataset of one engine table.
//
// It names the table within the database of `DatabaseName`, opens it through a
// cursor of its own with the `Exclusive` and `ReadOnly` options, chooses the
// index by name or by a field list, keeps its field and index definitions in
// step with the table, follows a master dataset by a key range, and creates,
// deletes and tests the existence of its table while closed.
//
// Files: table.cpp (the component, index choice, definitions, master-detail,
// provider support), table_creation.cpp (CreateTable, DeleteTable, Exists),
// table_transfer.cpp (text import and export, table streams).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/db_dataset.h"
#include "gen4/components/definitions.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "platform/data_source.h"

namespace varnok4 {

class TDataDirectory;

class TVARNOKTable : public TVARNOKDBDataSet {
public:
    explicit TVARNOKTable(platform::TComponent* AOwner);
    ~TVARNOKTable() override;

    // ---- Names and options
    const std::string& TableName() const { return FTableName; }
    void SetTableName(const std::string& Value);
    bool Exclusive() const { return FExclusive; }
    void SetExclusive(bool Value);
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value);
    bool StoreDefs() const { return FStoreDefs; }
    void SetStoreDefs(bool Value) { FStoreDefs = Value; }
    std::string EngineVersion() const { return "4.26 Build 3"; }

    // ---- Definitions
    TVARNOKFieldDefs& TableFieldDefs() const { return *FFieldDefs; }
    void SetTableFieldDefs(const TVARNOKFieldDefs& Value);
    TVARNOKIndexDefs& IndexDefs() const { return *FIndexDefs; }
    void SetIndexDefs(const TVARNOKIndexDefs& Value);
    void InitFieldDefs() override;
    void UpdateIndexDefs() override;
    void AddFieldDesc(int FieldNo, const std::string& Name, platform::TFieldType DataType, int Size,
                      bool Required, const std::string& DefaultValue, const std::string& MinValue,
                      const std::string& MaxValue, const std::string& Description, uint8_t CharCase,
                      uint8_t Compression) override;
    void ClearFieldDefs() override;
    void DefChanged(platform::TObject* Sender) override;
    void DataEvent(platform::TDataEvent Event, platform::TDataEventInfo Info = {}) override;
    // Name, fields, descending fields, options and compression of a descriptor.
    void DecodeIndexDesc(const TIndexDescriptor& Descriptor, int IndexNumber, std::string& Name,
                         std::string& Fields, std::string& DescFields, platform::TIndexOptions& Options,
                         uint8_t& Compression);

    // ---- Index choice
    std::string IndexName() const;
    void SetIndexName(const std::string& Value);
    std::string IndexFieldNames() const;
    void SetIndexFieldNames(const std::string& Value);
    std::string GetIndexParams(const std::string& Text, bool ByFields);
    void SetIndex(const std::string& Text, bool ByFields);

    // ---- Master-detail and ranges
    platform::TDataSource* MasterSource() const;
    void SetMasterSource(platform::TDataSource* Value);
    std::string MasterFields() const;
    void SetMasterFields(const std::string& Value);
    platform::TDataSource* GetDataSource() const override { return MasterSource(); }
    void GetDetailLinkFields(std::vector<platform::TField*>& MasterFields,
                             std::vector<platform::TField*>& DetailFields) override;
    void CheckMasterRange();
    void MasterChanged(platform::TObject* Sender);
    void MasterDisabled(platform::TObject* Sender);
    void ApplyRange();
    void CancelRange();
    void SetRangeStart();
    void SetRangeEnd();
    void SaveAndClearFilters() override;
    bool RestoreFilters() override;

    // ---- Cursors
    TDataCursor* CreateHandle() override;
    void DestroyHandle() override;
    void PrepareCursor() override;
    TDataCursor* CreateCursor();
    // A cursor for work on a closed table; never the dataset's own.
    TDataCursor* CreateTempCursor(bool Open, bool Exclusive);
    void FreeTempCursor(TDataCursor*& Cursor);

    // ---- Transfer (table_transfer.cpp): the dataset's transfers on the table's
    // own cursor when it is open, else on a temporary shared cursor; the
    // database is held for the duration only.
    void ImportTable(const std::string& FileName, char Delimiter, bool ReadHeaders,
                     const std::vector<std::string>* Fields, const std::string& DateFormat,
                     const std::string& TimeFormat, char DecimalSeparator);
    void ExportTable(const std::string& FileName, char Delimiter, bool WriteHeaders,
                     const std::vector<std::string>* Fields, const std::string& DateFormat,
                     const std::string& TimeFormat, char DecimalSeparator);
    void LoadFromStream(platform::TStream& Stream);
    void SaveToStream(platform::TStream& Stream);

    // ---- Creation and deletion (table_creation.cpp)
    // TextIndexStopWords nullptr: the engine's default stop words; a list (even
    // an empty one) replaces them.
    void CreateTable(uint32_t LocaleId = 0, uint16_t UserMajorVersion = 1, uint16_t UserMinorVersion = 0,
                     bool Encrypted = false, const std::string& Password = "",
                     const std::string& Description = "", int32_t IndexPageSize = 4096,
                     int32_t BlobBlockSize = 512, int32_t LastAutoIncValue = 0,
                     const std::string& TextIndexFields = "",
                     const std::vector<std::string>* TextIndexStopWords = nullptr,
                     const std::string& TextIndexSpaceChars = "", const std::string& TextIndexIncludeChars = "");
    void DeleteTable();
    bool Exists();
    void CheckInMemoryTable(bool Opening);
    void BuildFieldDefsFromFields();
    // The 768-byte descriptor of one field definition.
    static void EncodeFieldDef(TFieldDescriptor& Descriptor, const std::string& Name,
                               platform::TFieldType DataType, int Size, bool Required,
                               const std::string& DefaultValue, const std::string& MinValue,
                               const std::string& MaxValue, const std::string& Description,
                               TFieldCharCase CharCase, uint8_t Compression, int FieldNo);
    // The 768-byte descriptor of one index definition; the field names are
    // those of `TableFieldDefs` ("Field '%s' not found" for any other).
    void EncodeIndexDesc(TIndexDescriptor& Descriptor, const std::string& Name, const std::string& FieldList,
                         platform::TIndexOptions Options, const std::string& DescFieldList,
                         uint8_t Compression, bool NoKeyCounts);

    // ---- Provider support
    std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder() override;
    std::unique_ptr<platform::TIndexDefs> PSGetIndexDefs(platform::TIndexOptions IndexTypes) override;
    std::string PSGetKeyFields() override;
    std::string PSGetTableName() override { return FTableName; }
    void PSSetCommandText(const std::string& CommandText) override;
    void PSSetParams(platform::TParams* Params) override;

protected:
    bool GetCanModify() override;
    void DoOnNewRecord() override;

private:
    // Runs a transfer on the table's cursor (see ImportTable).
    void WithTableCursor(const std::function<void(TDataCursor&)>& Transfer);
    // The held database's engine database; "Cannot perform this operation on a
    // closed database" when there is none.
    TDataDirectory& HeldDirectory() const;

    bool FStoreDefs = false;
    bool FDefining = false;
    bool FClearing = false;
    std::unique_ptr<TVARNOKFieldDefs> FFieldDefs;
    std::unique_ptr<TVARNOKIndexDefs> FIndexDefs;
    std::unique_ptr<platform::TMasterDataLink> FMasterLink;
    bool FExclusive = false;
    bool FReadOnly = false;
    std::string FTableName;
    std::string FIndexText;
    bool FIndexByFields = false;
    platform::TDataSource* FSavedMasterSource = nullptr;
    std::string FSavedMasterFields;
};

}  // namespace varnok4
