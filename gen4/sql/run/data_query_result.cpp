// The result cursor and the result table of a canned SELECT.
//
// A canned result is a table the statement owns: a temporary one in the
// session's private folder, shown as "query (name)" and gone with its
// cursor (its files stay as a spare for the next result of the same
// definition, which nobody else sees: data_directory.h), or with INTO a
// normal table that replaces one of that name. Its
// columns are the select columns in order, then the hidden columns the AVG and
// STDDEV arithmetic needs. Its primary index always ends in RecordID, so keys
// are unique whatever the rows hold; "GroupBy" finds a row's group and
// "Distinct" finds equal rows by their RecordHash.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_cursors.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// Key fields a result index holds besides RecordID, and the GroupBy index's.
constexpr int32_t MaxOrderKeyFields = MaxIndexKeyFields - 1;
constexpr int32_t MaxGroupKeyFields = MaxIndexKeyFields;

// Puts where a column that is not an expression came from: table "." source
// field (whatever the column is called) and the source database, each cut to
// the descriptor's room.
void PutOrigin(TFieldDescriptor& field, const std::string& table, std::string_view name, const std::string& database) {
    std::string qualified;
    qualified.reserve(table.size() + 1 + name.size());
    qualified.append(table).append(1, '.').append(name);
    field.SetQualifiedName(qualified);
    field.SetSourceDatabase(database);
}

// The origin of `from` as `to`'s: the same counted texts, byte for byte.
void CopyOrigin(TFieldDescriptor& to, const TFieldDescriptor& from) {
    constexpr size_t room = 1 + TFieldDescriptor::MaxTextLength;
    for (const size_t at : {TFieldDescriptor::OffsetQualifiedName, TFieldDescriptor::OffsetSourceDatabase})
        std::memcpy(&to.Bytes[at], &from.Bytes[at], room);
}

// The descriptors' room of the last result this thread made, taken by the
// next one: a result's definition lives for one prepare. A list grown past
// `KeptResultFieldRoom` descriptors is not kept.
constexpr size_t KeptResultFieldRoom = 32;
thread_local std::vector<TFieldDescriptor> KeptResultFields;

struct TKeptResultFields {
    explicit TKeptResultFields(std::vector<TFieldDescriptor>& fields) : Fields(fields) {
        Fields = std::move(KeptResultFields);
        Fields.clear();
    }
    ~TKeptResultFields() {
        if (Fields.capacity() <= KeptResultFieldRoom) KeptResultFields = std::move(Fields);
    }
    TKeptResultFields(const TKeptResultFields&) = delete;
    TKeptResultFields& operator=(const TKeptResultFields&) = delete;

    std::vector<TFieldDescriptor>& Fields;
};

// The attributes every result column has, whatever it was made from.
void SetResultAttributes(TFieldDescriptor& field, int32_t number, const std::string& name, bool hidden) {
    std::fill(field.Bytes.begin() + TFieldDescriptor::OffsetMemoryOnly, field.Bytes.end(), uint8_t(0));
    field.SetNumber(int16_t(number));
    field.SetName(name);
    field.SetRequired(false);
    field.SetCharCase(0);
    field.SetMinimumText("");
    field.SetMaximumText("");
    field.SetDefaultText("");
    field.SetCompressionLevel(0);
    field.SetComputed(false);
    field.SetHidden(hidden);
}

TFieldDescriptor NewColumn(int32_t number, const std::string& name, uint8_t type, bool hidden) {
    TFieldDescriptor field{};
    field.SetType(type);
    SetResultAttributes(field, number, name, hidden);
    return field;
}

// A plain column's source field; nil for expressions and COUNT(*).
const TFieldDescriptor* SourceField(const TResultField& field) {
    if (field.Calculated || field.CountStar || field.SourceTable == nullptr || field.SourceFieldNumber <= 0)
        return nullptr;
    TDataCursor* cursor = field.SourceTable->Cursor;
    return cursor != nullptr ? cursor->GetPhysicalFieldDescriptor(field.SourceFieldNumber) : nullptr;
}

int32_t ResultNumber(const TResultField& field, size_t index) {
    return field.ResultPosition > 0 ? field.ResultPosition : int32_t(index) + 1;
}

void AddKeyField(TIndexDescriptor& index, int32_t& count, int16_t number, bool descending) {
    index.SetFieldNumber(count, number);
    index.SetFieldDescending(count, descending);
    ++count;
}

}  // namespace

void TDataQuery::CreateResultCursor() {
    TDataSession& session = GetSession();
    if (StatementKind >= skCreateTable && StatementKind <= skDropIndex) {
        // A table statement's own table, named as a FROM table is: a path or
        // database part selects the database, and a server session checks
        // the statement's right there. The cursor is not opened here.
        TSourceTable& target = *SourceTables.front();
        if (target.Database == nullptr) target.OpenDatabase();
        ResultDatabase = target.Database;
        target.Database = nullptr;
        ResultCursor = NewQueryCursor(*ResultDatabase);
        ResultCursor->SetTableName(target.TableName);
        if (session.ServesRemoteClient()) CheckRights(ResultDatabase);
        return;
    }
    const std::string into = SlashesToBackslashes(IntoTableName);
    if (into.empty()) {
        // Named when its table is made (`CreateResultTable`): a spare result
        // comes under its own name.
        ResultDatabase = session.OpenResultDatabase();
        ResultCursor = NewQueryCursor(*ResultDatabase);
        return;
    }
    // The target is named and its database opened the way a FROM table's is:
    // a folder, "Memory", or on a server a configured database with the
    // statement's right checked.
    TSourceTable target(*this);
    target.SetTableName(into);
    target.OpenDatabase();
    ResultDatabase = target.Database;
    target.Database = nullptr;
    const std::string tableName = target.TableName;
    ResultCursor = NewQueryCursor(*ResultDatabase);
    ResultCursor->SetTableName(tableName);
    if (session.ServesRemoteClient()) CheckTableFillRights(ResultDatabase, tableName);
}

void TDataQuery::NameResultTable() {
    TDataCursor& cursor = *ResultCursor;
    const std::string& extension = GetSession().Engine().TableDataExtension();
    cursor.SetTableName(StripFileExtension(ResultDatabase->MakeTempTableName(), extension));
    cursor.SetDisplayName("query (" + cursor.GetTableName() + ")");
}

void TDataQuery::CheckTableFillRights(TDataDirectory* database, const std::string& tableName) {
    // The reading right alone must allow neither.
    TDataSession& session = GetSession();
    session.DoCheckRights(database, drCreate);
    if (database->TableExists(tableName, false, false)) session.DoCheckRights(database, drDrop);
}

void TDataQuery::CreateResultTable() {
    TDataCursor& cursor = *ResultCursor;
    ColumnCopiesResult = nullptr;
    TTableDefinition definition;
    const TKeptResultFields keptFields(definition.Fields);
    const bool server = GetSession().ServesRemoteClient();

    if (SelectIdentity) {
        definition.Fields.push_back(NewColumn(1, "Identity", dtInteger, false));
    } else {
        size_t columns = ResultFields.size();
        for (const auto& result : ResultFields)
            columns += result->AggregateKind == akAvg ? 1 : result->AggregateKind == akStdDev ? 2 : 0;
        definition.Fields.reserve(columns);
        for (size_t i = 0; i < ResultFields.size(); ++i) {
            const TResultField& result = *ResultFields[i];
            const TFieldDescriptor* source = SourceField(result);
            TFieldDescriptor& field =
                source != nullptr && result.AggregateKind == akNone ? definition.Fields.emplace_back(*source)
                                                                    : definition.Fields.emplace_back();
            if (source == nullptr || result.AggregateKind != akNone) {
                field.SetType(result.ResultType);
                field.SetSubtype(result.ResultSubType);
                if (result.ResultType == dtString) field.SetDeclaredSize(uint16_t(std::max(result.ResultSize - 1, 0)));
                if (result.ResultType == dtBytes || result.ResultType == dtVarBytes)
                    field.SetDeclaredSize(uint16_t(result.ResultSize));
                if (result.ResultType == dtBCD) field.SetDecimals(result.ResultScale);
            }
            SetResultAttributes(field, ResultNumber(result, i), result.ResultName, result.HiddenAggregate);
            if (source != nullptr) {
                const TDataDirectory& database = result.SourceTable->Cursor->Directory;
                PutOrigin(field, result.SourceTable->TableName, source->NameView(),
                          server ? database.GetDatabaseName() : database.GetPath());
            }
        }
        // The AVG and STDDEV arithmetic keeps its counts and sums beside the rows.
        int32_t next = int32_t(definition.Fields.size()) + 1;
        for (size_t i = 0; i < ResultFields.size(); ++i) {
            TResultField& result = *ResultFields[i];
            const std::string suffix = std::to_string(ResultNumber(result, i));
            if (result.AggregateKind == akAvg) {
                result.CountColumn = next;
                definition.Fields.push_back(NewColumn(next++, "Sys__Avg__Count" + suffix, dtInteger, true));
            } else if (result.AggregateKind == akStdDev) {
                result.CountColumn = next;
                definition.Fields.push_back(NewColumn(next++, "Sys__StdDev__Count" + suffix, dtInteger, true));
                result.SumColumn = next;
                definition.Fields.push_back(NewColumn(next++, "Sys__StdDev__Sum" + suffix, dtFloat, true));
            }
        }
    }

    // Index 0: the order the rows are read in, made unique by RecordID.
    const bool groupIndex = HasGroupBy && !SingleGroup && !GroupByFields.empty();
    TIndexDescriptor& primary = definition.Indexes[PrimaryIndexSlot];
    int32_t keyCount = 0;
    if (!OrderByFields.empty()) {
        bool allDescending = true;
        for (const auto& item : OrderByFields) {
            if (keyCount == MaxOrderKeyFields) break;
            AddKeyField(primary, keyCount, int16_t(item->ColumnNumber), item->Descending);
            allDescending = allDescending && item->Descending;
        }
        primary.SetCaseInsensitive(OrderByNoCase);
        primary.SetDescending(allDescending);
    } else if (groupIndex) {
        for (const auto& item : GroupByFields) {
            if (keyCount == MaxOrderKeyFields) break;
            AddKeyField(primary, keyCount, int16_t(item->ColumnNumber), false);
        }
    } else if (TSourceTable* first = FirstSourceTable(); first != nullptr && first->Cursor != nullptr) {
        const TIndexDescriptor& sourcePrimary = first->Cursor->GetIndexDescriptor(PrimaryIndexSlot);
        for (int32_t k = 0; k < sourcePrimary.FieldCount() && k < MaxIndexKeyFields; ++k) {
            const int16_t sourceNumber = sourcePrimary.FieldNumber(k);
            for (size_t i = 0; i < ResultFields.size(); ++i) {
                const TResultField& result = *ResultFields[i];
                if (result.Calculated || result.AggregateKind != akNone || result.SourceTable != first ||
                    result.SourceFieldNumber != sourceNumber || sourceNumber <= 0)
                    continue;
                if (keyCount < MaxOrderKeyFields)
                    AddKeyField(primary, keyCount, int16_t(ResultNumber(result, i)), sourcePrimary.FieldDescending(k));
                break;
            }
        }
    }
    AddKeyField(primary, keyCount, RecordIdFieldNumber, false);
    primary.SetUnique(true);
    primary.SetCompression(IndexCompressionFull);

    uint8_t indexCount = 0;
    if (groupIndex) {
        TIndexDescriptor& index = definition.Indexes[size_t(++indexCount)];
        index.SetName("GroupBy");
        int32_t count = 0;
        for (const auto& item : GroupByFields) {
            if (count == MaxGroupKeyFields) break;
            AddKeyField(index, count, int16_t(item->ColumnNumber), false);
        }
        index.SetUnique(false);
        index.SetCompression(IndexCompressionFull);
    }
    if (Distinct) {
        TIndexDescriptor& index = definition.Indexes[size_t(++indexCount)];
        index.SetName("Distinct");
        int32_t count = 0;
        AddKeyField(index, count, RecordHashFieldNumber, false);
        index.SetUnique(false);
        index.SetCompression(IndexCompressionPrefix);
    }
    definition.IndexCount = indexCount;

    definition.LocaleId = LocaleId;
    definition.UserMajorVersion = uint16_t(UserMajorVersion);
    definition.UserMinorVersion = UserMinorVersion;
    definition.Description = Description;
    definition.IndexPageSize =
        cursor.ChooseIndexPageSize(definition.Fields, definition.IndexCount, definition.Indexes.InUse(definition.IndexCount));
    definition.BlobBlockSize = BlobBlockSize;
    for (const auto& result : ResultFields) {
        if (result->SourceTable != nullptr && result->SourceTable->Cursor != nullptr)
            definition.BlobBlockSize = std::max(definition.BlobBlockSize, result->SourceTable->Cursor->GetBlobBlockSize());
    }
    definition.Encrypted = Encrypted;
    if (Encrypted) definition.Password = EncryptionPassword;
    definition.Overwrite = true;

    cursor.Exclusive = true;
    cursor.NoTriggers = true;
    cursor.Temporary = IntoTableName.empty();
    // Rows of a temporary result are compared only by this process.
    cursor.ProcessRecordHash = cursor.Temporary;
    // The ENCRYPTED WITH password opens the table while it is made and opened.
    TSessionPasswordScope password(GetSession(), Encrypted, EncryptionPassword);
    if (cursor.Temporary) {
        // Nobody else opens a temporary result: it is made and kept open,
        // not closed and opened again to read back what was just written. A
        // spare result of an earlier statement needs neither a new name nor
        // its definition checked again, and comes under its own name.
        if (!cursor.OpenSpareTable(definition)) {
            NameResultTable();
            cursor.CreateOpenTable(definition);
        }
        std::fill(definition.Password.begin(), definition.Password.end(), '\0');
        // A temporary result's name has neither folder nor extension: shown
        // as it is, cut as any shown name is.
        std::string& shown = cursor.DisplayName;
        shown.assign("query (").append(cursor.GetTableName()).append(1, ')');
        if (shown.size() > MaxCursorTableName) shown.resize(MaxCursorTableName);
    } else {
        cursor.CreateTable(definition);
        std::fill(definition.Password.begin(), definition.Password.end(), '\0');
        cursor.OpenCursor();
    }
    // Opening names the columns after the result table; the rows still come
    // from the source columns, as the definition's descriptors say.
    if (SelectIdentity) return;
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& result = *ResultFields[i];
        if (SourceField(result) == nullptr) continue;
        if (TFieldDescriptor* field = cursor.GetFieldDescriptor(ResultNumber(result, i)))
            CopyOrigin(*field, definition.Fields[i]);
    }
}

void TDataQuery::EmptyResultTable() {
    TDataCursor& result = *ResultCursor;
    // Nothing was written since the table was made or last emptied.
    if (result.GetPhysicalRecordCount() == 0) return;
    // A temporary result starts its counts again in memory and its rows take
    // the slots from the first one up, as in a truncated file, which a result
    // read in physical order needs. An INTO table is the user's and keeps the
    // form a truncate gives it.
    if (IntoTableName.empty())
        result.ResetTemporaryTable();
    else
        result.EmptyTable();
}

}  // namespace varnok4
