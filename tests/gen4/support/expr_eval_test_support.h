// Helpers of the evaluator tests: a small table whose records are real record
// images (per column a NULL byte, 1 = value, then the value), a column reader
// over them, filter texts parsed and verified for evaluation, and a compact
// text of a node's value so that cases fit in tables.
#pragma once

#include <algorithm>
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
#include "gen4/support/expr_verifier.h"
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
class TestTable : public TColumnDescriptions {
public:
    explicit TestTable(std::vector<Column> columns) : columns_(std::move(columns)) {
        for (Column& c : columns_) {
            if (c.Size == 0) c.Size = FixedSize(c.Type);
            offsets_.push_back(recordSize_);
            recordSize_ += 1 + c.Size;
        }
    }

    const std::vector<Column>& Columns() const { return columns_; }

    bool DescribeColumn(const std::string& name, TColumnDescription& column) override {
        int i = Find(name);
        if (i < 0) return false;
        const Column& c = columns_[size_t(i)];
        column = TColumnDescription{int16_t(i + 1), c.Type, c.SubType, c.Size, c.Scale};
        return true;
    }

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
            SizeNodeValue(node, int32_t(length) + 1);
            std::memcpy(node->Value, at + 1, length);
            node->Chars()[length] = '\0';
            return;
        }
        SizeNodeValue(node, c.Size);
        std::memcpy(node->Value, at + 1, size_t(c.Size));
    }

private:
    std::vector<Column> columns_;
    std::vector<int32_t> offsets_;
    int32_t recordSize_ = 0;
};

// A filter text parsed and verified for `table` (columns resolved through the
// table). `conditionFlag` as the verifier takes it: set for a filter whose bare
// boolean or integer root becomes a comparison with TRUE.
inline TExpressionPtr ParseTyped(const std::string& text, TestTable& table,
                                 ParseFlags flags = pfPredicates, bool conditionFlag = false) {
    TExpressionParser parser(&table);
    parser.ErrorCode = FilterParseErrorCode;
    parser.ContextText = "filter expression";
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(flags));
    TExpressionVerifier verifier(&table);
    verifier.ErrorCode = FilterParseErrorCode;
    verifier.ContextText = "filter expression";
    verifier.SetColumnResolver(&table, ResolveDescribedColumn);
    verifier.Verify(tree.get(), conditionFlag, true);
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
