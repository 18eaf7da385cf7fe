// Typed access to the value buffers of expression nodes, shared by the
// operator kernels and the built-in functions.
//
// Every read and write stays inside the node's allocated buffer: a node whose
// buffer is smaller than the value (a freed buffer, a size that disagrees with
// the type) reads as zero and is grown before it is written. Texts are read up
// to their terminating zero and never beyond the node's DataSize or buffer, and
// a NULL node reads as the empty text.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "gen4/support/bcd.h"
#include "gen4/support/expr_errors.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/field_types.h"

namespace varnok4::exprvalue {

inline bool IsTextType(uint8_t type) { return type == dtString || type == dtBlob; }
inline bool IsExactIntegerType(uint8_t type) {
    return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

// The exact integer of `type` (smallint, integer, word unsigned, largeint) that
// `bytes` hold, widened to 64 bits; 0 for any other type.
inline int64_t ExactIntegerAt(uint8_t type, const uint8_t* bytes) {
    auto at = [bytes]<class T>(T) {
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return int64_t(value);
    };
    switch (type) {
        case dtSmallInt: return at(int16_t());
        case dtInteger: return at(int32_t());
        case dtWord: return at(uint16_t());
        case dtLargeInt: return at(int64_t());
        default: return 0;
    }
}

// The bytes a value of a fixed-size type takes; `fallback` for any other type.
inline int32_t ValueSizeOf(uint8_t type, int32_t fallback) {
    switch (type) {
        case dtBoolean:
        case dtSmallInt:
        case dtWord: return 2;
        case dtInteger:
        case dtDate:
        case dtTime: return 4;
        case dtLargeInt:
        case dtFloat:
        case dtTimestamp: return 8;
        case dtBCD: return int32_t(BcdValueSize);
        default: return fallback;
    }
}

// Whether values of `type` take a fixed size whatever the value.
inline bool IsFixedSizeType(uint8_t type) { return ValueSizeOf(type, 0) != 0; }

// Whether a comparison `code` (= <> > < >= <=) holds for the sign of left
// against right; false for any other code.
inline bool ComparisonHolds(uint8_t code, int sign) {
    switch (code) {
        case ocEqual: return sign == 0;
        case ocNotEqual: return sign != 0;
        case ocGreater: return sign > 0;
        case ocLess: return sign < 0;
        case ocGreaterEqual: return sign >= 0;
        case ocLessEqual: return sign <= 0;
        default: return false;
    }
}

template <class T>
T Read(const TExpToken& node) {
    T value{};
    if (node.BufferSize >= int32_t(sizeof(T))) std::memcpy(&value, node.Value, sizeof(T));
    return value;
}

inline void EnsureRoom(TExpToken& node, int32_t size) {
    if (node.BufferSize < size) node.SetBufferSize(size);
}

template <class T>
void Write(TExpToken& node, T value) {
    EnsureRoom(node, int32_t(sizeof(T)));
    std::memcpy(node.Value, &value, sizeof(T));
}

// An exact integer operand (smallint, integer, word unsigned, largeint) widened to 64 bits.
inline int64_t ReadExactInteger(const TExpToken& node) {
    switch (node.DataType) {
        case dtSmallInt: return Read<int16_t>(node);
        case dtInteger: return Read<int32_t>(node);
        case dtWord: return Read<uint16_t>(node);
        case dtLargeInt: return Read<int64_t>(node);
        default: return 0;
    }
}

inline TCurrency ReadCurrency(const TExpToken& node) {
    if (node.BufferSize < int32_t(BcdValueSize)) return 0;
    return BCDToCurrency(ReadBcd(node.Bytes()));
}

inline void WriteCurrency(TExpToken& node, TCurrency value, uint8_t scale) {
    EnsureRoom(node, int32_t(BcdValueSize));
    WriteBcd(CurrencyToBCD(value, TDecimalScale{scale}), node.Bytes());
}

// An integer result in the form of the node's type, wrapped to its width.
inline void WriteInteger(TExpToken& node, int64_t value) {
    switch (node.DataType) {
        case dtSmallInt:
        case dtWord:
        case dtBoolean: Write<int16_t>(node, int16_t(uint16_t(uint64_t(value)))); break;
        case dtInteger:
        case dtDate:
        case dtTime: Write<int32_t>(node, int32_t(uint32_t(uint64_t(value)))); break;
        case dtLargeInt: Write<int64_t>(node, value); break;
        case dtFloat:
        case dtTimestamp: Write<double>(node, double(value)); break;
        default: break;
    }
}

// -1 for TRUE, as the kernels write it; the result is normalised later.
inline void WriteBoolean(TExpToken& node, bool value) { Write<int16_t>(node, value ? -1 : 0); }

// The text of a string or BLOB node: empty when NULL, else up to the first zero
// within its size and buffer.
inline std::string_view ReadText(const TExpToken& node) {
    if (node.IsNull || node.BufferSize <= 0 || node.DataSize <= 0) return {};
    const size_t limit = size_t(std::min(node.DataSize, node.BufferSize));
    return std::string_view(node.Chars(), strnlen(node.Chars(), limit));
}

// A zero-terminated copy of a node's text, made only when the text in the
// buffer is not terminated inside it (a BLOB that fills its buffer).
class TerminatedText {
public:
    explicit TerminatedText(const TExpToken& node) {
        const std::string_view text = ReadText(node);
        if (text.empty()) {
            Pointer = "";
        } else if (text.size() < size_t(node.BufferSize)) {
            Pointer = text.data();  // the zero after the text lies inside the buffer
            if (Pointer[text.size()] != '\0') CopyFrom(text);
        } else {
            CopyFrom(text);
        }
        Length = text.size();
    }
    const char* c_str() const { return Pointer; }
    size_t size() const { return Length; }
    std::string_view view() const { return std::string_view(Pointer, Length); }

private:
    void CopyFrom(std::string_view text) {
        Copy.assign(text);
        Pointer = Copy.c_str();
    }
    std::string Copy;
    const char* Pointer = "";
    size_t Length = 0;
};

// NULL, with the value bytes zero-filled.
inline void MakeNull(TExpToken& node) {
    node.IsNull = 1;
    const int32_t size = std::min(node.DataSize, node.BufferSize);
    if (size > 0) std::memset(node.Value, 0, size_t(size));
}

// An extended float stored as a double; a value that is not a number or lies
// beyond the double range fails the way the processor's store would.
inline double CheckedDouble(long double value) {
    if (std::isnan(value)) throw EMathError(TMathFault::InvalidOperation);
    if (std::isinf(value) || std::fabs(value) > std::numeric_limits<double>::max())
        throw EMathError(TMathFault::Overflow);
    return static_cast<double>(value);
}

// True when the extended float lies inside the int64 range after rounding or truncation.
inline bool FitsInt64(long double integral) {
    return integral >= -0x1p63L && integral < 0x1p63L;  // false for NaN too
}

// Rounded to the nearest integer, ties to even, as the processor converts an
// extended float to a 64-bit integer; a value beyond the int64 range is an
// invalid operation.
inline int64_t RoundToInt64(long double value) {
    const long double rounded = std::nearbyint(value);
    if (!FitsInt64(rounded)) throw EMathError(TMathFault::InvalidOperation);
    return static_cast<int64_t>(rounded);
}

}  // namespace varnok4::exprvalue
