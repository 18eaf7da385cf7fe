// Helpers of the evaluator tests: a small table whose records are real record
// images (per column a NULL byte, 1 = value, then the value), a column reader
// over them, filter texts parsed and typed for evaluation, and a compact text
// of a node's value so that cases fit in tables.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/values.h"

namespace varnok4::evaltest {

struct Column {
    std::string Name;
    uint8_t Type = dtNull;
    uint8_t SubType = dstNone;
    int32_t Size = 0;  // value bytes; a text's longest length + 1
    uint8_t Scale = 0;
};

inline int32_t FixedSize(uint8_t type) {
    switch (type) {
        case dtBoolean: case dtSmallInt: case dtWord: return 2;
        case dtInteger: case dtDate: case dtTime: return 4;
        case dtLargeInt: case dtFloat: case dtTimestamp: return 8;
        case dtBCD: return int32_t(BcdValueSize);
        default: return 0;
    }
}

// A table of columns and the records built for it.
class TestTable {
public:
    explicit TestTable(std::vector<Column> columns) : columns_(std::move(columns)) {
        for (Column& c : columns_) {
            if (c.Size == 0) c.Size = FixedSize(c.Type);
            offsets_.push_back(recordSize_);
            recordSize_ += 1 + c.Size;
        }
    }

    const std::vector<Column>& Columns() const { return columns_; }

    // 0-based index of a column (name without case), -1 when none.
    int Find(const std::string& name) const {
        for (size_t i = 0; i < columns_.size(); ++i)
            if (CompareNamesNoCase(columns_[i].Name, name) == 0) return int(i);
        return -1;
    }

    // A record from "name" -> canonical value text; columns not named are NULL.
    // Texts are taken as they are; other values are converted from their
    // canonical text.
    std::vector<uint8_t> Record(const std::map<std::string, std::string>& values) const {
        std::vector<uint8_t> record(size_t(recordSize_), 0);
        for (const auto& [name, text] : values) {
            int i = Find(name);
            if (i < 0) throw std::invalid_argument("no column " + name);
            const Column& c = columns_[size_t(i)];
            uint8_t* at = record.data() + offsets_[size_t(i)];
            if (c.Type == dtString || c.Type == dtBlob) {
                if (int32_t(text.size()) >= c.Size) throw std::invalid_argument("text too long");
                std::memcpy(at + 1, text.data(), text.size());
                at[0] = text.empty() ? 0 : 1;  // an empty text is stored as NULL
                continue;
            }
            std::vector<uint8_t> area(std::max<size_t>(text.size() + 1, 64), 0);
            std::memcpy(area.data(), text.data(), text.size());
            TFieldConversion conversion{.From = {dtString, uint16_t(text.size() + 1), 0},
                                        .To = {FieldTypeCode(c.Type), uint16_t(c.Size), c.Scale}};
            if (!ConvertFieldValue(conversion, area))
                throw std::invalid_argument("bad value " + text + " for " + name);
            std::memcpy(at + 1, area.data(), size_t(c.Size));
            at[0] = 1;
        }
        return record;
    }

    // The column reader: `owner` is the table.
    static void ReadColumn(void* owner, uint8_t* record, TExpToken* node) {
        auto* table = static_cast<TestTable*>(owner);
        if (node->Reference == nullptr) node->Reference = owner;
        size_t i = size_t(node->ColumnNumber - 1);
        const Column& c = table->columns_.at(i);
        const uint8_t* at = record + table->offsets_[i];
        node->IsNull = at[0] == 0 ? 1 : 0;
        if (c.Type == dtString || c.Type == dtBlob) {
            size_t length = strnlen(reinterpret_cast<const char*>(at + 1), size_t(c.Size));
            node->SetDataSize(int32_t(length) + 1);
            std::memcpy(node->Value, at + 1, length);
            node->Chars()[length] = '\0';
            return;
        }
        node->SetDataSize(c.Size);
        std::memcpy(node->Value, at + 1, size_t(c.Size));
    }

private:
    std::vector<Column> columns_;
    std::vector<int32_t> offsets_;
    int32_t recordSize_ = 0;
};

// ---- Typing ----

// Sets the result types the evaluator relies on, for the constructs these tests
// use: columns from the table, comparisons and predicates boolean, arithmetic
// by the promotions of the operators, string constants compared with a date,
// time or timestamp converted to it, and the conditional functions typed from
// their branches.
class TestTyper {
public:
    explicit TestTyper(const TestTable& table) : table_(table) {}

    void Type(TExpToken* node) {
        if (node == nullptr) return;
        Type(node->Left);
        Type(node->Right);
        for (TExpToken* argument : node->Arguments) Type(argument);
        switch (node->TokenClass) {
            case tcColumnName: {
                int i = table_.Find(node->Name);
                if (i < 0) throw std::invalid_argument("no column " + node->Name);
                const Column& c = table_.Columns()[size_t(i)];
                node->ColumnNumber = int16_t(i + 1);
                node->DataType = c.Type;
                node->SubType = c.SubType;
                node->Scale = c.Scale;
                node->SetDataSize(c.Size);
                break;
            }
            case tcUnaryOperator:
                if (node->Code == ocNot) SetBoolean(node);
                else Take(node, *node->Left);
                break;
            case tcBinaryOperator: TypeBinary(node); break;
            case tcExtendedOperator:
                for (int32_t i = 1; i < node->ArgumentCount(); ++i)
                    if (node->Code != ocLike && node->Code != ocNotLike)
                        ConvertTemporal(*node->Arguments[0], *node->Arguments[size_t(i)]);
                SetBoolean(node);
                break;
            case tcFunctionName: TypeFunction(node); break;
            default: break;
        }
    }

private:
    static void SetBoolean(TExpToken* node) {
        node->DataType = dtBoolean;
        node->SubType = 0;
        node->SetDataSize(2);
    }

    static void Take(TExpToken* node, const TExpToken& from) {
        node->DataType = from.DataType;
        node->SubType = from.SubType;
        node->Scale = from.Scale;
        node->SetDataSize(from.DataSize);
    }

    static bool IsTemporal(uint8_t t) { return t == dtDate || t == dtTime || t == dtTimestamp; }
    static bool IsInteger(uint8_t t) {
        return t == dtSmallInt || t == dtInteger || t == dtWord || t == dtLargeInt;
    }

    static void ConvertTemporal(const TExpToken& typed, TExpToken& other) {
        if (!IsTemporal(typed.DataType) || other.TokenClass != tcConstantValue ||
            other.DataType != dtString || other.IsNull)
            return;
        std::span<uint8_t> buffer(other.Bytes(), size_t(other.BufferSize));
        if (!IsValidTemporalText(buffer, FieldTypeCode(typed.DataType)))
            throw std::invalid_argument("bad temporal constant");
        Take(&other, typed);
    }

    void TypeBinary(TExpToken* node) {
        TExpToken& l = *node->Left;
        TExpToken& r = *node->Right;
        if (node->Code >= ocEqual && node->Code <= ocLessEqual) {
            ConvertTemporal(l, r);
            ConvertTemporal(r, l);
        }
        if ((node->Code >= ocEqual && node->Code <= ocOr)) return SetBoolean(node);
        uint8_t a = l.DataType, b = r.DataType;
        auto set = [&](uint8_t type, uint8_t scale = 0) {
            node->DataType = type;
            node->Scale = scale;
            node->SetDataSize(FixedSize(type));
        };
        if (node->Code == ocAdd && (a == dtString || a == dtBlob) && (b == dtString || b == dtBlob)) {
            node->DataType = (a == dtBlob || b == dtBlob) ? dtBlob : dtString;
            node->SetDataSize(l.DataSize + r.DataSize - 1);
            return;
        }
        if (IsTemporal(a) && IsInteger(b)) return set(a);
        if (a == dtDate && b == dtDate) return set(dtInteger);
        if (a == dtTimestamp && IsTemporal(b)) return set(dtFloat);
        if (node->Code == ocMod) return set(a == dtLargeInt || b == dtLargeInt ? dtLargeInt : dtInteger);
        if (a == dtFloat || b == dtFloat) return set(dtFloat);
        if (a == dtBCD || b == dtBCD) return set(dtBCD, std::max(l.Scale, r.Scale));
        if (node->Code == ocDivide) return set(dtFloat);
        return set(a == dtLargeInt || b == dtLargeInt ? dtLargeInt : dtInteger);
    }

    // The widest of the typed arguments from `first`.
    static void TakeWidest(TExpToken* node, const std::vector<TExpToken*>& items, size_t first) {
        bool taken = false;
        for (size_t i = first; i < items.size(); ++i) {
            const TExpToken* item = items[i];
            if (item == nullptr || item->DataType == dtNull) continue;
            if (!taken || item->DataSize > node->DataSize) Take(node, *item);
            taken = true;
        }
    }

    void TypeFunction(TExpToken* node) {
        switch (node->Code) {
            case ocCast: {
                const TExpToken* length = node->GetArgument(1);
                if (node->DataType == dtString)
                    node->SetDataSize(length != nullptr ? ReadInteger(*length) + 1
                                                        : node->Arguments[0]->DataSize);
                else node->SetDataSize(FixedSize(node->DataType));
                if (node->DataType == dtBCD && node->GetArgument(2) != nullptr)
                    node->Scale = uint8_t(ReadInteger(*node->GetArgument(2)));
                break;
            }
            case ocIf:
            case ocIfNull: TakeWidest(node, node->Arguments, 1); break;
            case ocCoalesce: TakeWidest(node, node->Arguments, 0); break;
            case ocCase: Take(node, *node->Arguments[1]); break;
            case ocCaseResultList: TakeWidest(node, node->Arguments, 0); break;
            case ocNullIf: {
                TakeWidest(node, node->Arguments, 0);
                TExpToken* work = TExpToken::Create();
                work->TokenClass = tcConstantValue;
                SetBoolean(work);
                node->SetArgument(2, work);
                break;
            }
            case ocAbs:
            case ocRound:
            case ocTruncate:
            case ocUpper:
            case ocLower:
            case ocSubstring:
            case ocLeft:
            case ocRight: Take(node, *node->Arguments[0]); break;
            default:
                if (node->DataSize == 0) node->SetDataSize(FixedSize(node->DataType));
                break;
        }
    }

    static int32_t ReadInteger(const TExpToken& node) {
        int32_t v = 0;
        std::memcpy(&v, node.Value, 4);
        return v;
    }

    const TestTable& table_;
};

// A filter text parsed (with predicates) and typed for `table`.
inline TExpressionPtr ParseTyped(const std::string& text, const TestTable& table) {
    TExpressionParser parser(nullptr);
    parser.ErrorCode = FilterParseErrorCode;
    parser.ContextText = "filter expression";
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates));
    TestTyper(table).Type(tree.get());
    return tree;
}

// ---- Values as text ----

// TRUE/FALSE, NULL, numbers, 'texts', dates as yyyy-mm-dd, BCD as its currency
// text; unknown types as "?type".
inline std::string ValueText(const TExpToken& node) {
    if (node.IsNull) return "NULL";
    auto load = [&](auto v) {
        std::memcpy(&v, node.Value, sizeof v);
        return v;
    };
    char text[64];
    switch (node.DataType) {
        case dtBoolean: return load(int16_t()) != 0 ? "TRUE" : "FALSE";
        case dtSmallInt: return std::to_string(load(int16_t()));
        case dtWord: return std::to_string(load(uint16_t()));
        case dtInteger: return std::to_string(load(int32_t()));
        case dtLargeInt: return std::to_string(load(int64_t()));
        case dtFloat:
            std::snprintf(text, sizeof text, "%.15g", load(double()));
            return text;
        case dtBCD: return FormatCanonicalCurrency(BCDToCurrency(ReadBcd(node.Bytes())));
        case dtDate: return FormatCanonicalDayNumber(load(int32_t()));
        case dtTime: return FormatCanonicalTimeOfDay(TClockMode::cm24Hour, load(int32_t()));
        case dtTimestamp:
            std::snprintf(text, sizeof text, "ts%.0f", load(double()));
            return text;
        case dtString:
        case dtBlob: return "'" + std::string(node.Chars()) + "'";
        default: return "?" + std::to_string(node.DataType);
    }
}

}  // namespace varnok4::evaltest
