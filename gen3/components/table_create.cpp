// The table component's definition operations: creating, deleting and
// restructuring its table, and the engine descriptors of the platform's and
// the restructure definitions.
#include <algorithm>
#include <cstring>

#include "gen3/components/table.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/engine_error_codes.h"
#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"
#include "platform/fields.h"

namespace varnok3 {

using platform::TFieldType;
using platform::TIndexOptions;

namespace {

// Turns field and index definitions into the descriptor structures that a data cursor takes to
// create or restructure a table. CreateTable, DeleteTable and AlterTable first check that the
// component is inactive, then run inside WithDatabase on a temporary cursor. Creating reads
// FieldDefs and FIndexDefs, altering reads the two restructure lists; both move a primary index to
// the front of the component's own list before FillIndexSlots maps list positions to slots. The
// encoders reset their descriptor first, so extra values must be set after they return.
constexpr size_t MaxNameLength = 30;          // field and index names in a descriptor
constexpr size_t MaxValueTextLength = 50;     // default, minimum, maximum and description
constexpr size_t MaxParamTextLength = 255;    // texts handed to the engine
constexpr size_t MaxFieldDefinitions = 1024;  // field descriptor slots
constexpr size_t MaxSecondaryIndexes = 30;    // secondary index slots 1..30
constexpr uint8_t TextIndexPacking = 3;

// The size goes into the declared length or the decimals by type.
void EncodeSize(TFieldDescriptor& descriptor, TFieldType type, int size) {
    // Types outside these cases leave Length and Decimals as the caller's fresh descriptor has
    // them. Sizes that pass CheckFieldSize (at most 250, or 32 for BCD) fit the single byte.
    switch (type) {
        case platform::ftString:
        case platform::ftBytes:
        case platform::ftVarBytes:
        case platform::ftFixedChar:
            descriptor.Length = uint8_t(size);
            break;
        case platform::ftBCD:
            descriptor.Decimals = uint8_t(size);
            break;
        default:
            break;
    }
}

// The length counts bytes of the string; a shorter text comes back whole, and a 35-byte name cut
// to 30 loses its last five bytes without an error.
std::string Cut(const std::string& text, size_t length) { return text.substr(0, std::min(text.size(), length)); }

// Packs the set into a bitmap with character c at bit c % 8 of byte c / 8. For example 'A' is 65,
// so it sets bit 1 of byte 8.
std::array<uint8_t, 32> CharSetBytes(const std::string& text) {
    const varnok4::TCharSet set = varnok4::TextToCharSet(text);
    std::array<uint8_t, 32> bytes{};
    for (size_t c = 0; c < 256; ++c)
        if (set.test(c)) bytes[c / 8] |= uint8_t(1u << (c % 8));
    return bytes;
}

// The ";"-separated names, trimmed of blanks, empty names dropped.
std::vector<std::string> SplitFieldNames(const std::string& names) {
    std::vector<std::string> result;
    size_t start = 0;
    // The test admits start == size, so an empty text or a trailing separator gives one more empty
    // name, which is then dropped. " Name ; ;Id" yields "Name" and "Id".
    while (start <= names.size()) {
        size_t end = names.find(';', start);
        // The last name has no separator after it; taking the end of the text makes start size + 1
        // below, which ends the loop.
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        const size_t first = name.find_first_not_of(' ');
        // Blanks inside a name stay; a name made of blanks alone has no first non-blank position
        // and is skipped.
        if (first != std::string::npos) result.push_back(name.substr(first, name.find_last_not_of(' ') - first + 1));
        start = end + 1;
    }
    return result;
}

// The key part of an index descriptor shared by both encoders; field numbers
// come from `number`.
template <class FieldNumber>
void EncodeIndex(TIndexDescriptor& descriptor, const std::string& name, const std::string& fields,
                 TIndexOptions options, uint8_t packing, FieldNumber&& number) {
    // The reset drops whatever the slot held before, so the field numbers are appended to a fresh
    // descriptor.
    descriptor = TIndexDescriptor();
    descriptor.Name = Cut(name, MaxNameLength);
    descriptor.Descending = options.Contains(platform::ixDescending);
    // The option covers the whole index, so the descending mark is set for all key positions and
    // not just for those in use.
    if (descriptor.Descending) std::fill(std::begin(descriptor.FieldDescending), std::end(descriptor.FieldDescending), 1);
    descriptor.CaseInsensitive = options.Contains(platform::ixCaseInsensitive);
    descriptor.Unique = options.Contains(platform::ixUnique);
    descriptor.Packing = packing;
    for (const std::string& field : SplitFieldNames(fields)) {
        // Stops before FieldCount can pass MaxKeyFields; names after that point are not looked up.
        if (descriptor.FieldCount >= MaxKeyFields) break;
        descriptor.FieldNumbers[descriptor.FieldCount++] = number(field);
    }
}

// The index slots of a definition list whose primary index, if any, stands first.
template <class Encode>
void FillIndexSlots(TCreateTableParams& params, int count, bool firstIsPrimary, Encode&& encode) {
    // IndexCount leaves the primary index out. Three definitions with the primary first fill slots
    // 0 to 2 and give a count of 2; three without a primary fill slots 1 to 3 and give a count of
    // 3.
    if (firstIsPrimary) {
        for (int i = 0; i < count; ++i) encode(params.IndexDefs[size_t(i)], i);
        params.IndexCount = uint8_t(count - 1);
    } else {
        // Without a primary index, slot 0 gets a blank descriptor and the list shifts up by one,
        // so a secondary index cannot land in the primary slot.
        params.IndexDefs[0] = TIndexDescriptor();
        for (int i = 0; i < count; ++i) encode(params.IndexDefs[size_t(i + 1)], i);
        params.IndexCount = uint8_t(count);
    }
}

}  // namespace

TAlterTableArgs::~TAlterTableArgs() {
    // The password leaves no copy behind in freed memory.
    volatile char* p = Password.data();
    // Writing through a volatile pointer obliges the compiler to perform the stores, although the
    // string is destroyed right after them.
    for (size_t i = 0; i < Password.size(); ++i) p[i] = 0;
}

// ---------------------------------------------------------------- descriptors

void TVARNOKTable::EncodeFieldDef(TFieldDescriptor& Descriptor, const std::string& Name, TFieldType DataType,
                                  int Size) {
    // FieldNumber and Required are left at their defaults here, because their source differs
    // between creating and restructuring; the callers fill them in.
    Descriptor = TFieldDescriptor();
    Descriptor.Name = Cut(Name, MaxNameLength);
    const TEngineFieldType type = EngineFieldType(DataType);
    Descriptor.Type = type.Type;
    Descriptor.Subtype = type.Subtype;
    // The size is placed by the platform type, not by the engine type and subtype derived from it.
    EncodeSize(Descriptor, DataType, Size);
}

// The common part must be encoded first: EncodeFieldDef resets the descriptor and would wipe
// anything stored earlier.
void TVARNOKTable::EncodeRestructureFieldDef(TFieldDescriptor& Descriptor, const TRestructureFieldDef& Definition) {
    EncodeFieldDef(Descriptor, Definition.Name, Definition.DataType, Definition.Size);
    // This number names the old field whose values are kept, whereas CreateTable numbers fields by
    // their position.
    Descriptor.FieldNumber = int16_t(Definition.FieldNo);
    Descriptor.Required = Definition.Required;
    Descriptor.DefaultValue = Cut(Definition.DefaultValue, MaxValueTextLength);
    Descriptor.MinValue = Cut(Definition.MinValue, MaxValueTextLength);
    Descriptor.MaxValue = Cut(Definition.MaxValue, MaxValueTextLength);
    Descriptor.Description = Cut(Definition.Description, MaxValueTextLength);
    Descriptor.CharCase = Definition.CharCase;
}

// Resolves key fields through the platform's FieldDefs and uses packing 0, since platform index
// definitions carry no packing mode.
void TVARNOKTable::EncodeIndexDesc(TIndexDescriptor& Descriptor, const std::string& Name, const std::string& Fields,
                                   TIndexOptions Options) {
    EncodeIndex(Descriptor, Name, Fields, Options, 0,
                [&](const std::string& field) { return int16_t(FieldDefs().Find(field)->FieldNo()); });
}

// Resolves key fields through the restructure list, whose Find raises an error for a name that is
// not there. An index can therefore name only fields of the new definition.
void TVARNOKTable::EncodeRestructureIndexDef(TIndexDescriptor& Descriptor, const std::string& Name,
                                             const std::string& Fields, TIndexOptions Options, uint8_t Compression) {
    EncodeIndex(Descriptor, Name, Fields, Options, Compression, [&](const std::string& field) {
        return int16_t(FRestructureFieldDefs->Find(field)->FieldNo);
    });
}

// ---------------------------------------------------------------- creation

void TVARNOKTable::CreateTable() {
    CheckInactive();
    // Existing definitions win; they are derived from the field objects only when there are none.
    // Fields of another kind than fkData, such as calculated ones, have no stored column and are
    // skipped. The derived definitions stay in FieldDefs after the call.
    if (FieldDefs().Count() == 0) {
        for (int i = 0; i < Fields().Count(); ++i) {
            platform::TField* field = Fields()[i];
            if (field->FieldKind() != platform::fkData) continue;
            FieldDefs().Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
        }
    }
    WithDatabase(iuDefinition, [&] {
        // The cursor belongs to the lambda, so it is destroyed before control returns to
        // WithDatabase, also when an exception passes through.
        std::unique_ptr<TDataCursor> cursor = CreateTempCursor(false, true);
        cursor->SetReadOnly(false);
        const int fieldCount = FieldDefs().Count();
        // 1024 fields pass and 1025 raise the error before a descriptor is allocated.
        if (size_t(fieldCount) > MaxFieldDefinitions) cursor->RaiseError(VARNOK_FLDLIMIT);
        TCreateTableParams params;
        params.FieldDefs.resize(size_t(fieldCount));
        for (int i = 0; i < fieldCount; ++i) {
            const platform::TFieldDef* definition = FieldDefs().Items(i);
            TFieldDescriptor& descriptor = params.FieldDefs[size_t(i)];
            EncodeFieldDef(descriptor, definition->Name(), definition->DataType(), definition->Size());
            // Fields are numbered from 1 in list order. This follows EncodeFieldDef, which resets
            // the number.
            descriptor.FieldNumber = int16_t(i + 1);
            descriptor.Required = definition->Required();
        }
        // The primary index goes first: slot 0 is the primary slot.
        for (int i = 1; i < FIndexDefs->Count(); ++i) {
            // The scan starts at position 1 because a primary index at 0 needs no move. The others
            // keep their relative order: A, B, P, C becomes P, A, B, C.
            if (!FIndexDefs->Items(i)->Options().Contains(platform::ixPrimary)) continue;
            platform::TIndexDefs ordered(this);
            ordered.AddIndexDef()->Assign(FIndexDefs->Items(i));
            for (int j = 0; j < FIndexDefs->Count(); ++j)
                if (j != i) ordered.AddIndexDef()->Assign(FIndexDefs->Items(j));
            // The component's own list is rewritten, so the new order outlasts the call. The loop
            // ends here because the list it walks has been replaced.
            FIndexDefs->Assign(&ordered);
            break;
        }
        const int indexCount = FIndexDefs->Count();
        const bool firstIsPrimary = indexCount > 0 && FIndexDefs->Items(0)->Options().Contains(platform::ixPrimary);
        // The primary index does not count against the limit: 31 definitions pass when the first
        // is primary and raise the error when none is.
        if (size_t(indexCount - (firstIsPrimary ? 1 : 0)) > MaxSecondaryIndexes) cursor->RaiseError(VARNOK_INDEXLIMIT);
        // The text index is described apart from the listed indexes, with a fixed packing, and
        // counts neither in IndexCount nor against the limit.
        EncodeRestructureIndexDef(params.IndexDefs[TextIndexSlot], TextIndexName, "", {}, TextIndexPacking);
        // The callback gets the list position i; the shift between position and slot is left to
        // FillIndexSlots.
        FillIndexSlots(params, indexCount, firstIsPrimary, [&](TIndexDescriptor& descriptor, int i) {
            const platform::TIndexDef* definition = FIndexDefs->Items(i);
            EncodeIndexDesc(descriptor, definition->Name(), definition->Fields(), definition->Options());
        });
        cursor->CreateTable(params);
    });
}

void TVARNOKTable::DeleteTable() {
    CheckInactive();
    WithDatabase(iuDefinition, [&] {
        std::unique_ptr<TDataCursor> cursor = CreateTempCursor(false, true);
        cursor->DeleteTable();
    });
}

// ---------------------------------------------------------------- restructure

void TVARNOKTable::DoRestructureProgress(uint16_t Percent) {
    // Without a handler the report is dropped; AlterTable also passes the handler's presence on in
    // NotifyProgress.
    if (OnRestructureProgress) OnRestructureProgress(this, Percent);
}

void TVARNOKTable::DoDataLost(uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking) {
    // Continue and StopAsking are references all the way from the cursor's callback, so the
    // handler's answers reach the engine. Without a handler they keep the values they came with.
    if (OnDataLost) OnDataLost(this, TDataLossCause(Cause), Context, Continue, StopAsking);
}

// Everything is encoded before the cursor's AlterTable runs, so too many fields or indexes, or an
// unknown key field, raise an error while the table is still as it was.
void TVARNOKTable::AlterTable(const TAlterTableArgs& Args) {
    CheckInactive();
    WithDatabase(iuDefinition, [&] {
        std::unique_ptr<TDataCursor> cursor = CreateTempCursor(false, true);
        const int fieldCount = FRestructureFieldDefs->Count();
        if (size_t(fieldCount) > MaxFieldDefinitions) cursor->RaiseError(VARNOK_FLDLIMIT);
        TAlterTableParams params;
        params.FieldDefs.resize(size_t(fieldCount));
        for (int i = 0; i < fieldCount; ++i)
            EncodeRestructureFieldDef(params.FieldDefs[size_t(i)], *FRestructureFieldDefs->Items(i));
        for (int i = 1; i < FRestructureIndexDefs->Count(); ++i) {
            if (!FRestructureIndexDefs->Items(i)->Options.Contains(platform::ixPrimary)) continue;
            TRestructureIndexDefs ordered(this);
            // The list cannot be copied directly, so its definitions are rebuilt one by one with
            // Add in a temporary list.
            auto copy = [&](const TRestructureIndexDef& d) { ordered.Add(d.Name, d.Fields, d.Options, d.Compression); };
            copy(*FRestructureIndexDefs->Items(i));
            for (int j = 0; j < FRestructureIndexDefs->Count(); ++j)
                if (j != i) copy(*FRestructureIndexDefs->Items(j));
            // Assign frees the old definitions and builds new ones, so pointers taken earlier from
            // this list are no longer valid.
            FRestructureIndexDefs->Assign(ordered);
            break;
        }
        const int indexCount = FRestructureIndexDefs->Count();
        const bool firstIsPrimary =
            indexCount > 0 && FRestructureIndexDefs->Items(0)->Options.Contains(platform::ixPrimary);
        if (size_t(indexCount - (firstIsPrimary ? 1 : 0)) > MaxSecondaryIndexes) cursor->RaiseError(VARNOK_INDEXLIMIT);
        // The text index fields are a ";"-separated list like those of other indexes and are
        // looked up in the restructure fields too.
        EncodeRestructureIndexDef(params.IndexDefs[TextIndexSlot], TextIndexName, Args.TextIndexFields, {},
                                  TextIndexPacking);
        FillIndexSlots(params, indexCount, firstIsPrimary, [&](TIndexDescriptor& descriptor, int i) {
            const TRestructureIndexDef& definition = *FRestructureIndexDefs->Items(i);
            EncodeRestructureIndexDef(descriptor, definition.Name, definition.Fields, definition.Options,
                                      definition.Compression);
        });
        // Both callbacks capture this component and must be set before the cursor's AlterTable,
        // during which they report. The cursor is local, so they do not outlive the call.
        cursor->SetRestructureProgressCallback(
            [this](TDataCursor&, uint16_t percent) { DoRestructureProgress(percent); });
        cursor->SetDataLostCallback([this](TDataCursor&, uint8_t cause, const std::string& context, bool& go,
                                           bool& stop) { DoDataLost(cause, context, go, stop); });
        params.LanguageId = Args.LanguageId;
        params.SortId = Args.SortId;
        params.MajorVersion = Args.MajorVersion;
        params.MinorVersion = Args.MinorVersion;
        params.Encrypted = Args.Encrypted;
        // Cut makes a second copy of the password, apart from the one that the destructor of Args
        // clears; hence the wiping below.
        params.Password = Cut(Args.Password, MaxParamTextLength);
        params.Description = Cut(Args.Description, MaxParamTextLength);
        params.BlobBlockSize = Args.BlobBlockSize;
        params.AllowNoPrimaryIndex = true;
        params.LastAutoIncValue = Args.LastAutoIncValue;
        // A null pointer keeps the stop words that a fresh TAlterTableParams starts with.
        if (Args.StopWords != nullptr) params.StopWords = *Args.StopWords;
        params.SpaceChars = CharSetBytes(Args.SpaceChars);
        params.IncludeChars = CharSetBytes(Args.IncludeChars);
        params.DeleteBackups = Args.DeleteBackups;
        // The callbacks above are set in either case; these flags tell the engine whether a
        // handler stands behind them.
        params.NotifyProgress = static_cast<bool>(OnRestructureProgress);
        params.NotifyDataLost = static_cast<bool>(OnDataLost);
        // The password copy is overwritten on both ways out, and the bare throw passes the
        // original exception on unchanged.
        try {
            cursor->AlterTable(params);
        } catch (...) {
            std::fill(params.Password.begin(), params.Password.end(), '\0');
            throw;
        }
        std::fill(params.Password.begin(), params.Password.end(), '\0');
    });
}

}  // namespace varnok3
