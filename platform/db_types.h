// Plain types of the dataset framework: field types, dataset states, data events,
// record-buffer results and the option sets that datasets, fields and links share.
//
// The order of every enumeration is part of its meaning: field-type ordinals are
// stored in parameter streams and index the engine's type tables, and code tests
// dataset states by range ("dsCurValue and any later state").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/data_action.h"

namespace platform {

enum TFieldType : uint8_t {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo,
    ftOraTimeStamp,
    ftOraInterval,
};
constexpr int FieldTypeCount = ftOraInterval + 1;

// The type's name without the "ft" prefix ("String", "Integer", ...).
const char* FieldTypeName(TFieldType type);
bool IsBlobType(TFieldType type);

enum TDataSetState : uint8_t {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};

enum TDataEvent : uint8_t {
    deFieldChange,      // a field of the active record changed (Info: the field)
    deRecordChange,     // the active record changed in place (Info: the field or none)
    deDataSetChange,    // the buffer window was reloaded
    deDataSetScroll,    // the window moved (Info: by how many places the records moved)
    deLayoutChange,     // fields were added, removed or re-laid out
    deUpdateRecord,     // controls must write pending edits into the record
    deUpdateState,      // the dataset's state changed
    deCheckBrowseMode,  // the dataset is about to leave an editing state
    dePropertyChange,   // a property that the definitions depend on changed
    deFieldListChange,  // the list of fields changed
    deFocusControl,     // a control showing the field should take focus (Info: the field)
};

class TField;

// What accompanies a data event: a field, or a count for deDataSetScroll.
struct TDataEventInfo {
    TDataEventInfo() = default;
    TDataEventInfo(TField* field) : Field(field) {}  // NOLINT: implicit on purpose
    TDataEventInfo(int count) : Count(count) {}      // NOLINT: implicit on purpose
    TField* Field = nullptr;
    int Count = 0;
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
// The kind of a cached update that failed.
enum TUpdateType : uint8_t { utModify, utInsert, utDelete };
enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };
enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// A small set over an enumeration of at most 32 members.
template <class E>
class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> items) {
        for (E e : items) Bits |= Bit(e);
    }
    constexpr bool Contains(E e) const { return (Bits & Bit(e)) != 0; }
    constexpr bool Empty() const { return Bits == 0; }
    constexpr TSet& Include(E e) { Bits |= Bit(e); return *this; }
    constexpr TSet& Exclude(E e) { Bits &= ~Bit(e); return *this; }
    constexpr TSet operator+(TSet other) const { TSet r; r.Bits = Bits | other.Bits; return r; }
    constexpr TSet operator-(TSet other) const { TSet r; r.Bits = Bits & ~other.Bits; return r; }
    constexpr TSet operator*(TSet other) const { TSet r; r.Bits = Bits & other.Bits; return r; }
    constexpr bool operator==(const TSet& other) const = default;
    constexpr uint32_t Raw() const { return Bits; }

private:
    static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<unsigned>(e); }
    uint32_t Bits = 0;
};

enum TResyncModeItem : uint8_t { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeItem>;

enum TFilterOption : uint8_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption>;

enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption>;

enum TFieldAttribute : uint8_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TSet<TFieldAttribute>;

enum TIndexOption : uint8_t {
    ixPrimary,
    ixUnique,
    ixDescending,
    ixCaseInsensitive,
    ixExpression,
    ixNonMaintained,
};
using TIndexOptions = TSet<TIndexOption>;

enum TProviderFlag : uint8_t { pfInUpdate, pfInWhere, pfInKey, pfHidden };
using TProviderFlags = TSet<TProviderFlag>;

// A record buffer: memory laid out by the dataset that allocated it.
using TRecordBuffer = uint8_t*;

// A bookmark: a copy of the bookmark bytes of a record; empty means none.
using TBookmark = std::vector<uint8_t>;

}  // namespace platform
