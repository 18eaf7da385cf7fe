// Variant: a value of any field type, with distinct Empty and Null.
//
// Empty is "no value was ever given" (a cleared parameter, an unassigned
// result); Null is the database NULL. They compare unequal, and only Empty
// converts silently to 0 or "": converting Null to a number raises, because a
// NULL that turns into 0 unnoticed is a wrong result.
//
// Currency is carried as its int64 count of ten-thousandths, a date-time as
// the run time's day count (see datetime.h). Arrays hold Variants; a byte array
// is an array of Byte elements. Text conversions use the process-wide format
// settings for the decimal separator and for dates, as the run time does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace platform {

enum TVarType : uint8_t {
    varEmpty,
    varNull,
    varSmallint,
    varInteger,
    varSingle,
    varDouble,
    varCurrency,
    varDate,
    varBoolean,
    varByte,
    varWord,
    varLongWord,
    varInt64,
    varString,
    varArray,
};

const char* VarTypeName(TVarType type);

class Variant {
public:
    Variant() = default;  // Empty
    Variant(bool v) : V(v) {}
    Variant(int16_t v) : V(v) {}
    Variant(int32_t v) : V(v) {}
    Variant(int64_t v) : V(v) {}
    Variant(long long v) : V(static_cast<int64_t>(v)) {}
    Variant(uint8_t v) : V(v) {}
    Variant(uint16_t v) : V(v) {}
    Variant(uint32_t v) : V(v) {}
    Variant(float v) : V(v) {}
    Variant(double v) : V(v) {}
    Variant(const char* v) : V(std::string(v)) {}
    Variant(std::string v) : V(std::move(v)) {}

    static Variant Null();
    static Variant FromCurrency(int64_t tenThousandths);
    static Variant FromDate(double dateTime);
    static Variant Array(std::vector<Variant> items);
    static Variant Bytes(const uint8_t* data, size_t size);

    TVarType Type() const;
    bool IsEmpty() const { return Type() == varEmpty; }
    bool IsNull() const { return Type() == varNull; }
    // Empty or Null: no value to use.
    bool IsClear() const { return IsEmpty() || IsNull(); }
    bool IsArray() const { return Type() == varArray; }
    bool IsNumeric() const;
    bool IsString() const { return Type() == varString; }

    // Array access; EConvertError when the variant is no array or the index is out of range.
    size_t ArrayCount() const;
    const Variant& operator[](size_t index) const;
    // The bytes of a byte array (any array of integers 0..255); empty for other values.
    std::vector<uint8_t> ToBytes() const;

    // Conversions. Empty gives 0, "" or false; Null and unconvertible values raise
    // EConvertError "Could not convert variant of type (A) into type (B)", texts that
    // do not read as the target raise the number or date reader's EConvertError.
    std::string ToString() const;  // Null gives "" (the run time's text of NULL)
    int32_t ToInteger() const;
    int64_t ToInt64() const;
    double ToDouble() const;
    int64_t ToCurrency() const;
    double ToDateTime() const;
    bool ToBool() const;

    // Same type family and value: numbers by value, texts exactly, Empty only
    // with Empty, Null only with Null, arrays element by element.
    bool operator==(const Variant& other) const;

private:
    struct NullTag {
        bool operator==(const NullTag&) const = default;
    };
    struct CurrencyValue {
        int64_t Value;
        bool operator==(const CurrencyValue&) const = default;
    };
    struct DateValue {
        double Value;
        bool operator==(const DateValue&) const = default;
    };
    using Items = std::vector<Variant>;
    std::variant<std::monostate, NullTag, int16_t, int32_t, float, double, CurrencyValue, DateValue,
                 bool, uint8_t, uint16_t, uint32_t, int64_t, std::string, Items>
        V;

    [[noreturn]] void CastError(TVarType target) const;
    // The value of an integral alternative; false for every other type.
    bool Integral(int64_t& out) const;
};

Variant VarArrayOf(std::initializer_list<Variant> items);

}  // namespace platform
