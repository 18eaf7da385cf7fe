// The type sets the expression verifier checks operands against (internal to
// expr_verifier*.cpp).
#pragma once

#include <initializer_list>

#include "gen4/support/expr_verifier.h"

namespace varnok4::typesets {

using Bits = std::bitset<256>;

inline Bits Of(std::initializer_list<uint8_t> codes) {
    Bits bits;
    for (uint8_t code : codes) bits.set(code);
    return bits;
}

inline TypeSet Set(const Bits& types, const Bits& subtypes) { return TypeSet{types, subtypes}; }

inline bool In(const Bits& bits, uint8_t code) { return bits.test(code); }

// ---- Types ----
inline const Bits IntegerLike = Of({dtSmallInt, dtInteger, dtWord, dtLargeInt});
inline const Bits Numbers = IntegerLike | Of({dtFloat, dtBCD});
inline const Bits Temporal = Of({dtDate, dtTime, dtTimestamp});
// Every type but NULL.
inline const Bits AllTypes = Of({dtString, dtDate, dtBlob, dtBoolean, dtSmallInt, dtInteger, dtFloat, dtBCD,
                                 dtBytes, dtTime, dtTimestamp, dtWord, dtVarBytes, dtLargeInt});

// ---- Subtypes ----
inline const Bits NoSubtype = Of({dstNone});
// Every subtype but wide char: wide-character strings pass no check.
inline const Bits AllSubtypes =
    Of({dstNone, dstMoney, dstMemo, dstGraphic, dstAutoInc, dstFixedChar, dstGuid});
inline const Bits NumericSubtypes = Of({dstNone, dstMoney, dstAutoInc});
inline const Bits IntegerSubtypes = Of({dstNone, dstAutoInc});
inline const Bits StringSubtypes = Of({dstNone, dstFixedChar, dstGuid});

// ---- Sets shared by several rules ----
inline const TypeSet NumericSet = Set(Numbers, NumericSubtypes);
inline const TypeSet IntegerSet = Set(IntegerLike, IntegerSubtypes);
inline const TypeSet DateTimeSet = Set(Temporal, NoSubtype);
inline const TypeSet AnyTypeSet = Set(AllTypes, AllSubtypes);
// A string beside a string.
inline const TypeSet StringSet = Set(Of({dtString}), StringSubtypes);
// Anything textual beside a string or a memo that is not a string itself.
inline const TypeSet TextOrMemoSet =
    Set(Of({dtString, dtBlob}), Of({dstNone, dstMemo, dstFixedChar, dstGuid}));
// Nothing passes (only an untyped NULL where NULL is allowed).
inline const TypeSet EmptySet = Set(Bits(), Bits());

}  // namespace varnok4::typesets
