// Field value sizes, key fields and default-value checks.
#include "gen4/engine/core/field_values.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "gen4/support/field_descriptor.h"
#include "gen4/support/bcd.h"
#include "gen4/support/keys.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

constexpr uint16_t MaxStringValueSize = 513;
constexpr uint16_t MaxWideStringValueSize = 256;
constexpr uint16_t GuidValueSize = 39;
constexpr uint16_t MaxBinaryValueSize = 513;  // BLOB, bytes and varbytes
constexpr uint16_t BcdCompareSize = 8;        // keyed as a currency

// Sizes are computed in 32 bits and capped here, because a plain cast would wrap: a wide string
// declared as 40000 needs 80001 bytes and becomes 65535, not 14465.
uint16_t ClampToWord(uint32_t size) { return uint16_t(std::min<uint32_t>(size, 0xFFFF)); }

// Copies bytes instead of casting the pointer, so the value may sit at any alignment. A span
// shorter than T leaves the remaining bytes zero.
template <typename T>
T ReadValue(std::span<const uint8_t> value) {
    T result{};
    std::memcpy(&result, value.data(), std::min(sizeof(T), value.size()));
    return result;
}

// The keywords are plain ASCII capitals; the text may spell them in any case.
bool SameWord(std::string_view text, const char* keyword) {
    const std::string_view word(keyword);
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               // Only the text is folded, and only a to z, so the outcome does not depend on the
               // locale.
               return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b;
           });
}

}  // namespace

// Derives the bytes a value takes in storage from the declared size and type. It must run before a
// key is encoded, because GetFieldCompareSize and EncodeFieldKey read the physical size.
void SetFieldPhysicalSize(TFieldDescriptor& field) {
    const uint32_t declared = field.DeclaredSize();
    uint32_t size = declared;
    switch (field.Type()) {
        case dtString:
            // One byte is added for the terminator, for wide text too: a declared 20 gives 21
            // plain or 41 wide.
            size = field.Subtype() == dstWideChar ? 2 * declared + 1 : declared + 1;
            break;
        case dtDate: case dtInteger: case dtTime: size = 4; break;
        case dtBlob: size = 8; break;
        case dtBoolean: case dtSmallInt: case dtWord: size = 2; break;
        case dtFloat: case dtTimestamp: case dtLargeInt: size = 8; break;
        case dtBCD: size = BcdValueSize; break;
        default: break;  // bytes, varbytes and unknown codes keep the declared size
    }
    field.SetPhysicalSize(ClampToWord(size));
}

void SetFieldPhysicalScale(TFieldDescriptor& field) { field.SetPhysicalDecimals(field.Decimals()); }

// Upper bound for a type when no field descriptor is at hand. It differs from the physical size
// for a BLOB, which takes 8 bytes in a field but up to 513 here. Unknown types give 0.
uint16_t MaxFieldValueSize(FieldTypeCode type, FieldSubtypeCode subtype) {
    switch (type) {
        case dtString:
            if (subtype == dstWideChar) return MaxWideStringValueSize;
            if (subtype == dstGuid) return GuidValueSize;
            return MaxStringValueSize;
        case dtDate: case dtInteger: case dtTime: return 4;
        case dtBlob: case dtBytes: case dtVarBytes: return MaxBinaryValueSize;
        case dtBoolean: case dtSmallInt: case dtWord: return 2;
        case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
        case dtBCD: return BcdValueSize;
        default: return 0;
    }
}

uint16_t GetFieldCompareSize(const TFieldDescriptor& field) {
    // A BCD is converted to a currency for its key, so its slot is 8 bytes whatever its stored
    // size.
    return field.Type() == dtBCD ? BcdCompareSize : field.PhysicalSize();
}

// Writes a marker byte followed by the value in a slot of the field's compare size, so an integer
// key takes 1 + 4 = 5 bytes. The value span is writable because a case-insensitive string is
// upper-cased in place, which the caller will see in its own buffer.
void EncodeFieldKey(const TFieldDescriptor& field, std::span<uint8_t> value, std::span<uint8_t> key,
                    TextCase textCase, uint32_t localeId) {
    const size_t compareSize = GetFieldCompareSize(field);
    // Checked in debug builds only; with NDEBUG the clamped slot below cuts the key short instead
    // of writing past the buffer.
    assert(key.size() >= 1 + compareSize);
    if (key.empty()) return;
    // Set for every value without looking for NULL, so the caller has to handle NULL before
    // calling.
    key[0] = 1;
    // The field's slot: its compare size, never beyond the key buffer.
    std::span<uint8_t> out = key.subspan(1, std::min(key.size() - 1, compareSize));
    // Fixed-width encoders write here first, so a short slot is never overrun.
    uint8_t scratch[8] = {};
    auto put = [&](size_t width) { std::memcpy(out.data(), scratch, std::min(width, out.size())); };

    switch (field.Type()) {
        case dtString: {
            // Leaves out the terminator byte that SetFieldPhysicalSize added, so 21 gives 20. The
            // test for zero keeps the subtraction from going negative.
            const size_t capacity = field.PhysicalSize() > 0 ? field.PhysicalSize() - 1u : 0u;
            const uint8_t* text = value.data();
            // The search is bounded by both the field and the span, so text that fills its field
            // without a terminator is taken whole.
            const size_t length = size_t(std::find(text, text + std::min(capacity, value.size()), 0) - text);
            if (textCase == TextCase::Insensitive) {
                std::string upper(reinterpret_cast<const char*>(text), length);
                LocaleUpperCase(localeId, upper);
                // text points into value, so the copy into the key below picks up the upper-cased
                // bytes.
                std::memcpy(value.data(), upper.data(), length);  // case mapping keeps the length
            }
            if (out.empty()) return;
            // One byte stays free for the closing zero; the empty test above keeps this
            // subtraction from wrapping.
            const size_t copied = std::min(length, out.size() - 1);
            std::memcpy(out.data(), text, copied);
            // The terminator and every byte after it are zero, so equal texts
            // give equal key bytes whatever the buffer held before.
            std::fill(out.begin() + copied, out.end(), uint8_t(0));
            return;
        }
        case dtDate: case dtInteger: case dtTime:
            EncodeIntegerKey(ReadValue<int32_t>(value), scratch);
            return put(4);
        case dtBoolean: case dtWord:
            EncodeWordKey(ReadValue<uint16_t>(value), scratch);
            return put(2);
        // Kept apart from the word case because the value is signed: the bytes FF FF are -1 here
        // but 65535 there.
        case dtSmallInt:
            EncodeSmallIntKey(ReadValue<int16_t>(value), scratch);
            return put(2);
        case dtFloat: case dtTimestamp:
            EncodeFloatKey(scratch, ReadValue<double>(value));
            return put(8);
        case dtBCD:
            EncodeCurrencyKey(scratch, BCDToCurrency(ReadValue<TBcd>(value)));
            return put(8);
        case dtLargeInt:
            EncodeLargeIntKey(scratch, ReadValue<int64_t>(value));
            return put(8);
        default:
            // Other types are keyed by their raw bytes, with no terminator or conversion.
            std::memcpy(out.data(), value.data(), std::min(out.size(), value.size()));
            return;
    }
}

bool IsValidDefaultValue(std::string_view text, FieldTypeCode type) {
    // An empty text means no default, so it passes for every type, even a BLOB, which refuses any
    // other text.
    if (text.empty()) return true;
    switch (type) {
        case dtString: case dtBytes: case dtVarBytes: return true;
        case dtBlob: return false;
        case dtDate: return SameWord(text, CurrentDateKeyword) || IsValidCanonicalDate(text);
        case dtTime: return SameWord(text, CurrentTimeKeyword) || IsValidCanonicalTime(text);
        case dtTimestamp:
            // A timestamp also accepts a date or a time alone, as keyword or literal, while the
            // date and time types accept only their own kind.
            return SameWord(text, CurrentTimestampKeyword) || SameWord(text, CurrentDateKeyword) ||
                   SameWord(text, CurrentTimeKeyword) || IsValidCanonicalDate(text) ||
                   IsValidCanonicalTimestamp(text) || IsValidCanonicalTime(text);
        case dtBoolean: return IsValidCanonicalBoolean(text);
        case dtSmallInt: return IsValidSmallIntText(text);
        case dtInteger: return IsValidIntegerText(text);
        case dtFloat: return IsValidCanonicalFloat(text);
        case dtBCD: return IsValidCanonicalCurrency(text);
        case dtWord: return IsValidWordText(text);
        case dtLargeInt: return IsValidLargeIntText(text);
        // Types not listed are accepted unchecked.
        default: return true;
    }
}

}  // namespace varnok4
