// Value nodes for the operator and evaluation tests.
#pragma once

#include <cstring>
#include <string>

#include "gen3/support/expr_evaluate.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"

namespace varnok3::testvalues {

inline TPooledExpToken Typed(uint8_t type, const void* bytes, int32_t size, uint8_t subtype = 0) {
    TPooledExpToken node(AcquireExpToken());
    node->TokenClass = tcConstantValue;
    node->DataType = type;
    node->SubType = subtype;
    node->SetDataSize(size);
    if (bytes != nullptr) std::memcpy(node->Value(), bytes, size_t(size));
    return node;
}

template <class T>
TPooledExpToken Of(uint8_t type, T value, uint8_t subtype = 0) {
    return Typed(type, &value, int32_t(sizeof(T)), subtype);
}

inline TPooledExpToken Small(int16_t v) { return Of(dtSmallInt, v); }
inline TPooledExpToken Int(int32_t v) { return Of(dtInteger, v); }
inline TPooledExpToken Word(uint16_t v) { return Of(dtWord, v); }
inline TPooledExpToken Large(int64_t v) { return Of(dtLargeInt, v); }
inline TPooledExpToken Float(double v, uint8_t subtype = 0) { return Of(dtFloat, v, subtype); }
inline TPooledExpToken Bool(bool v) { return Of(dtBoolean, int16_t(v ? 1 : 0)); }
inline TPooledExpToken Date(int32_t day) { return Of(dtDate, day); }
inline TPooledExpToken Time(int32_t ms) { return Of(dtTime, ms); }
inline TPooledExpToken Stamp(double ms) { return Of(dtTimestamp, ms); }

// A packed decimal holding `currency` ten-thousandths at `scale`.
inline TPooledExpToken Bcd(int64_t currency, uint8_t scale) {
    TPooledExpToken node = Typed(dtBCD, nullptr, 34);
    varnok4::WriteBcd(varnok4::CurrencyToBCD(currency, varnok4::TDecimalScale{scale}), node->Value());
    node->Scale = scale;
    return node;
}

// A text of size length + 1, or `size` when given (a field wider than its text).
inline TPooledExpToken Str(const std::string& text, int32_t size = 0, uint8_t type = dtString,
                           uint8_t subtype = 0) {
    const int32_t n = size > 0 ? size : int32_t(text.size()) + 1;
    TPooledExpToken node = Typed(type, nullptr, n, subtype);
    std::memcpy(node->Value(), text.c_str(), text.size() + 1);
    return node;
}
inline TPooledExpToken Memo(const std::string& text) { return Str(text, 0, dtBlob, subMemo); }

// A NULL field of the type: zeroed value bytes and the NULL flag.
inline TPooledExpToken NullOf(uint8_t type, int32_t size) {
    TPooledExpToken node = Typed(type, nullptr, size);
    if (type == dtBCD) node->Scale = 2;
    node->IsNull = 1;
    return node;
}
// The NULL constant: type 0, an empty zeroed buffer.
inline TPooledExpToken NullConstant() { return NullOf(dtNull, 0); }

template <class T>
T ValueOf(const TExpToken& node) {
    T v{};
    std::memcpy(&v, node.Value(), sizeof(T));
    return v;
}
inline int64_t CurrencyOf(const TExpToken& node) { return varnok4::BCDToCurrency(varnok4::ReadBcd(node.Value())); }
inline std::string TextOf(const TExpToken& node) { return reinterpret_cast<const char*>(node.Value()); }

}  // namespace varnok3::testvalues
