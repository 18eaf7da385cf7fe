// Typed reads and writes of expression node values, shared by the operators
// and the tree evaluation (not a public interface).
//
// Every read stays inside the node's value buffer (a buffer too small for the
// value reads as zero) and every write first grows the buffer to the value.
// Texts are read up to their terminator and never beyond the buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "gen3/support/expr_token.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/values.h"

namespace varnok3::exprvalue {

template <class T>
T Read(const TExpToken& node) {
    T value{};
    if (node.ValueCapacity >= int32_t(sizeof(T))) std::memcpy(&value, node.Value(), sizeof(T));
    return value;
}

template <class T>
void Write(TExpToken& node, T value) {
    if (node.ValueCapacity < int32_t(sizeof(T))) node.SetBufferSize(int32_t(sizeof(T)));
    std::memcpy(node.Value(), &value, sizeof(T));
}

// The exact value of an integer type widened to 64 bits; 0 for other types.
inline int64_t ReadInteger(const TExpToken& node) {
    if (node.ValueCapacity < int32_t(sizeof(int64_t))) return 0;
    return varnok4::exprvalue::ExactIntegerAt(node.DataType, node.Value());
}

// A number as a double: integer types, float, BCD (as its currency / 10,000).
inline double ReadDouble(const TExpToken& node) {
    if (node.DataType == dtFloat) return Read<double>(node);
    if (node.DataType == dtBCD) {
        if (node.ValueCapacity < int32_t(varnok4::BcdValueSize)) return 0;
        return double(varnok4::BCDToCurrency(varnok4::ReadBcd(node.Value()))) / 10000.0;
    }
    return double(ReadInteger(node));
}

inline int64_t ReadCurrency(const TExpToken& node) {
    if (node.ValueCapacity < int32_t(varnok4::BcdValueSize)) return 0;
    return varnok4::BCDToCurrency(varnok4::ReadBcd(node.Value()));
}

inline void WriteCurrency(TExpToken& node, int64_t value, uint8_t scale) {
    if (node.ValueCapacity < int32_t(varnok4::BcdValueSize)) node.SetBufferSize(int32_t(varnok4::BcdValueSize));
    varnok4::WriteBcd(varnok4::CurrencyToBCD(value, varnok4::TDecimalScale{scale}), node.Value());
}

// The node's text: up to its terminator, never beyond its buffer.
inline std::string_view ReadText(const TExpToken& node) {
    if (node.ValueCapacity <= 0) return {};
    const char* text = reinterpret_cast<const char*>(node.Value());
    return {text, strnlen(text, size_t(node.ValueCapacity))};
}

// A text the collation routines may read as zero-terminated: the buffer itself
// when it holds a terminator, else the empty text.
inline const char* TerminatedText(const TExpToken& node) {
    const std::string_view text = ReadText(node);
    return text.size() < size_t(node.ValueCapacity) ? text.data() : "";
}

inline void WriteBoolean(TExpToken& node, bool value) {
    Write<int16_t>(node, varnok4::NormalizeBoolean(value ? -1 : 0));
    node.IsNull = 0;
}

// True when the node's int16 is not zero: how AND, OR, NOT and IF read a
// boolean, NULL or not.
inline bool ReadTruth(const TExpToken& node) { return Read<int16_t>(node) != 0; }

// Makes the node NULL: its first value-size bytes zeroed.
inline void MakeNull(TExpToken& node) {
    const int32_t n = std::min(std::max(node.DataSize, 0), node.ValueCapacity);
    if (n > 0) std::memset(node.Value(), 0, size_t(n));
    node.IsNull = 1;
}

// The nearest int64 of a double, saturating; NaN gives 0.
inline int64_t RoundToInt64(double value) {
    if (std::isnan(value)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value <= -limit) return std::numeric_limits<int64_t>::min();
    return int64_t(std::llround(value));
}

// Wrapping integer arithmetic without undefined behaviour.
inline int32_t WrapAdd32(int64_t a, int64_t b) { return int32_t(uint32_t(uint64_t(a) + uint64_t(b))); }
inline int32_t WrapSub32(int64_t a, int64_t b) { return int32_t(uint32_t(uint64_t(a) - uint64_t(b))); }
inline int32_t WrapMul32(int64_t a, int64_t b) { return int32_t(uint32_t(uint64_t(a) * uint64_t(b))); }
inline int64_t WrapAdd64(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t WrapSub64(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t WrapMul64(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

}  // namespace varnok3::exprvalue
