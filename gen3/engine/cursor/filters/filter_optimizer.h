// The keys a filter condition selects in one index.
//
// A condition on the first field of an index becomes a plan: the records of
// the `Add` key runs, less those of the `Remove` runs, inverted when `Invert`.
// Every run is inclusive in the index's own key order and bounded by keys
// that compare below (above) every real key of the same first-field value, so
// that the plan holds exactly the records record-by-record evaluation keeps:
// - keys store NULL below every value (descending orders put it last), and
//   ordering compares of text read a NULL as the empty text;
// - exclusive bounds are an inclusive run less the run of the bound's value,
//   never a key stepped through the character map, so collations need no
//   neighbour of a text; only prefix compares of text need byte order and stay
//   record by record under other collations.
#pragma once

#include <cstdint>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {

struct TDataCursor::TConditionForm {
    uint8_t TokenClass = 0;                   // unary, binary, compare or extended operator
    uint8_t Code = 0;                         // the operator
    const TExpToken* Operand = nullptr;       // the column, or UPPER(column)
    std::vector<const TExpToken*> Constants;  // after the operand
    int32_t Partial = 0;                      // a prepared compare's prefix length
    bool CompareCase = false;                 // a prepared compare's own case option
};

struct TDataCursor::TKeyRangePlan {
    struct TRun {
        TKeyBuffer Start{};
        TKeyBuffer End{};
    };
    std::vector<TRun> Add;
    std::vector<TRun> Remove;
    bool Invert = false;
    bool Nothing = false;  // no key (before `Invert`)
};

// The condition `op` with one constant (null: none) on the column of `column`'s
// form. A missing or NULL constant makes = the NULL test and <> the not-NULL test.
TDataCursor::TConditionForm OperatorForm(const TDataCursor::TConditionForm& column, uint8_t op, int32_t partial,
                                         const TExpToken* constant);

// The truth of a boolean value node (NULL reads as false).
bool ReadTruthValue(const TExpToken& node);

// Selects an index for a while and gives the cursor its own back.
class TFilterIndexGuard {
public:
    explicit TFilterIndexGuard(TDataCursor& cursor);
    ~TFilterIndexGuard();
    TFilterIndexGuard(const TFilterIndexGuard&) = delete;
    TFilterIndexGuard& operator=(const TFilterIndexGuard&) = delete;

private:
    TDataCursor& Cursor;
    uint8_t Saved;
    uint8_t Described;  // the slot the cursor's index description is of
    std::string SavedName;
};

}  // namespace varnok3
