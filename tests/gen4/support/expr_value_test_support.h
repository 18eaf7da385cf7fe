// Helpers of the kernel and function tests: operand nodes built from a short
// description (type, value, NULL) and a compact text of a node's value, so
// that cases fit in tables.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "gen4/support/bcd.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/field_types.h"

namespace varnok4::valuetest {

using Num = long double;

// One operand: its type, its value (numbers in Number, texts and bytes in
// Text), NULL flag and BCD scale.
struct V {
    uint8_t Type = dtNull;
    long double Number = 0;
    std::string Text;
    bool Null = false;
    uint8_t Scale = 0;
};

// A number operand of `type`.
inline V Of(uint8_t type, long double number) {
    V v;
    v.Type = type;
    v.Number = number;
    return v;
}

inline V Small(int16_t v) { return Of(dtSmallInt, Num(v)); }
inline V Int(int32_t v) { return Of(dtInteger, Num(v)); }
inline V Word(uint16_t v) { return Of(dtWord, Num(v)); }
inline V Large(int64_t v) { return Of(dtLargeInt, Num(v)); }
inline V Float(double v) { return Of(dtFloat, v); }
// A decimal given as its value; stored at `scale` decimals.
inline V Bcd(long double v, uint8_t scale) { return {dtBCD, v, {}, false, scale}; }
inline V Date(int32_t dayNumber) { return Of(dtDate, Num(dayNumber)); }
inline V Time(int32_t msecs) { return Of(dtTime, Num(msecs)); }
inline V Stamp(double msecs) { return Of(dtTimestamp, msecs); }
inline V Bool(int16_t v) { return Of(dtBoolean, Num(v)); }
inline V Str(std::string text) { return {dtString, 0, std::move(text)}; }
inline V Blob(std::string text) { return {dtBlob, 0, std::move(text)}; }
inline V Bytes(std::string bytes) { return {dtBytes, 0, std::move(bytes)}; }
// A typed NULL as a column holds it: zero bytes (texts empty).
inline V Null(uint8_t type) { return {type, 0, {}, true}; }
// The untyped NULL constant.
inline V Untyped() { return {dtNull, 0, {}, true}; }

constexpr int32_t DeclaredTextSize = 21;  // texts are declared 20 characters long

inline int32_t SizeOf(uint8_t type) {
    switch (type) {
        case dtSmallInt: case dtWord: case dtBoolean: return 2;
        case dtInteger: case dtDate: case dtTime: return 4;
        case dtLargeInt: case dtFloat: case dtTimestamp: return 8;
        case dtBCD: return 34;
        default: return 0;
    }
}

template <class T>
void Put(TExpToken& node, T value) {
    std::memcpy(node.Value, &value, sizeof value);
}

inline void SetValue(TExpToken& node, const V& v) {
    std::memset(node.Value, 0, size_t(node.BufferSize));
    node.DataType = v.Type;
    node.IsNull = v.Null ? 1 : 0;
    node.Scale = v.Scale;
    node.DataSize = SizeOf(v.Type);
    if (v.Null) {
        if (v.Type == dtString || v.Type == dtBlob) node.DataSize = DeclaredTextSize;
        return;
    }
    switch (v.Type) {
        case dtSmallInt: case dtBoolean: Put<int16_t>(node, int16_t(v.Number)); break;
        case dtWord: Put<uint16_t>(node, uint16_t(v.Number)); break;
        case dtInteger: case dtDate: case dtTime: Put<int32_t>(node, int32_t(v.Number)); break;
        case dtLargeInt: Put<int64_t>(node, int64_t(v.Number)); break;
        case dtFloat: case dtTimestamp: Put<double>(node, double(v.Number)); break;
        case dtBCD: {
            const TCurrency c = TCurrency(v.Number * 10000.0L + (v.Number < 0 ? -0.5L : 0.5L));
            WriteBcd(CurrencyToBCD(c, TDecimalScale{v.Scale}), node.Bytes());
            break;
        }
        case dtString: case dtBlob:
            node.SetDataSize(std::max<int32_t>(DeclaredTextSize, int32_t(v.Text.size()) + 1));
            std::memcpy(node.Value, v.Text.c_str(), v.Text.size() + 1);
            break;
        case dtBytes: case dtVarBytes:
            node.DataSize = int32_t(v.Text.size());
            std::memcpy(node.Value, v.Text.data(), v.Text.size());
            break;
        default: break;
    }
}

inline TExpressionPtr Make(const V& v) {
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcConstantValue;
    SetValue(*node, v);
    return node;
}

// A result node of the type the verifier would give, its value bytes garbage
// (0xAB) so that a kernel that forgets to write shows it.
inline TExpressionPtr Result(uint8_t type, uint8_t scale = 0) {
    TExpressionPtr node(TExpToken::Create());
    std::memset(node->Value, 0xAB, size_t(node->BufferSize));
    node->DataType = type;
    node->Scale = scale;
    node->DataSize = type == dtString || type == dtBlob ? DeclaredTextSize * 2 : SizeOf(type);
    return node;
}

template <class T>
T Get(const TExpToken& node) {
    T value;
    std::memcpy(&value, node.Value, sizeof value);
    return value;
}

// The value as text: NULL; TRUE / FALSE (only for the normalised 1 and 0);
// integers as numbers; floats and timestamps with 15 digits; a decimal as
// value@scale; dates d<day>, times t<ms>; texts quoted.
inline std::string Show(const TExpToken& node) {
    if (node.IsNull) return "NULL";
    char text[64];
    switch (node.DataType) {
        case dtBoolean: {
            const int16_t v = Get<int16_t>(node);
            return v == 1 ? "TRUE" : (v == 0 ? "FALSE" : "bool" + std::to_string(v));
        }
        case dtSmallInt: return std::to_string(Get<int16_t>(node));
        case dtWord: return std::to_string(Get<uint16_t>(node));
        case dtInteger: return std::to_string(Get<int32_t>(node));
        case dtLargeInt: return std::to_string(Get<int64_t>(node));
        case dtDate: return "d" + std::to_string(Get<int32_t>(node));
        case dtTime: return "t" + std::to_string(Get<int32_t>(node));
        case dtFloat:
        case dtTimestamp:
            std::snprintf(text, sizeof text, "%.15g", Get<double>(node));
            return text;
        case dtBCD: {
            const TBcd bcd = ReadBcd(node.Bytes());
            std::snprintf(text, sizeof text, "%.4f@%d", double(BCDToCurrency(bcd)) / 10000.0,
                          bcd.Bytes[BcdSignPlacesOffset] & BcdPlacesMask);
            return text;
        }
        case dtString:
        case dtBlob: return "'" + std::string(node.Chars()) + "'";
        default: return "type" + std::to_string(node.DataType);
    }
}

}  // namespace varnok4::valuetest
