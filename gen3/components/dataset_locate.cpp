// Locate and Lookup.
//
// A search goes through an index when one covers the key fields in order:
// the dataset's own current index, or an index of a lookup cursor the table
// keeps on the same table. The searched values are written into the
// temporary record buffer through the fields (state dsFilter) and that record
// is the key. Without a covering index a temporary filter "field = value AND
// ..." finds the first record and is dropped again.
#include <cstring>
#include <functional>

#include "gen3/components/dataset.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_token.h"
#include "gen4/support/values.h"
#include "platform/bcd.h"
#include "platform/datetime.h"

namespace varnok3 {

using platform::TDataSetState;
using platform::TField;
using platform::TLocateOptions;
using platform::Variant;

namespace {

// Restores a temporary state however the work under it ends.
class TTempStateGuard {
public:
    // The guard cannot be copied, so the restore runs once, when its scope ends. It runs inside a
    // destructor, so it must not let an exception out.
    explicit TTempStateGuard(std::function<void()> restore) : Restore(std::move(restore)) {}
    ~TTempStateGuard() { Restore(); }
    TTempStateGuard(const TTempStateGuard&) = delete;
    TTempStateGuard& operator=(const TTempStateGuard&) = delete;

private:
    std::function<void()> Restore;
};

// A tree under construction goes back to the pool unless it is handed on.
struct TTreeHolder {
    TExpToken* Tree = nullptr;
    ~TTreeHolder() { FreeExpression(Tree); }
    // Empties the holder before the caller takes the tree, so the tree has one owner at a time and
    // the destructor then has nothing left to free.
    TExpToken* Release() {
        TExpToken* tree = Tree;
        Tree = nullptr;
        return tree;
    }
};

template <typename T>
void WriteValue(TExpToken& node, T value) {
    // The capacity is checked against the width of T, so an int64_t needs 8 bytes. Value() is
    // asked for only after the buffer may have been replaced.
    if (node.ValueCapacity < int32_t(sizeof value)) node.SetBufferSize(int32_t(sizeof value));
    std::memcpy(node.Value(), &value, sizeof value);
}

}  // namespace

// Offers no cursor here, which sends LocateRecord to the temporary filter whenever the current
// index does not cover the fields.
TDataCursor* TVARNOKDataSet::GetLookupCursor(const std::string&, bool) { return nullptr; }

// ---------------------------------------------------------------- searching

bool TVARNOKDataSet::LocateRecord(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options,
                                  bool Move) {
    CheckBrowseMode();
    // Said before the search because the search may move FCursor, even for a Lookup that asks for
    // no move.
    CursorPosChanged();
    platform::TRecordBuffer work = TempBuffer();
    std::vector<TField*> fields;
    GetFieldList(fields, KeyFields);
    // Every field takes one value: a missing one would be read past the list,
    // a spare one silently ignored.
    const size_t valueCount = KeyValues.IsArray() ? KeyValues.ArrayCount() : 1;
    // A value that is no array counts as one, so two fields with a single plain value raise here
    // (1 against 2). An empty field list raises too, which is why fields.back() below needs no
    // check.
    if (fields.empty() || valueCount != fields.size())
        platform::DatabaseError("Number of values does not match number of fields for locate", this);
    if (FCursor == nullptr || work == nullptr) return false;

    const bool caseInsensitive = Options.Contains(platform::loCaseInsensitive);
    // The current index serves when the fields are its leading ones in the same order and, for
    // text fields, its case sensitivity is the one asked for. An index on A, B, C serves A;B but
    // not B;A.
    TDataCursor* search = IndexMatchesFields(fields, caseInsensitive) ? FCursor
                                                                     : GetLookupCursor(KeyFields, caseInsensitive);
    if (search == nullptr) {
        TFilter* filter = CreateLocateFilter(fields, KeyValues, Options);
        bool found = false;
        try {
            // With the filter on, the first record read from the start is the first match, and its
            // image lands in work, where Lookup expects it. A code other than 0 counts as not
            // found and is not raised.
            FCursor->ActivateFilter(filter);
            FCursor->SetToBegin();
            found = FCursor->GetNextRecord(work) == 0;
        } catch (...) {
            // The filter belongs to this one search. Left on the cursor it would go on hiding
            // records, so it is dropped on the failing path as well as on the normal one.
            FCursor->DropFilter(filter);
            throw;
        }
        FCursor->DropFilter(filter);
        return found;
    }

    bool found = false;
    {
        const TDataSetState saved = SetTempState(platform::dsFilter);
        platform::TRecordBuffer savedFilter = FFilterBuffer;
        TTempStateGuard guard([this, saved, savedFilter] {
            FFilterBuffer = savedFilter;
            RestoreState(saved);
        });
        // In state dsFilter the fields work on FFilterBuffer. Pointing it at work makes each
        // SetValue below write its part of the key straight into the record that Find receives.
        FFilterBuffer = work;
        // Clears what an earlier search left in the shared temporary buffer, so that fields not
        // named in KeyFields hold no stale values.
        search->ClearRecordBuffer(work);
        for (size_t i = 0; i < fields.size(); ++i) {
            const Variant& value = KeyValues.IsArray() ? KeyValues[i] : KeyValues;
            fields[i]->SetValue(value);
        }
        int32_t fieldCount = int32_t(fields.size());
        int32_t partialLength = 0;
        // Only a last field of type ftString can match partially. It leaves the count of whole key
        // fields and is compared by length instead: two fields whose last value is "Smi" give
        // fieldCount 1 and partialLength 3.
        if (Options.Contains(platform::loPartialKey) && fields.back()->DataType() == platform::ftString) {
            --fieldCount;
            partialLength = int32_t(fields.back()->AsString().size());
        }
        // The same buffer goes in as the key and comes back as the record found, so the key is
        // gone after a successful search.
        found = search->Find(false, work, fieldCount, partialLength > 0, partialLength, work);
    }
    // A match found through another cursor has not moved the dataset's own, so FCursor is brought
    // to the same record here. Lookup passes Move as false and skips this.
    if (Move && found && search != FCursor) {
        const int16_t code = FCursor->SetToCursor(*search);
        FCursor->RaiseErrorWithText(code, "");
    }
    return found;
}

// The before-scroll event runs ahead of the search, so it fires even when nothing is found. The
// window is rebuilt and the after-scroll event fired only on success.
bool TVARNOKDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    DoBeforeScroll();
    const bool found = LocateRecord(KeyFields, KeyValues, Options, true);
    if (found) {
        Resync({platform::rmExact, platform::rmCenter});
        DoAfterScroll();
    }
    return found;
}

// Searches with no options, so text has to match whole and in its case. Null comes back when no
// record matches, which looks the same as a matching record whose result field is null.
Variant TVARNOKDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues,
                               const std::string& ResultFields) {
    Variant result = Variant::Null();
    if (!LocateRecord(KeyFields, KeyValues, {}, false)) return result;
    // The temporary buffer holds the record found; the window stays where it was.
    const TDataSetState saved = SetTempState(platform::dsCalcFields);
    // The result is read while dsCalcFields is still in force; the guard puts the old state back
    // on return, or if calculating the fields raises.
    TTempStateGuard guard([this, saved] { RestoreState(saved); });
    CalculateFields(TempBuffer());
    result = GetFieldValue(ResultFields);
    return result;
}

// ---------------------------------------------------------------- the temporary filter

TFilter* TVARNOKDataSet::CreateLocateFilter(const std::vector<TField*>& Fields, const Variant& Values,
                                            TLocateOptions Options) {
    const bool caseInsensitive = Options.Contains(platform::loCaseInsensitive);
    const bool partial = Options.Contains(platform::loPartialKey);
    // Holds the terms joined so far. Together with compare below, it returns the unfinished tree
    // to the pool when a field or a value raises midway.
    TTreeHolder root;
    for (size_t i = 0; i < Fields.size(); ++i) {
        TField* field = Fields[i];
        const Variant& value = Values.IsArray() ? Values[i] : Values;
        const TEngineFieldType type = EngineFieldType(field->DataType());
        const platform::TFieldType platformType = field->DataType();

        TTreeHolder compare;
        compare.Tree = AcquireExpToken();
        TExpToken& node = *compare.Tree;
        node.TokenClass = tcCompareOperator;
        node.Code = ocEqual;
        node.Text = "=";
        // The comparison yields type 4 in 2 bytes, the same as the AND node further down and the
        // int16_t that SetTokenValue writes for that type.
        node.DataType = 4;
        node.SetDataSize(2);
        node.CaseInsensitive = caseInsensitive ? 1 : 0;

        TExpToken* column = AcquireExpToken();
        // Each operand is hung on the comparison before it is filled in, so that a failure from
        // here on frees it along with compare.
        node.Left = column;
        column->Parent = &node;
        column->TokenClass = tcColumnName;
        column->Text = field->FieldName();
        column->ColumnName = field->FieldName().substr(0, 255);
        TFieldDescriptor descriptor;
        bool known = false;
        try {
            known = FCursor->Fields().FindMappedFieldDescriptor(field->FieldName(), descriptor);
        } catch (const platform::Exception& e) {
            // A name the cursor does not know is the same failure as a field of no table column.
            if (GetErrorCode(e) != VARNOK_OUTOFRANGE) throw;
        }
        // Both ways of not knowing the name end here: a false result and the out-of-range error
        // swallowed above. Other errors have already been passed on.
        if (!known) platform::DatabaseError("Field '" + field->FieldName() + "' not found", this);
        column->FieldNumber = uint16_t(descriptor.FieldNumber);
        column->DataType = type.Type;
        column->SubType = type.Subtype;
        column->SetDataSize(field->DataSize());
        if (platformType == platform::ftBCD) column->Scale = uint8_t(field->Size());

        TExpToken* constant = AcquireExpToken();
        node.Right = constant;
        constant->Parent = &node;
        constant->TokenClass = tcConstantValue;
        constant->DataType = type.Type;
        constant->SubType = type.Subtype;
        // A null constant carries only its flag and text; it gets neither a data size nor a value,
        // and SetTokenValue is not called for it.
        if (value.IsNull()) {
            constant->Text = "NULL";
            constant->IsNull = 1;
        } else {
            constant->Text = value.ToString();
            const int32_t length = int32_t(constant->Text.size());
            switch (platformType) {
                // Text takes one byte more for its terminator, so "abc" is given 4, while the blob
                // types below take the bare length.
                case platform::ftString: case platform::ftMemo: constant->SetDataSize(length + 1); break;
                case platform::ftBCD:
                    constant->SetDataSize(field->DataSize());
                    constant->Scale = uint8_t(field->Size());
                    break;
                case platform::ftBlob: case platform::ftGraphic: case platform::ftFmtMemo:
                case platform::ftTypedBinary:
                    constant->SetDataSize(length);
                    break;
                default: constant->SetDataSize(field->DataSize()); break;
            }
            // The size and scale must be set by now, since the BCD conversion reads the scale. The
            // comparison goes along because a partial match keeps its length there.
            SetTokenValue(node, *constant, value, partial);
        }

        // Three fields a, b, c grow into ((a AND b) AND c): the first comparison becomes the root,
        // and each later one goes to the right of a new AND.
        if (root.Tree == nullptr) {
            root.Tree = compare.Release();
        } else {
            // Left to right: the terms so far AND the next comparison.
            TExpToken* both = AcquireExpToken();
            both->TokenClass = tcBinaryOperator;
            both->Code = ocAnd;
            both->Text = "AND";
            both->DataType = 4;
            both->SetDataSize(2);
            both->Left = root.Release();
            both->Left->Parent = both;
            both->Right = compare.Release();
            both->Right->Parent = both;
            root.Tree = both;
        }
    }
    // The cursor takes the tree whether the filter can be made or not.
    return FCursor->AddFilter(this, nullptr, root.Release(), true, {}, false, true, true, false, false);
}

void TVARNOKDataSet::SetTokenValue(TExpToken& Compare, TExpToken& Constant, const Variant& Value, bool Partial) {
    switch (Constant.DataType) {
        // Types 2 and 10 each keep one half of the timestamp, the date or the time, while type 11
        // joins both into a count of milliseconds.
        case 2: WriteValue<int32_t>(Constant, platform::DateTimeToTimeStamp(Value.ToDateTime()).Date); return;
        case 4: WriteValue<int16_t>(Constant, varnok4::NormalizeBoolean(int16_t(Value.ToInteger()))); return;
        case 5:
        case 12: WriteValue<int16_t>(Constant, int16_t(Value.ToInteger())); return;
        case 6: WriteValue<int32_t>(Constant, Value.ToInteger()); return;
        case 7: WriteValue<double>(Constant, Value.ToDouble()); return;
        case 8: {
            platform::TBcd bcd;
            platform::CurrToBCD(Value.ToCurrency(), bcd, 32, Constant.Scale);
            if (Constant.ValueCapacity < int32_t(bcd.Bytes.size())) Constant.SetBufferSize(int32_t(bcd.Bytes.size()));
            std::memcpy(Constant.Value(), bcd.Bytes.data(), bcd.Bytes.size());
            return;
        }
        case 10: WriteValue<int32_t>(Constant, platform::DateTimeToTimeStamp(Value.ToDateTime()).Time); return;
        case 11: WriteValue<double>(Constant, platform::TimeStampToMSecs(platform::DateTimeToTimeStamp(Value.ToDateTime())));
            return;
        // A large integer left unwritten would be compared as 0.
        case 18: WriteValue<int64_t>(Constant, Value.ToInt64()); return;
        case 1:
        case 3:
        case 9: break;
        default: return;
    }
    std::string text = Value.ToString();
    // An empty text is searched for as null, not as a string of length zero.
    if (text.empty()) {
        Constant.IsNull = 1;
        return;
    }
    if (Partial) {
        // A trailing asterisk is a wildcard mark and not part of the value. "Smi*" becomes "Smi"
        // with a PartialLength of 3, and the data size is set again because the caller had counted
        // the asterisk.
        if (text.back() == '*') {
            text.pop_back();
            Constant.SetDataSize(int32_t(text.size()) + (Constant.DataType == 1 ? 1 : 0));
        }
        Compare.PartialLength = int32_t(text.size());
    }
    const int32_t needed = int32_t(text.size()) + 1;
    if (Constant.ValueCapacity < needed) Constant.SetBufferSize(needed);
    // Copies by length, terminator included, so zero bytes inside the text do not cut it short.
    std::memcpy(Constant.Value(), text.c_str(), text.size() + 1);
}

}  // namespace varnok3
