// The built-in functions of tree evaluation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gen3/support/collation.h"
#include "gen3/support/expr_evaluate_walk.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/expr_operators_values.h"
#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"
#include "gen4/support/dates.h"
#include "gen4/support/numbers.h"
#include "gen4/support/text_utils.h"
#include "platform/datetime.h"

namespace varnok3::evaluation {

using namespace exprvalue;

namespace {

// Dates count in days, times and timestamps in milliseconds; SplitDateTime uses this factor to
// bring them to one scale and to part them again.
constexpr int64_t MillisecondsPerDay = 86400000;

// An integer argument as the int32 the functions take: integer types by their
// value (the low 32 bits of a largeint), anything else by its first four bytes.
int32_t Int32Of(const TExpToken& value) {
    // Going through unsigned types drops the high bits without a range error: 4294967297 becomes
    // 1.
    if (IsIntegerType(value.DataType)) return int32_t(uint32_t(uint64_t(ReadInteger(value))));
    return Read<int32_t>(value);
}

// Makes the node's buffer hold a terminator, so that the text routines, which
// run to the zero byte, stay inside it.
void EnsureTerminated(TExpToken& node) {
    // A text as long as the capacity leaves no room for the zero byte, so five characters in a
    // five-byte buffer make it grow to six. A negative capacity counts as 0; cast directly to
    // size_t it would become a huge number and the buffer would not grow.
    if (ReadText(node).size() >= size_t(std::max(node.ValueCapacity, 0))) node.SetBufferSize(node.ValueCapacity + 1);
}

char* TextBuffer(TExpToken& node) {
    // The buffer may be resized here, so the pointer has to be taken afterwards and must not be
    // kept across another resize.
    EnsureTerminated(node);
    return reinterpret_cast<char*>(node.Value());
}

// Writes a text result; an empty one is NULL.
void WriteTextResult(TExpToken& result, std::string_view text, int32_t size) {
    // The size given by the caller includes the terminator, while text does not. The text must not
    // lie in the result's own buffer, which may be resized before the copy.
    result.SetDataSize(size);
    if (result.ValueCapacity < int32_t(text.size()) + 1) result.SetBufferSize(int32_t(text.size()) + 1);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(result.Value(), text.data(), text.size());
    result.Value()[text.size()] = 0;
    result.IsNull = text.empty() ? 1 : 0;
}

void WriteInt32(TExpToken& result, int32_t value) {
    // The result starts as a copy of the tree node, so its NULL flag has to be cleared along with
    // writing the value.
    Write<int32_t>(result, value);
    result.IsNull = 0;
}

void Substring(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken source = walk.Evaluate(node.GetArgument(0));
    const std::string text(ReadText(*source));
    const int64_t length = int64_t(text.size());
    int64_t start = 1;
    {
        TPooledExpToken from = walk.Evaluate(node.GetArgument(1));
        // Positions count from 1, and a start below that is moved to 1 without shortening the
        // count. The sums are in 64 bits, so an extreme start cannot overflow them.
        start = std::max<int64_t>(Int32Of(*from), 1);
    }
    // Without a third argument the part runs to the end of the text.
    int64_t count = length - start + 1;
    if (node.GetArgument(2) != nullptr) {
        TPooledExpToken forCount = walk.Evaluate(node.GetArgument(2));
        count = Int32Of(*forCount);
    }
    // The size counts the characters the text can give, not a count beyond them.
    const int64_t available = std::max<int64_t>(length - start + 1, 0);
    // For 'ABCDEF' from 5 for 10, available is 2, so the part is 'EF' and the data size 3. From 9,
    // available is 0 and the empty part becomes NULL. A negative count also ends as 0.
    count = std::clamp<int64_t>(count, 0, available);
    // substr throws when the position lies beyond the text; a count above 0 proves that start is
    // inside it.
    const std::string_view part = count > 0 ? std::string_view(text).substr(size_t(start - 1), size_t(count))
                                            : std::string_view();
    WriteTextResult(result, part, int32_t(count + 1));
}

void Replace(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    // The arguments stand in the order search, replacement, text, so the text to change is the
    // last one.
    TPooledExpToken text = walk.Evaluate(node.GetArgument(2));
    TPooledExpToken replacement = walk.Evaluate(node.GetArgument(1));
    TPooledExpToken search = walk.Evaluate(node.GetArgument(0));
    const std::string_view source = ReadText(*text), oldText = ReadText(*search), newText = ReadText(*replacement);
    // An empty search text matches nothing, and the source is passed on as it is.
    if (oldText.empty()) {
        WriteTextResult(result, source, int32_t(source.size()) + 1);
        return;
    }
    // The length in 64 bits: many long replacements must not wrap it.
    const int64_t occurrences = varnok4::BufferOccurrences(TerminatedText(*search), TerminatedText(*text));
    // Each match changes the length by the difference of the two texts: replacing '-' by '::' in
    // 'A-B-C' gives 5 + 2 * (2 - 1) = 7.
    const int64_t length = int64_t(source.size()) + occurrences * (int64_t(newText.size()) - int64_t(oldText.size()));
    if (length + 1 > std::numeric_limits<int32_t>::max()) {
        result.IsNull = 1;  // a text that cannot be held
        return;
    }
    // The buffer is sized from the count above, so BufferOccurrences and BufferReplaceAll must
    // agree on what a match is. The extra byte is for the terminator.
    std::string replaced(size_t(length) + 1, '\0');
    varnok4::BufferReplaceAll(TerminatedText(*search), TerminatedText(*replacement), TerminatedText(*text),
                              replaced.data());
    WriteTextResult(result, std::string_view(replaced.data(), size_t(length)), int32_t(length) + 1);
}

void PositionOrOccurrences(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken search = walk.Evaluate(node.GetArgument(0));
    TPooledExpToken text = walk.Evaluate(node.GetArgument(1));
    // A NULL text gives 0 here and not NULL, unlike LENGTH.
    if (text->IsNull != 0) {
        WriteInt32(result, 0);
        return;
    }
    const char* s = TerminatedText(*search);
    const char* t = TerminatedText(*text);
    WriteInt32(result, node.Code == ocPos ? varnok4::BufferPos(s, t) : varnok4::BufferOccurrences(s, t));
}

void Trim(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    // The trim character is read from the argument as written, not evaluated.
    const TExpToken* characterNode = node.GetArgument(0);
    const std::string_view characters = characterNode != nullptr ? ReadText(*characterNode) : std::string_view();
    // Only the first character counts; without one the text is left untrimmed.
    const char character = characters.empty() ? '\0' : characters[0];
    TPooledExpToken source = walk.Evaluate(node.GetArgument(1));
    // The source is copied whole, so its type and NULL flag carry over and the trimming below
    // works in place on the copy.
    result.Assign(*source);
    char* text = TextBuffer(result);
    if (character != '\0') {
        if (node.Code == ocTrimLeading) varnok4::TrimCharacterLeft(text, character);
        else if (node.Code == ocTrimTrailing) varnok4::TrimCharacterRight(text, character);
        else varnok4::TrimCharacter(text, character);
    }
    // A text trimmed away completely is NULL, the same rule WriteTextResult keeps.
    if (text[0] == '\0') result.IsNull = 1;
}

// The day and milliseconds of a date, time or timestamp; false for other types
// and for a day outside the calendar.
bool SplitDateTime(const TExpToken& value, int32_t& day, int64_t& milliseconds) {
    int64_t total = 0;
    switch (value.DataType) {
    case dtDate: total = int64_t(Read<int32_t>(value)) * MillisecondsPerDay; break;
    // A time has no day of its own and is placed on day DateDelta, so that it can be split like
    // the others.
    case dtTime: total = int64_t(platform::DateDelta) * MillisecondsPerDay + Read<int32_t>(value); break;
    case dtTimestamp: total = RoundToInt64(Read<double>(value)); break;
    default: return false;
    }
    // Negative totals are refused before the division, which rounds toward zero: -1 would give day
    // 0 with -1 milliseconds. The upper limit is tested in 64 bits, before the day is narrowed to
    // int32.
    if (total < 0 || total / MillisecondsPerDay > platform::MaxDayNumber) return false;
    day = int32_t(total / MillisecondsPerDay);
    milliseconds = total % MillisecondsPerDay;
    // Both outputs are already filled when this last test fails, so a caller may use them only
    // after true.
    return day >= platform::MinDayNumber;
}

void Extract(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    int32_t day = 0;
    int64_t ms = 0;
    // A value beyond the calendar has no parts: NULL, as a failed conversion is.
    if (value->IsNull != 0 || !SplitDateTime(*value, day, ms)) {
        MakeNull(result);
        return;
    }
    // Year, month and day of a plain time are 0, as are hour, minute and second of a plain date.
    const bool hasDate = value->DataType != dtTime;
    const bool hasTime = value->DataType != dtDate;
    int year = 0, month = 0, dayOfMonth = 0;
    platform::TryDecodeDayNumber(day, year, month, dayOfMonth);
    // A TDateTime counts its days from DateDelta, so the day number is shifted before the week and
    // day routines get it.
    const varnok4::TDateTime date = double(day - platform::DateDelta);
    int32_t part = 0;
    switch (node.Code) {
    case ocExtractYear: part = hasDate ? year : 0; break;
    case ocExtractMonth: part = hasDate ? month : 0; break;
    case ocExtractDay: part = hasDate ? dayOfMonth : 0; break;
    case ocExtractWeek: part = varnok4::ISOWeekNumber(date); break;
    case ocExtractDayOfWeek: part = varnok4::DayOfWeekMondayFirst(date); break;
    case ocExtractDayOfYear: part = varnok4::DayOfYear(date); break;
    case ocExtractHour: part = hasTime ? int32_t(ms / 3600000) : 0; break;
    // With 45296789 milliseconds the hour is 12, the minute 754 % 60 = 34 and the second 45296 %
    // 60 = 56; the remaining 789 are dropped.
    case ocExtractMinute: part = hasTime ? int32_t(ms / 60000 % 60) : 0; break;
    case ocExtractSecond: part = hasTime ? int32_t(ms / 1000 % 60) : 0; break;
    default: break;
    }
    WriteInt32(result, part);
}

// IF, IFNULL and COALESCE: the chosen value converted to the node's type.
void Choose(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    if (node.Code == ocCoalesce) {
        for (const TExpToken* argument : node.Arguments) {
            TPooledExpToken value = walk.Evaluate(argument);
            // The first value that is not NULL ends the search, and the arguments after it are not
            // evaluated.
            if (value->IsNull == 0) {
                AssignConvertedValue(result, *value);
                return;
            }
        }
        MakeNull(result);
        return;
    }
    bool first = false;
    {
        TPooledExpToken condition = walk.Evaluate(node.GetArgument(0));
        // IF reads the condition's buffer: a NULL condition is zero, so ELSE.
        first = node.Code == ocIf ? ReadTruth(*condition) : condition->IsNull != 0;
    }
    // Only the chosen branch is evaluated, so a column in the other one is not read and cannot
    // raise an error.
    TPooledExpToken value = walk.Evaluate(node.GetArgument(first ? 1 : 2));
    AssignConvertedValue(result, *value);
}

void Absolute(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    if (value->IsNull != 0) {
        MakeNull(result);
        return;
    }
    // The most negative integer has no positive counterpart: it stays as it is.
    switch (value->DataType) {
    case dtSmallInt: {
        const int16_t v = Read<int16_t>(*value);
        // -5 becomes 5 while -32768 stays, because 32768 does not fit an int16. The wider types
        // follow the same rule, where negating the minimum would be signed overflow.
        Write<int16_t>(result, v < 0 && v != std::numeric_limits<int16_t>::min() ? int16_t(-v) : v);
        break;
    }
    case dtInteger: {
        const int32_t v = Read<int32_t>(*value);
        Write<int32_t>(result, v < 0 && v != std::numeric_limits<int32_t>::min() ? -v : v);
        break;
    }
    case dtLargeInt: {
        const int64_t v = Read<int64_t>(*value);
        Write<int64_t>(result, v < 0 && v != std::numeric_limits<int64_t>::min() ? -v : v);
        break;
    }
    case dtFloat: Write<double>(result, std::fabs(Read<double>(*value))); break;
    case dtBCD: {
        const int64_t c = ReadCurrency(*value);
        // The scale comes from the operand, so the result keeps its number of decimals.
        WriteCurrency(result, c < 0 && c != std::numeric_limits<int64_t>::min() ? -c : c, value->Scale);
        break;
    }
    case dtWord: Write<uint16_t>(result, Read<uint16_t>(*value)); break;
    default: break;
    }
    result.IsNull = 0;
}

void Round(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    if (value->IsNull != 0) {
        MakeNull(result);
        return;
    }
    // Without a second argument the value is rounded to a whole number.
    int32_t places = 0;
    if (node.GetArgument(1) != nullptr) {
        TPooledExpToken to = walk.Evaluate(node.GetArgument(1));
        places = Int32Of(*to);
    }
    if (value->DataType == dtFloat) {
        // The places are limited before they are narrowed to a byte: 300 would otherwise wrap to
        // 44. Negative places count as 0.
        Write<double>(result, RoundFloat(uint8_t(std::clamp(places, 0, 255)), Read<double>(*value)));
    } else if (value->DataType == dtBCD) {
        // This type is rounded to four decimals at most, so a request for 6 places works as 4.
        const uint8_t decimals = uint8_t(std::clamp(places, 0, 4));
        WriteCurrency(result, varnok4::RoundCurrency(decimals, ReadCurrency(*value)), result.Scale);
    } else {
        AssignConvertedValue(result, *value);  // whole numbers are already round
    }
    result.IsNull = 0;
}

void TextSearch(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken search = walk.Evaluate(node.GetArgument(0));
    TPooledExpToken column = walk.Evaluate(node.GetArgument(1));
    // Both forms of the argument are needed: the value for its source table, and position 1 in the
    // node to see whether a column was written there.
    TExpressionCursor* cursor = walk.ColumnCursor(node, *column, 1);
    // The views point into the two pooled nodes, which therefore have to stay alive until the
    // cursor has answered.
    const std::string_view words = ReadText(*search), text = ReadText(*column);
    if (node.Code == ocTextSearch) {
        // Without a cursor there are no full-text parameters to search under, so the answer is
        // false, and 0 for the count below.
        const bool found = cursor != nullptr &&
                           cursor->TextContainsWords(column->FieldNumber, words.data(), int32_t(words.size()),
                                                     text.data(), int32_t(text.size()));
        WriteBoolean(result, found);
    } else {
        WriteInt32(result, cursor == nullptr ? 0
                                             : cursor->CountTextOccurrences(column->FieldNumber, words.data(),
                                                                            int32_t(words.size()), text.data(),
                                                                            int32_t(text.size())));
    }
}

void LastAutoInc(const TExpToken& node, TExpToken& result) {
    TExpressionCursor* cursor =
        node.SourceTable != nullptr ? GetExpressionQueryLink().SourceTableCursor(node.SourceTable) : nullptr;
    WriteInt32(result, cursor != nullptr ? cursor->GetLastRecordId() : 0);
}

}  // namespace

void TEvaluationWalk::EvaluateFunction(const TExpToken& node, TExpToken& result) const {
    switch (node.Code) {
    case ocSum:
    case ocRunSum:
    case ocCount:
    case ocMin:
    case ocMax:
    case ocAvg: {
        // The value of one record; the SQL engine accumulates.
        TPooledExpToken value = Evaluate(node.GetArgument(0));
        // The operand replaces the whole result, so type and NULL flag are those of the value and
        // not those of the function node.
        result.Assign(*value);
        break;
    }
    case ocUpper:
    case ocLower: {
        TPooledExpToken value = Evaluate(node.GetArgument(0));
        result.Assign(*value);
        char* text = TextBuffer(result);
        // The case is changed in place on the copy.
        if (node.Code == ocUpper) LocaleUpperCase(LanguageId, SortId, text);
        else LocaleLowerCase(LanguageId, SortId, text);
        break;
    }
    case ocSubstring: Substring(*this, node, result); break;
    case ocReplace: Replace(*this, node, result); break;
    case ocPos:
    case ocOccurs: PositionOrOccurrences(*this, node, result); break;
    case ocTrimLeading:
    case ocTrimTrailing:
    case ocTrimBoth: Trim(*this, node, result); break;
    case ocLength: {
        TPooledExpToken value = Evaluate(node.GetArgument(0));
        if (value->IsNull != 0) MakeNull(result);
        else WriteInt32(result, int32_t(ReadText(*value).size()));
        break;
    }
    case ocCast: {
        TPooledExpToken value = Evaluate(node.GetArgument(0));
        // The result still carries the type of the CAST node, and that is the target the value is
        // converted to.
        AssignConvertedValue(result, *value);
        break;
    }
    case ocIf:
    case ocIfNull:
    case ocCoalesce: Choose(*this, node, result); break;
    case ocAbs: Absolute(*this, node, result); break;
    case ocRound: Round(*this, node, result); break;
    case ocTextSearch:
    case ocTextOccurs: TextSearch(*this, node, result); break;
    case ocLastAutoInc:
    case ocIdentCurrent: LastAutoInc(node, result); break;
    default:
        // The test relies on the extract codes being numbered without a gap from ocExtractYear to
        // ocExtractSecond. A code added between them also needs a case in Extract, or it answers
        // 0. Codes outside the range leave the result as the copy of its node.
        if (node.Code >= ocExtractYear && node.Code <= ocExtractSecond) Extract(*this, node, result);
        break;
    }
}

}  // namespace varnok3::evaluation
