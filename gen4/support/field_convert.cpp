// ConvertFieldValue: one value buffer, converted in place between field types.
//
// The source value is read whole before the target is written over it. Three
// endings: converted (true); no rule for the pair (to size zero bytes, false);
// a step that raised, such as a text that does not parse or a number outside
// the target's range (a zero value of the target type, false). A text target
// that cannot hold the whole canonical text counts as a step that raised: a
// cut number or date would be a different value.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/support/values.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"

namespace varnok4 {

namespace {

// Turns one field value into another field type inside the same buffer. ConvertFieldValue settles
// the pairs that need no conversion, then hands the source to the function for its type, which
// picks the rule by target type and writes through a TTargetWriter. Since source and target share
// memory, each rule finishes its computation before its first write. A missing rule comes back as
// TOutcome::NoRule while a value that cannot be converted is thrown, and that difference decides
// what is left in the buffer.
enum class TOutcome { Converted, NoRule };

// Width of the binary form of a fixed-width type; 0 for the others.
size_t FixedWidth(FieldTypeCode type) {
    // This is the least the buffer must hold before a source of the type may be read; types with 0
    // are bounded by their declared size alone.
    switch (type) {
        case dtBoolean:
        case dtSmallInt:
        case dtWord: return 2;
        case dtDate:
        case dtTime:
        case dtInteger: return 4;
        case dtFloat:
        case dtTimestamp:
        case dtLargeInt: return 8;
        case dtBCD: return BcdValueSize;
        default: return 0;
    }
}

bool IsBytesType(FieldTypeCode type) {
    return type == dtBytes || type == dtVarBytes;
}

// Going through memcpy works at any alignment. The caller must have checked that the buffer holds
// sizeof(T) bytes.
template <class T>
T Get(std::span<const uint8_t> buffer) {
    T value;
    std::memcpy(&value, buffer.data(), sizeof value);
    return value;
}

// Writes the target over the buffer: `To.Size` bytes, taken from the binary
// form and zero beyond it.
class TTargetWriter {
public:
    // The shape is kept by reference and must outlive the writer. The buffer must hold at least
    // To.Size bytes, which ConvertFieldValue checks beforehand.
    TTargetWriter(std::span<uint8_t> buffer, const TValueShape& to) : Buffer(buffer), To(to) {}

    template <class T>
    void Fixed(T value) {
        uint8_t form[sizeof(T)];
        std::memcpy(form, &value, sizeof value);
        FixedBytes(form, sizeof form);
    }

    void FixedBytes(const uint8_t* form, size_t width) {
        const size_t size = To.Size;
        std::memcpy(Buffer.data(), form, std::min(width, size));
        if (size > width) std::memset(Buffer.data() + width, 0, size - width);
    }

    void Text(const std::string& text) {
        // The last byte is kept for the terminating zero, so a text of 10 characters needs a size
        // of 11. Size 0 is tested first because 0 - 1 in size_t would wrap to a huge limit.
        if (To.Size == 0 || text.size() > static_cast<size_t>(To.Size) - 1)
            RaiseConvertError("'%s' does not fit the text value", text);
        std::memcpy(Buffer.data(), text.data(), text.size());
        std::memset(Buffer.data() + text.size(), 0, To.Size - text.size());
    }

    // True is stored as -1 here but as 1 when parsed from text; ConvertFieldValue reads a boolean
    // by testing for nonzero, so both count as true.
    void Boolean(bool value) { Fixed<int16_t>(value ? -1 : 0); }

    // An integer into a smallint, word, integer or largeint target, keeping
    // the low bits.
    void Integer(int64_t value) {
        // Values beyond the target's width wrap without raising: 70000 becomes 70000 - 65536 =
        // 4464 in a smallint or word, and -1 becomes 65535 in a word.
        switch (To.Type) {
            case dtSmallInt: Fixed<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(value))); break;
            case dtWord: Fixed<uint16_t>(static_cast<uint16_t>(value)); break;
            case dtInteger: Fixed<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(value))); break;
            default: Fixed<int64_t>(value); break;
        }
    }

    void Currency(TCurrency value) { FixedBytes(CurrencyToBCD(value, TDecimalScale{To.Scale}).Bytes.data(), BcdValueSize); }

    void Zero() { std::memset(Buffer.data(), 0, To.Size); }

    // The zero value after a step raised: date-time 0 for temporal targets.
    void ZeroValue() {
        // All-zero bytes would be day number 0, not date-time 0. A date therefore gets 693594 and
        // a timestamp 693594 x 86,400,000 = 59,926,521,600,000; for a time, zero bytes already
        // mean midnight.
        switch (To.Type) {
            case dtDate: Fixed<int32_t>(DateDelta); break;
            case dtTimestamp: Fixed<double>(static_cast<double>(DateDelta) * MSecsPerDay); break;
            default: Zero(); break;
        }
    }

private:
    std::span<uint8_t> Buffer;
    const TValueShape& To;
};

bool IsIntegerType(FieldTypeCode type) {
    return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

int64_t TruncateToInt64(long double value) {
    const long double whole = std::trunc(value);
    // The upper test is >= because 2^63 is one past the largest int64, while -2^63 still fits. NaN
    // fails isfinite. The test must precede the cast, which is undefined for values out of range.
    if (!std::isfinite(whole) || whole < -9223372036854775808.0L || whole >= 9223372036854775808.0L)
        RaiseConvertError("%s lies outside the 64-bit integer range", platform::FloatToText(static_cast<double>(value), '.'));
    return static_cast<int64_t>(whole);
}

TCurrency RoundToCurrency(long double units) {
    int64_t currency = 0;
    if (!platform::TryRoundToInt64(units, currency))
        RaiseConvertError("%s lies outside the currency range", platform::FloatToText(static_cast<double>(units / 10000), '.'));
    return currency;
}

TOutcome FromString(std::span<uint8_t> buffer, const TValueShape& from, const TValueShape& to, TTargetWriter& out) {
    // The text, at most From.Size bytes, in a zero-filled work area.
    std::vector<uint8_t> work(from.Size, 0);
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    const size_t length = strnlen(bytes, from.Size);
    std::memcpy(work.data(), bytes, length);
    const std::string text(bytes, length);

    switch (to.Type) {
        case dtDate: out.Fixed<int32_t>(ParseCanonicalDayNumber(text)); break;
        case dtTime: out.Fixed<int32_t>(ParseCanonicalTimeOfDay(text)); break;
        case dtTimestamp: out.Fixed<double>(platform::TimeStampToMSecs(ParseCanonicalTimestampParts(text))); break;
        case dtBoolean: out.Fixed<int16_t>(ParseCanonicalBoolean(text) ? 1 : 0); break;
        case dtSmallInt:
        case dtWord:
        case dtInteger: out.Integer(platform::StrToInt(text)); break;
        case dtLargeInt: out.Integer(platform::StrToInt64(text)); break;
        case dtFloat: out.Fixed<double>(ParseCanonicalFloat(text)); break;
        case dtBCD: out.Currency(platform::StrToCurrency(text, platform::FormatSettings.DecimalSeparator)); break;
        case dtBytes:
        // The work area is zero behind the text, so leftover bytes after the terminator do not
        // reach the raw value: "abc" from size 10 into size 5 gives three characters and two
        // zeros. A longer text is cut without raising.
        case dtVarBytes: std::memcpy(buffer.data(), work.data(), std::min(from.Size, to.Size)); break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromDate(int32_t day, const TValueShape& to, TTargetWriter& out) {
    switch (to.Type) {
        case dtString: out.Text(FormatCanonicalDayNumber(day)); break;
        case dtTimestamp: out.Fixed<double>(static_cast<double>(day) * MSecsPerDay); break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromTime(int32_t msecs, const TValueShape& to, TTargetWriter& out) {
    switch (to.Type) {
        case dtString: out.Text(FormatCanonicalTimeOfDay(TClockMode::cm24Hour, msecs)); break;
        case dtTimestamp: {
            // 86,400,000 would already be the next day, so the last accepted value is 86,399,999.
            if (msecs < 0 || msecs >= MSecsPerDay)
                RaiseConvertError("%s milliseconds is not a time of day", std::to_string(msecs));
            // A time has no date of its own, so the timestamp takes the current day; the same
            // input gives another result tomorrow.
            const int32_t today = platform::DateTimeToTimeStamp(platform::Date()).Date;
            out.Fixed<double>(platform::TimeStampToMSecs({msecs, today}));
            break;
        }
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromTimestamp(double msecs, const TValueShape& to, TTargetWriter& out) {
    // Other targets are turned away before the value is split, so they end as NoRule whatever the
    // double holds. The default branch below relies on this: only dtTime can reach it.
    if (to.Type != dtString && to.Type != dtDate && to.Type != dtTime) return TOutcome::NoRule;
    const platform::TTimeStamp stamp = platform::MSecsToTimeStamp(msecs);
    switch (to.Type) {
        case dtString:
            out.Text(FormatCanonicalDayNumber(stamp.Date) + " " +
                     FormatCanonicalTimeOfDay(TClockMode::cm24Hour, stamp.Time));
            break;
        case dtDate: out.Fixed<int32_t>(stamp.Date); break;
        default: out.Fixed<int32_t>(stamp.Time); break;
    }
    return TOutcome::Converted;
}

TOutcome FromBoolean(bool value, const TValueShape& to, TTargetWriter& out) {
    if (IsIntegerType(to.Type)) {
        out.Integer(value ? 1 : 0);
        return TOutcome::Converted;
    }
    switch (to.Type) {
        case dtString: out.Text(FormatCanonicalBoolean(value)); break;
        case dtFloat: out.Fixed<double>(value ? 1.0 : 0.0); break;
        case dtBCD: out.Currency(value ? 10000 : 0); break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromInteger(int64_t value, FieldTypeCode source, const TValueShape& to, TTargetWriter& out) {
    if (IsIntegerType(to.Type)) {
        out.Integer(value);
        return TOutcome::Converted;
    }
    switch (to.Type) {
        case dtString: out.Text(std::to_string(value)); break;
        case dtBoolean: out.Boolean(value != 0); break;
        case dtFloat: out.Fixed<double>(static_cast<double>(value)); break;
        // The largest int32 gives 2,147,483,647 x 10000 = 21,474,836,470,000, well within int64,
        // while a largeint beyond about 922,337,203,685,477 leaves the range and raises.
        case dtBCD:
            // Narrow integers scale exactly; a largeint may not, so it goes
            // through floating point as the value's magnitude demands.
            out.Currency(source == dtLargeInt ? RoundToCurrency(static_cast<long double>(value) * 10000)
                                              : value * 10000);
            break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromFloat(double value, const TValueShape& to, TTargetWriter& out) {
    if (IsIntegerType(to.Type)) {
        // A value outside int64 raises, but one inside it is still cut to the target's low bits:
        // 70000.9 gives 70000 and then 4464 in a smallint.
        out.Integer(TruncateToInt64(value));
        return TOutcome::Converted;
    }
    switch (to.Type) {
        case dtString: out.Text(FormatCanonicalFloat(value)); break;
        case dtBoolean: out.Boolean(value != 0.0); break;
        // 1.23456 becomes 12345.6 units and is stored as 12346, the amount 1.2346.
        case dtBCD: out.Currency(RoundToCurrency(static_cast<long double>(value) * 10000)); break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

TOutcome FromCurrency(TCurrency value, const TValueShape& to, TTargetWriter& out) {
    if (IsIntegerType(to.Type)) {
        out.Integer(value / 10000);  // truncates toward zero
        return TOutcome::Converted;
    }
    switch (to.Type) {
        case dtString: out.Text(platform::CurrencyToText(value, platform::FormatSettings.DecimalSeparator)); break;
        case dtBoolean: out.Boolean(value != 0); break;
        case dtFloat: out.Fixed<double>(static_cast<double>(static_cast<long double>(value) / 10000)); break;
        default: return TOutcome::NoRule;
    }
    return TOutcome::Converted;
}

}  // namespace

bool ConvertFieldValue(const TFieldConversion& conversion, std::span<uint8_t> buffer) {
    const TValueShape& from = conversion.From;
    const TValueShape& to = conversion.To;
    // Both shapes share the buffer, so it must hold the larger one; the source's binary width
    // counts too, because it is read whole whatever From.Size says. A buffer that is too small is
    // left untouched.
    if (buffer.size() < std::max(from.Size, to.Size) || buffer.size() < FixedWidth(from.Type)) return false;

    if (from.Type == to.Type) {
        // A shortened text is cut here, not refused: from size 20 to 10, buffer[9] becomes the
        // terminator and at most nine characters remain.
        if (from.Type == dtString && from.Size > to.Size && to.Size > 0) buffer[to.Size - 1] = 0;
        return true;
    }
    // Raw sources are not parsed: their bytes stay in place and simply count as the target type.
    // Only a blob target is refused, with its bytes zeroed.
    if (IsBytesType(from.Type)) {
        if (to.Type == dtBlob) {
            std::memset(buffer.data(), 0, to.Size);
            return false;
        }
        if (from.Size > to.Size && to.Size > 0) buffer[to.Size - 1] = 0;
        return true;
    }
    // Raw targets keep the source bytes where they are: nothing to write.
    const bool hasRule = from.Type == dtString || from.Type == dtDate || from.Type == dtTime ||
                         from.Type == dtTimestamp || from.Type == dtBoolean || IsIntegerType(from.Type) ||
                         from.Type == dtFloat || from.Type == dtBCD;
    // Types outside the list, such as dtNull and dtBlob, pass with their bytes unchanged. The
    // switch below depends on this return, as its default branch takes what remains for dtBCD.
    if (!hasRule) return true;
    // Text still goes on to FromString, which clears what lies behind its terminator.
    if (IsBytesType(to.Type) && from.Type != dtString) return true;

    TTargetWriter out(buffer, to);
    const std::span<const uint8_t> source(buffer.data(), buffer.size());
    try {
        TOutcome outcome = TOutcome::NoRule;
        switch (from.Type) {
            case dtString: outcome = FromString(buffer, from, to, out); break;
            case dtDate: outcome = FromDate(Get<int32_t>(source), to, out); break;
            case dtTime: outcome = FromTime(Get<int32_t>(source), to, out); break;
            case dtTimestamp: outcome = FromTimestamp(Get<double>(source), to, out); break;
            case dtBoolean: outcome = FromBoolean(Get<int16_t>(source) != 0, to, out); break;
            case dtSmallInt: outcome = FromInteger(Get<int16_t>(source), from.Type, to, out); break;
            case dtWord: outcome = FromInteger(Get<uint16_t>(source), from.Type, to, out); break;
            case dtInteger: outcome = FromInteger(Get<int32_t>(source), from.Type, to, out); break;
            case dtLargeInt: outcome = FromInteger(Get<int64_t>(source), from.Type, to, out); break;
            case dtFloat: outcome = FromFloat(Get<double>(source), to, out); break;
            default: outcome = FromCurrency(BCDToCurrency(ReadBcd(buffer.data())), to, out); break;
        }
        // A missing rule leaves plain zero bytes even for a date target, where a raised step
        // leaves day 693594 instead.
        if (outcome == TOutcome::NoRule) {
            out.Zero();
            return false;
        }
        return true;
    } catch (const platform::Exception&) {
        out.ZeroValue();
        return false;
    }
}

}  // namespace varnok4
