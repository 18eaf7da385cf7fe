// The evaluation walk, the predicates, the conditional functions, CAST and
// custom functions.
#include "gen4/support/expr_evaluator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "gen4/support/custom_function_def.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_builtins.h"
#include "gen4/support/expr_kernels.h"
#include "gen4/support/expr_services.h"
#include "gen4/support/text_utils.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

// The work area of a conversion is at least this large; it holds any value of
// a fixed-size type and a text of 512 characters.
constexpr int32_t ConversionAreaSize = 513;

// Sizes handed to ConvertFieldValue are 16-bit.
constexpr int32_t MaxConvertedSize = std::numeric_limits<uint16_t>::max();

bool IsText(uint8_t dataType) { return dataType == dtString || dataType == dtBlob; }

int16_t Read16(const TExpToken& node) {
    int16_t v = 0;
    if (node.BufferSize >= 2) std::memcpy(&v, node.Value, sizeof v);
    return v;
}

void WriteBoolean(TExpToken& node, bool value) {
    int16_t v = value ? 1 : 0;
    std::memcpy(node.Value, &v, sizeof v);
}

// The value buffer holds at least DataSize bytes.
void EnsureBuffer(TExpToken& node) { SizeNodeValue(&node, node.DataSize); }

void ZeroValue(TExpToken& node) {
    EnsureBuffer(node);
    if (node.DataSize > 0) std::memset(node.Value, 0, size_t(node.DataSize));
}

void MakeNull(TExpToken& node) {
    node.IsNull = 1;
    ZeroValue(node);
}

// Sizes a text result of `size` bytes (terminator included), computed in 64
// bits. A size no node can hold (beyond the 32-bit sizes of values, or memory
// that cannot be had) makes the node NULL and answers false.
bool SetStringResultSize(TExpToken* node, int64_t size) {
    if (size < 1) size = 1;
    if (size <= std::numeric_limits<int32_t>::max()) {
        try {
            SizeNodeValue(node, int32_t(size));
            return true;
        } catch (const platform::EOutOfMemory&) {
        }
    }
    MakeNull(*node);
    return false;
}

// The walk, with the context that every node of one evaluation shares. The
// built-in functions evaluate their arguments through it.
class TEvaluation final : public TArgumentEvaluator {
public:
    TEvaluation(uint8_t* recordBuffer, void* owner, ColumnReader readColumn, uint32_t localeId)
        : recordBuffer_(recordBuffer), owner_(owner), readColumn_(readColumn), localeId_(localeId) {}

    void EvaluateArgument(TExpToken& argument) override { Evaluate(argument); }

    void Evaluate(TExpToken& node) {
        node.ValueOverflow = 0;
        switch (node.TokenClass) {
            case tcUnaryOperator:
                node.IsNull = 0;
                Evaluate(*node.Left);
                EvaluateUnaryOperator(node.Code, *node.Left, node);
                break;
            case tcBinaryOperator:
                node.IsNull = 0;
                EvaluateBinary(node);
                break;
            case tcCompareOperator:
                node.IsNull = 0;
                Evaluate(*node.Left);
                Evaluate(*node.Right);
                if (IsText(node.Left->DataType))
                    EvaluateCompareOperator(node.Code, node.PartialLength, node.CaseInsensitive != 0,
                                            *node.Left, *node.Right, node, localeId_);
                else
                    EvaluateBinaryOperator(node.Code, *node.Left, *node.Right, node, localeId_);
                break;
            case tcExtendedOperator:
                node.IsNull = 0;
                EvaluatePredicate(node);
                break;
            case tcColumnName:
                node.IsNull = 0;
                ReadColumnValue(node);
                break;
            case tcFunctionName:
                node.IsNull = 0;
                EvaluateFunction(node);
                break;
            default:
                // Constants (and the classes no parser builds) keep their value.
                break;
        }
    }

private:
    void EvaluateBinary(TExpToken& node) {
        TExpToken& left = *node.Left;
        TExpToken& right = *node.Right;
        switch (node.Code) {
            case ocAnd:
                Evaluate(left);
                if (Read16(left) == 0) {
                    WriteBoolean(node, false);
                    return;
                }
                Evaluate(right);
                break;
            case ocOr:
                Evaluate(left);
                if (Read16(left) != 0) {
                    WriteBoolean(node, true);
                    return;
                }
                Evaluate(right);
                break;
            default:
                Evaluate(left);
                Evaluate(right);
                if (node.Code == ocAdd && IsText(left.DataType) && IsText(right.DataType)) {
                    // Room for both texts and one terminator; a NULL BLOB of size 0
                    // contributes nothing.
                    int64_t size = int64_t(std::max(left.DataSize - 1, 0)) +
                                   int64_t(std::max(right.DataSize - 1, 0)) + 1;
                    node.Scale = 0;
                    if (!SetStringResultSize(&node, size)) return;
                }
                break;
        }
        EvaluateBinaryOperator(node.Code, left, right, node, localeId_);
    }

    void EvaluatePredicate(TExpToken& node) {
        bool negate = false;
        switch (node.Code) {
            case ocNotLike: negate = true; [[fallthrough]];
            case ocLike: {
                TExpToken& text = *node.GetArgument(0);
                TExpToken& pattern = *node.GetArgument(1);
                Evaluate(text);
                Evaluate(pattern);
                // The escape is a constant (the verifier, and for trees from a
                // peer the stream check, make sure of it); it is not evaluated.
                const TExpToken* escapeNode = node.GetArgument(2);
                char escape = escapeNode != nullptr && escapeNode->BufferSize > 0
                                  ? escapeNode->Chars()[0]
                                  : '\0';
                bool match = text.IsNull == 0 && pattern.IsNull == 0 &&
                             MatchLike(localeId_, text.Chars(), pattern.Chars(), escape);
                WriteBoolean(node, match);
                break;
            }
            case ocNotIn: negate = true; [[fallthrough]];
            case ocIn: {
                TExpToken& tested = *node.GetArgument(0);
                Evaluate(tested);
                WriteBoolean(node, false);  // a list without items holds nothing
                for (int32_t i = 1; i < node.ArgumentCount(); ++i) {
                    TExpToken& item = *node.GetArgument(i);
                    Evaluate(item);
                    EvaluateBinaryOperator(ocEqual, tested, item, node, localeId_);
                    if (Read16(node) != 0) break;
                }
                break;
            }
            case ocNotInSubquery: negate = true; [[fallthrough]];
            case ocInSubquery: {
                // The SQL engine evaluates argument 0 itself, for the current
                // outer row, and restricts the sub-select's result to it. A
                // sub-select without its query (a tree received from a peer,
                // which cannot carry one) has no rows.
                TExpToken* subSelect = node.GetArgument(1);
                int32_t rows = subSelect != nullptr && subSelect->Query != nullptr
                                   ? GetExpressionEngineLink().ExecuteSubQuery(subSelect->Query, &node)
                                   : 0;
                WriteBoolean(node, rows != 0);
                break;
            }
            case ocNotBetween: negate = true; [[fallthrough]];
            case ocBetween: {
                TExpToken& tested = *node.GetArgument(0);
                TExpToken& low = *node.GetArgument(1);
                TExpToken& high = *node.GetArgument(2);
                Evaluate(tested);
                Evaluate(low);
                Evaluate(high);
                EvaluateBinaryOperator(ocGreaterEqual, tested, low, node, localeId_);
                if (Read16(node) != 0) EvaluateBinaryOperator(ocLessEqual, tested, high, node, localeId_);
                break;
            }
            default: return;
        }
        int16_t verdict = NormalizeBoolean(Read16(node));
        WriteBoolean(node, negate ? verdict == 0 : verdict != 0);
    }

    void ReadColumnValue(TExpToken& node) {
        if (readColumn_ != nullptr) {
            readColumn_(owner_, recordBuffer_, &node);
            return;
        }
        GetExpressionEngineLink().RaiseError(
            EvaluatorColumnErrorCode, std::string(), std::string(),
            "Internal error: Column \"" + node.Name + "\" specified illegally", 0, 0);
    }

    // Evaluates `source` and gives the node its value in the node's own type.
    void AssignFrom(TExpToken& node, TExpToken& source) {
        Evaluate(source);
        AssignConvertedValue(&node, &source);
    }

    void EvaluateFunction(TExpToken& node) {
        if (IsAggregateCode(node.Code)) {
            // The node carries the current record's operand; the SQL engine
            // aggregates.
            TExpToken& operand = *node.GetArgument(0);
            Evaluate(operand);
            node.AssignValue(operand);
            return;
        }
        switch (node.Code) {
            case ocCast: AssignFrom(node, *node.GetArgument(0)); return;
            case ocIf: {
                TExpToken& condition = *node.GetArgument(0);
                Evaluate(condition);
                AssignFrom(node, *node.GetArgument(Read16(condition) != 0 ? 1 : 2));
                return;
            }
            case ocIfNull: {
                TExpToken& tested = *node.GetArgument(0);
                Evaluate(tested);
                AssignFrom(node, *node.GetArgument(tested.IsNull ? 1 : 2));
                return;
            }
            case ocCoalesce:
                for (TExpToken* argument : node.Arguments) {
                    Evaluate(*argument);
                    if (!argument->IsNull) {
                        AssignConvertedValue(&node, argument);
                        return;
                    }
                }
                MakeNull(node);
                return;
            case ocNullIf: {
                TExpToken& first = *node.GetArgument(0);
                TExpToken& second = *node.GetArgument(1);
                TExpToken& equal = *node.GetArgument(2);  // the verifier's work node
                Evaluate(first);
                Evaluate(second);
                EvaluateBinaryOperator(ocEqual, first, second, equal, localeId_);
                if (Read16(equal) != 0) {
                    MakeNull(node);
                } else {
                    node.IsNull = 0;
                    node.AssignValue(first);
                }
                return;
            }
            case ocCase: EvaluateCase(node); return;
            case ocCaseWhenList:
            case ocCaseResultList:
                for (TExpToken* item : node.Arguments) Evaluate(*item);
                return;
            case ocCustomFunction:
                CallCustomFunction(&node, recordBuffer_, owner_, readColumn_, localeId_);
                return;
            // The predicate codes name no function; UPPER (31) and LOWER (32),
            // which share their range, are built-in functions.
            case ocLike:
            case ocIn:
            case ocInSubquery:
            case ocBetween:
            case ocNotBetween:
            case ocNotLike:
            case ocNotIn:
            case ocNotInSubquery:
            case 103:
            case 104: return;
            default: EvaluateBuiltInFunction(node, *this, localeId_); return;
        }
    }

    void EvaluateCase(TExpToken& node) {
        TExpToken& whens = *node.GetArgument(0);
        TExpToken& results = *node.GetArgument(1);
        int32_t count = whens.ArgumentCount();
        for (int32_t i = 0; i < count; ++i) {
            TExpToken& when = *whens.GetArgument(i);
            Evaluate(when);
            if (Read16(when) != 0) {
                AssignFrom(node, *results.GetArgument(i));
                return;
            }
        }
        // The ELSE value, or the NULL constant the parser puts in its place.
        if (TExpToken* otherwise = results.GetArgument(count)) {
            AssignFrom(node, *otherwise);
            return;
        }
        MakeNull(node);
    }

    uint8_t* recordBuffer_;
    void* owner_;
    ColumnReader readColumn_;
    uint32_t localeId_;
};

// ---- Custom functions ----

std::string ArgumentName(const TExpToken& function, const TExpToken& argument, int32_t number) {
    if (argument.TokenClass != tcColumnName) return "Param_" + std::to_string(number);
    std::string table;
    if (function.Reference == nullptr ||
        !GetExpressionEngineLink().CustomFunctionArgumentTable(function.Reference, argument, table))
        table = argument.TableName;
    return table + "_" + argument.Name + "_" + std::to_string(number);
}

// Writes the argument's storage form at `offset` + 1 of `values` and its NULL
// byte at `offset`. A text loses its trailing blanks (unless it is fixed char),
// and a text with nothing left is NULL: blanks are no value.
void StoreArgument(const TExpToken& argument, const TFieldDescriptor& descriptor,
                   std::vector<uint8_t>& values, size_t offset) {
    const size_t size = descriptor.PhysicalSize();
    uint8_t* value = values.data() + offset + 1;
    argument.GetStorageValue(value);
    bool present = argument.IsNull == 0;
    if (descriptor.Type() == dtString && size > 0) {
        char* text = reinterpret_cast<char*>(value);
        size_t length = strnlen(text, size);
        if (argument.SubType != dstFixedChar)
            while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
        if (length == 0) present = false;
    }
    values[offset] = present ? 1 : 0;
}

}  // namespace

void SizeNodeValue(TExpToken* node, int32_t size) {
    if (size > node->BufferSize) node->SetBufferSize(size);
    node->DataSize = size;
}

void EvaluateExpression(TExpToken* token, uint8_t* recordBuffer, void* owner,
                        ColumnReader readColumn, uint32_t localeId) {
    TEvaluation evaluation(recordBuffer, owner, readColumn, localeId);
    evaluation.Evaluate(*token);
}

void CallCustomFunction(TExpToken* node, uint8_t* recordBuffer, void* owner,
                        ColumnReader readColumn, uint32_t localeId) {
    TExpressionEngineLink& link = GetExpressionEngineLink();
    if (node->CustomFunction == nullptr)
        node->CustomFunction = link.FindCustomFunctionDef(node->Text.substr(0, 255));
    const TCustomFunctionDef* definition = node->CustomFunction;
    // A function that is no longer registered, or a call that does not carry
    // its arguments (a tree from a peer), has no value.
    if (definition == nullptr || definition->ParamCount > TCustomFunctionDef::MaxParams ||
        node->ArgumentCount() < definition->ParamCount) {
        MakeNull(*node);
        return;
    }
    const int32_t count = definition->ParamCount;
    for (int32_t i = 0; i < count; ++i) {
        TExpToken* argument = node->GetArgument(i);
        if (argument == nullptr) {
            MakeNull(*node);
            return;
        }
        EvaluateExpression(argument, recordBuffer, owner, readColumn, localeId);
    }

    // One field per argument: its NULL byte, then its value in storage form. At
    // most 64 arguments of at most 513 bytes keep the offsets within 16 bits.
    size_t bufferSize = 0;
    for (int32_t i = 0; i < count; ++i)
        bufferSize += size_t(node->GetArgument(i)->StorageDataSize()) + 1;
    std::vector<uint8_t> values(std::max<size_t>(bufferSize, 1), 0);
    // The hook is told the last index of the array it is given, so it cannot
    // be sent past the descriptors that exist.
    std::vector<TFieldDescriptor> descriptors(static_cast<size_t>(std::max(count, 1)));
    size_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        const TExpToken& argument = *node->GetArgument(i);
        TFieldDescriptor& descriptor = descriptors[size_t(i)];
        descriptor.SetNumber(int16_t(i + 1));
        descriptor.SetName(ArgumentName(*node, argument, i + 1));
        descriptor.SetType(argument.StorageDataType());
        descriptor.SetSubtype(argument.StorageSubType());
        descriptor.SetPhysicalSize(uint16_t(argument.StorageDataSize()));
        descriptor.SetPhysicalDecimals(argument.Scale);
        descriptor.SetNullOffset(uint16_t(offset));
        StoreArgument(argument, descriptor, values, offset);
        offset += size_t(argument.StorageDataSize()) + 1;
    }

    std::string functionName = node->Text;
    LocaleUpperCase(0, functionName);
    try {
        uint16_t resultSize = 0;
        std::unique_ptr<uint8_t[]> result;
        link.DoCustomFunction(functionName, uint16_t(count), descriptors.data(),
                              uint16_t(descriptors.size() - 1), values.data(), node->DataType,
                              resultSize, result);
        if (result == nullptr) {
            MakeNull(*node);
            return;
        }
        SizeNodeValue(node, resultSize);
        if (resultSize > 0) std::memcpy(node->Value, result.get(), resultSize);
        node->IsNull = 0;
    } catch (const std::exception&) {
        // A failing hook gives no value; it does not fail the caller.
        MakeNull(*node);
    }
}

void AssignConvertedValue(TExpToken* target, const TExpToken* source) {
    EnsureBuffer(*target);
    if (source->IsNull) {
        if (target->DataType == dtBlob) SizeNodeValue(target, 1);
        MakeNull(*target);
        return;
    }
    target->IsNull = 0;
    const int32_t sourceSize = std::clamp(source->DataSize, 0, source->BufferSize);

    if (source->DataType == dtBlob || target->DataType == dtBlob) {
        if (target->DataType == dtString) {
            ZeroValue(*target);
            if (target->DataSize > 0) {
                int32_t n = std::min(sourceSize, target->DataSize - 1);
                if (n > 0) std::memcpy(target->Value, source->Value, size_t(n));
            }
        } else {
            SizeNodeValue(target, sourceSize);
            if (sourceSize > 0) std::memcpy(target->Value, source->Value, size_t(sourceSize));
        }
    } else if (source->DataType == dtString && target->DataType == dtString) {
        // A text is cut to the target's size; nothing is read past either buffer.
        ZeroValue(*target);
        if (target->DataSize > 0) {
            size_t length = strnlen(source->Chars(), size_t(sourceSize));
            size_t n = std::min(length, size_t(target->DataSize - 1));
            std::memcpy(target->Value, source->Value, n);
        }
    } else {
        // The work area holds the source and the target whole: a conversion never
        // reads past it, whatever the sizes.
        const int32_t fromSize = std::min(sourceSize, MaxConvertedSize);
        const int32_t toSize = std::clamp(target->DataSize, 0, MaxConvertedSize);
        std::array<uint8_t, ConversionAreaSize> small{};
        std::vector<uint8_t> large;
        std::span<uint8_t> area(small);
        const size_t areaSize = size_t(std::max({ConversionAreaSize, fromSize, toSize}));
        if (areaSize > small.size()) {
            large.assign(areaSize, 0);
            area = std::span<uint8_t>(large);
        }
        if (fromSize > 0) std::memcpy(area.data(), source->Value, size_t(fromSize));
        if (source->DataType == dtString && fromSize > 0) area[size_t(fromSize) - 1] = 0;
        TFieldConversion conversion{
            .From = {FieldTypeCode(source->DataType), uint16_t(fromSize), source->Scale},
            .To = {FieldTypeCode(target->DataType), uint16_t(toSize), target->Scale}};
        if (!ConvertFieldValue(conversion, area)) {
            MakeNull(*target);
            return;
        }
        ZeroValue(*target);
        if (toSize > 0) std::memcpy(target->Value, area.data(), size_t(toSize));
        if (target->DataType == dtString && toSize > 0) target->Chars()[toSize - 1] = '\0';
    }

    if (target->DataType == dtString && target->DataSize > 0 && target->Chars()[0] == '\0') {
        // An empty text is NULL.
        target->IsNull = 1;
    } else if (target->DataType == dtBoolean) {
        int16_t v = NormalizeBoolean(Read16(*target));
        std::memcpy(target->Value, &v, sizeof v);
    }
}

}  // namespace varnok4
