// Preparing a filter tree for repeated evaluation, and folding constants.
#include <algorithm>
#include <cstring>
#include <string>

#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_fold.h"
#include "gen4/support/expr_kernels.h"
#include "gen4/support/expr_verifier.h"

namespace varnok4 {

namespace {

// A range test, so it holds only while the comparison codes stay contiguous from ocEqual to
// ocLessEqual; a code placed between them would be routed to PrepareComparison.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

bool IsCaseFunction(const TExpToken* node) { return TExpressionVerifier::IsCaseFunction(node); }

bool IsCaseFunctionOfColumn(const TExpToken* node) {
    return TExpressionVerifier::IsCaseFunctionOfColumn(node);
}

TExpressionPtr TrueConstant() {
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcConstantValue;
    node->Text = "TRUE";
    node->DataType = dtBoolean;
    // The data size is set to two bytes before the copy because the value is stored as a 16-bit 1.
    node->SetDataSize(2);
    int16_t one = 1;
    std::memcpy(node->Value, &one, sizeof one);
    return node;
}

// Turns a comparison into TRUE = TRUE (holds for every record, NULL values
// included) or TRUE <> TRUE (holds for none).
void MakeConstantVerdict(TExpToken& node, uint8_t code) {
    // Both operand slots are overwritten below, so what they own is freed first. A reference the
    // caller holds to the old right constant dangles afterwards, which is why the callers return
    // at once.
    FreeExpression(node.Left);
    FreeExpression(node.Right);
    // Callers may already have turned the node into a tcCompareOperator or given it the code of
    // another operator, so class, code, text and partial length are all put back to those of a
    // plain comparison.
    node.TokenClass = tcBinaryOperator;
    node.Code = code;
    node.Text = code == ocEqual ? "=" : "<>";
    node.PartialLength = 0;
    node.Left = TrueConstant().release();
    node.Right = TrueConstant().release();
}

bool IsStringConstant(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcConstantValue && node->DataType == dtString;
}

// Replaces a string constant's text.
void SetConstantText(TExpToken& node, const std::string& text) {
    // The extra byte holds the terminator that c_str() supplies: for "ab" the value is sized to
    // three bytes and three are copied.
    SizeNodeValue(&node, int32_t(text.size()) + 1);
    std::memcpy(node.Value, text.c_str(), text.size() + 1);
}

// Builds a new tree beside the source tree: a subtree that reads a column is copied node by node,
// while operands without one are mostly evaluated once and replaced by constants. Comparisons,
// LIKE, IN and BETWEEN have their own routines because there a constant is fitted to the type of
// the other side and the operator itself may change. Finished children are released into raw
// pointer fields, so the parent copy owns them from then on.
class TPreparation {
public:
    TPreparation(void* owner, ColumnReader readColumn, uint32_t localeId, bool caseInsensitive,
                 bool noPartialCompare)
        : owner_(owner),
          readColumn_(readColumn),
          localeId_(localeId),
          caseInsensitive_(caseInsensitive),
          noPartialCompare_(noPartialCompare) {}

    TExpressionPtr Prepare(TExpToken* node) {
        if (node == nullptr) return nullptr;
        switch (node->TokenClass) {
            case tcUnaryOperator: {
                if (!ExpressionHasColumn(node->Left)) return Fold(*node, node);
                TExpressionPtr copy = CopyExpressionNode(*node);
                copy->Left = Prepare(node->Left).release();
                return copy;
            }
            case tcBinaryOperator: {
                // Comparisons fold the right side toward the left side's type. Other binary
                // operators have no such typed side, so each operand without a column is computed
                // in its own type.
                if (IsComparison(node->Code)) return PrepareComparison(*node);
                TExpressionPtr copy = CopyExpressionNode(*node);
                copy->Left = PrepareOrFold(node->Left).release();
                copy->Right = PrepareOrFold(node->Right).release();
                return copy;
            }
            case tcExtendedOperator: return PrepareExtended(*node);
            case tcColumnName:
            case tcConstantValue: return CopyExpressionNode(*node);
            case tcFunctionName: {
                TExpressionPtr copy = CopyExpressionNode(*node);
                copy->Arguments.reserve(node->Arguments.size());
                for (TExpToken* argument : node->Arguments) {
                    // The WHEN and result lists of CASE are read item by item, so
                    // a list is never folded into one constant: its items are.
                    bool list = argument != nullptr && argument->TokenClass == tcFunctionName &&
                                (argument->Code == ocCaseWhenList || argument->Code == ocCaseResultList);
                    TExpressionPtr prepared = list ? Prepare(argument) : PrepareOrFold(argument);
                    // A null argument is pushed as null too, which keeps the later arguments at
                    // their original positions.
                    copy->Arguments.push_back(prepared.release());
                }
                return copy;
            }
            // tcCompareOperator, which preparation itself produces, is not among the cases and
            // would give null here, so a prepared tree must not be prepared again.
            default: return nullptr;
        }
    }

private:
    TExpressionPtr Fold(const TExpToken& typeNode, TExpToken* valueNode) {
        // The record buffer is null, so this may only be reached for subtrees that read no column.
        return FoldConstantSubtree(&typeNode, valueNode, nullptr, owner_, readColumn_, localeId_);
    }

    // Prepared when it reads a column, else computed once in its own type.
    TExpressionPtr PrepareOrFold(TExpToken* node) {
        if (node == nullptr) return nullptr;
        if (ExpressionHasColumn(node)) return Prepare(node);
        return Fold(*node, node);
    }

    // The constant of a comparison `typeNode` `code` `valueNode`: in the type of
    // the typed side where that gives the same answers, else in its own type.
    TExpressionPtr FoldOperand(uint8_t code, const TExpToken& typeNode, TExpToken* valueNode) {
        TExpressionPtr constant = Fold(*valueNode, valueNode);
        // Only foCompare yields a converted constant. The other outcomes settle a single item or
        // bound, which cannot decide a whole IN or BETWEEN, so the constant in its own type is
        // kept for them.
        TFoldedComparison folded = FoldComparisonValue(code, typeNode, *constant);
        if (folded.Outcome == TFoldOutcome::foCompare) return std::move(folded.Constant);
        return constant;
    }

    TExpressionPtr PrepareComparison(TExpToken& node) {
        TExpressionPtr copy = CopyExpressionNode(node);
        if (IsCaseFunctionOfColumn(node.Left) && IsCaseFunction(node.Right) &&
            node.Left->Code == node.Right->Code)
            copy->CaseInsensitive = 1;
        copy->Left = Prepare(node.Left).release();
        if (ExpressionHasColumn(node.Right)) {
            copy->Right = Prepare(node.Right).release();
        } else {
            // The left operand of the source node supplies the type, so it must not be null when
            // the right side has no column. The outcome may settle the whole comparison without
            // leaving a value to compare with.
            TFoldedComparison folded = FoldComparison(node.Code, *node.Left, node.Right, nullptr,
                                                      owner_, readColumn_, localeId_);
            switch (folded.Outcome) {
                case TFoldOutcome::foCompare: copy->Right = folded.Constant.release(); break;
                case TFoldOutcome::foAlwaysTrue: MakeConstantVerdict(*copy, ocEqual); return copy;
                case TFoldOutcome::foAlwaysFalse: MakeConstantVerdict(*copy, ocNotEqual); return copy;
                // The test shrinks to `left <> NULL`, with the null constant built from the left
                // operand's node. It returns here because the wildcard handling below has no text
                // to work on.
                case TFoldOutcome::foNotNull:
                    copy->Code = ocNotEqual;
                    copy->Text = "<>";
                    copy->Right = MakeTypedNullConstant(*node.Left).release();
                    return copy;
            }
        }
        // Cleared ahead of the early returns below, so a full comparison cannot keep a partial
        // length from the copied node.
        copy->PartialLength = 0;
        if (!IsStringConstant(copy->Right) || (copy->Code != ocEqual && copy->Code != ocNotEqual))
            return copy;
        TExpToken& constant = *copy->Right;
        // strnlen stops at the buffer size, so a value that fills its buffer without a terminator
        // is not read past its end.
        std::string text(constant.Chars(), strnlen(constant.Chars(), size_t(constant.BufferSize)));
        // A zero escape means none applies. "abc*" and "abc**" are partial, while "a*c" and "abc"
        // are not, because a '*' counts only in the final run.
        const bool partial = EndsWithUnescapedWildcard(text, '*', '\0');
        if (!caseInsensitive_ && !partial) return copy;
        copy->TokenClass = tcCompareOperator;
        copy->CaseInsensitive = caseInsensitive_ ? 1 : 0;
        // With noPartialCompare_ set, the '*' stays in the constant as an ordinary character and
        // PartialLength stays 0.
        if (partial && !noPartialCompare_) {
            // Every '*' stands in the final run: the text before it is the prefix.
            std::string prefix = text.substr(0, text.find('*'));
            // A text made only of '*' leaves nothing to compare. The code is already known to be
            // ocEqual or ocNotEqual, so it can be passed on as the verdict itself.
            if (prefix.empty()) {
                MakeConstantVerdict(*copy, copy->Code);
                return copy;
            }
            // For "abc*" the length becomes 3 and the constant's text becomes "abc".
            copy->PartialLength = int32_t(prefix.size());
            SetConstantText(constant, prefix);
        }
        return copy;
    }

    TExpressionPtr PrepareExtended(TExpToken& node) {
        TExpressionPtr copy = CopyExpressionNode(node);
        switch (node.Code) {
            case ocLike:
            case ocNotLike: return PrepareLike(node, std::move(copy));
            case ocIn:
            case ocNotIn:
            case ocBetween:
            case ocNotBetween: {
                TExpToken* tested = node.GetArgument(0);
                bool caseFunctions = IsCaseFunctionOfColumn(tested) && node.ArgumentCount() > 1;
                // One item that lacks the tested operand's case function, or uses a different one,
                // ends the loop and leaves the flag as copied. The count check above keeps an
                // empty item list from setting it.
                for (int32_t i = 1; caseFunctions && i < node.ArgumentCount(); ++i)
                    caseFunctions = IsCaseFunction(node.Arguments[size_t(i)]) &&
                                    node.Arguments[size_t(i)]->Code == tested->Code;
                if (caseFunctions) copy->CaseInsensitive = 1;
                copy->SetArgument(0, Prepare(tested).release());
                // The NOT forms fold their items with the same codes as the plain forms; the
                // negation stays in the copied node's Code.
                const bool between = node.Code == ocBetween || node.Code == ocNotBetween;
                for (int32_t i = 1; i < node.ArgumentCount(); ++i) {
                    TExpToken* item = node.Arguments[size_t(i)];
                    // A null item stays null at its index. A constant item goes on to FoldOperand,
                    // which needs the tested operand for its type, so that operand must not be
                    // null.
                    if (item == nullptr || ExpressionHasColumn(item)) {
                        copy->SetArgument(i, Prepare(item).release());
                        continue;
                    }
                    // BETWEEN is >= its low bound and <= its high one; IN is = to an item.
                    uint8_t code = !between ? uint8_t(ocEqual) : i == 1 ? uint8_t(ocGreaterEqual)
                                                                       : uint8_t(ocLessEqual);
                    // For BETWEEN, argument 1 is folded with ocGreaterEqual and argument 2 with
                    // ocLessEqual, since whether a converted bound gives the same answers depends
                    // on the direction of the compare.
                    copy->SetArgument(i, FoldOperand(code, *tested, item).release());
                }
                return copy;
            }
            default:
                for (int32_t i = 0; i < node.ArgumentCount(); ++i)
                    copy->SetArgument(i, Prepare(node.Arguments[size_t(i)]).release());
                return copy;
        }
    }

    // Takes ownership of the copy and returns it either as a prefix compare, when the pattern is a
    // fixed text followed by '%', or still as LIKE with prepared arguments.
    TExpressionPtr PrepareLike(TExpToken& node, TExpressionPtr copy) {
        TExpToken* text = node.GetArgument(0);
        TExpToken* pattern = node.GetArgument(1);
        if (IsCaseFunctionOfColumn(text) && IsCaseFunction(pattern) && text->Code == pattern->Code)
            copy->CaseInsensitive = 1;
        TExpressionPtr preparedText = Prepare(text);
        TExpressionPtr preparedPattern =
            pattern != nullptr && !ExpressionHasColumn(pattern) ? Fold(*text, pattern) : Prepare(pattern);
        TExpressionPtr preparedEscape = Prepare(node.GetArgument(2));
        // Only the first byte of the escape operand counts. A missing or empty operand gives zero,
        // which the scans below treat as no escape.
        const char escape = preparedEscape != nullptr && preparedEscape->BufferSize > 0
                                ? preparedEscape->Chars()[0]
                                : '\0';

        if (IsStringConstant(preparedPattern.get())) {
            TExpToken& constant = *preparedPattern;
            std::string patternText(constant.Chars(),
                                    strnlen(constant.Chars(), size_t(constant.BufferSize)));
            // Any '_' keeps the general LIKE, even an escaped one that would stand for itself.
            if (patternText.find('_') == std::string::npos &&
                EndsWithUnescapedWildcard(patternText, '%', escape)) {
                // A literal prefix and a final run of '%': a prefix compare. The
                // escapes go; an escaped character stands for itself.
                std::string prefix;
                // With escape '\' the pattern "a\%b%" gives "a", then a literal "%", then "b", and
                // stops at the last '%': the prefix is "a%b" with length 3.
                for (size_t i = 0; i < patternText.size(); ++i) {
                    char c = patternText[i];
                    if (escape != '\0' && c == escape && i + 1 < patternText.size()) {
                        prefix += patternText[++i];
                    } else if (c == '%') {
                        break;
                    } else {
                        prefix += c;
                    }
                }
                // The operands move from the argument list to Left and Right, where a compare
                // operator has them, and NOT LIKE turns into ocNotEqual. The escape has done its
                // work in the prefix, so it is not attached and is freed on return.
                copy->TokenClass = tcCompareOperator;
                copy->Code = node.Code == ocLike ? ocEqual : ocNotEqual;
                copy->Left = preparedText.release();
                copy->Right = preparedPattern.release();
                // A pattern of nothing but '%' has no prefix, so LIKE becomes the ocEqual verdict
                // and NOT LIKE the ocNotEqual one.
                if (prefix.empty()) {
                    MakeConstantVerdict(*copy, copy->Code);
                    return copy;
                }
                copy->PartialLength = int32_t(prefix.size());
                SetConstantText(*copy->Right, prefix);
                return copy;
            }
        }
        copy->SetArgument(0, preparedText.release());
        copy->SetArgument(1, preparedPattern.release());
        // Set only when present, so a LIKE without an escape is not given a null third argument.
        if (preparedEscape != nullptr) copy->SetArgument(2, preparedEscape.release());
        return copy;
    }

    void* owner_;
    ColumnReader readColumn_;
    uint32_t localeId_;
    bool caseInsensitive_;
    bool noPartialCompare_;
};

}  // namespace

// The result is a separate tree owned by the caller, and the source tree remains the caller's as
// well. A null tree gives null. The source is not const because folding evaluates its constant
// parts in place.
TExpressionPtr PrepareFilterTree(TExpToken* tree, void* owner, ColumnReader readColumn,
                                 uint32_t localeId, bool caseInsensitive, bool noPartialCompare) {
    TPreparation preparation(owner, readColumn, localeId, caseInsensitive, noPartialCompare);
    return preparation.Prepare(tree);
}

// Evaluates valueNode, copies the result into a new constant and converts it to typeNode's type.
// Both may be the same node, as when a subtree is folded in its own type. A string result is
// returned unconverted whatever typeNode asks for, so callers must check the DataType of what they
// get.
TExpressionPtr FoldConstantSubtree(const TExpToken* typeNode, TExpToken* valueNode,
                                   uint8_t* recordBuffer, void* owner, ColumnReader readColumn,
                                   uint32_t localeId) {
    TExpressionPtr constant(TExpToken::Create());
    constant->TokenClass = tcConstantValue;
    EvaluateExpression(valueNode, recordBuffer, owner, readColumn, localeId);
    constant->AssignValue(*valueNode);
    if (constant->DataType == dtString || constant->DataType == typeNode->DataType) return constant;
    bool overflow = false;
    // A NULL has no value to convert, but still takes on the type, size and scale of typeNode
    // below.
    if (!constant->IsNull) {
        uint8_t converted[64] = {};
        // A pair of types without a conversion keeps the value in its own type
        // rather than reading its bytes as another type.
        if (!CoerceNumericValue(constant->DataType, constant->Value, typeNode->DataType, overflow,
                                converted, typeNode->Scale))
            return constant;
        // Resizing waits until the conversion has read the old value. The buffer is then zeroed
        // because a data size above 64 gets only 64 converted bytes, and a negative size is raised
        // to 0 before the cast so that it cannot turn into a huge count.
        SizeNodeValue(constant.get(), typeNode->DataSize);
        std::memset(constant->Value, 0, size_t(constant->BufferSize));
        std::memcpy(constant->Value, converted,
                    std::min(sizeof converted, size_t(std::max(typeNode->DataSize, 0))));
    }
    constant->DataType = typeNode->DataType;
    constant->SubType = typeNode->SubType;
    SizeNodeValue(constant.get(), typeNode->DataSize);
    constant->Scale = typeNode->Scale;
    // Overflow does not fail the fold; it is recorded on the constant, which still carries the
    // target type.
    if (overflow) constant->ValueOverflow = 1;
    return constant;
}

// True when the text ends in a wildcard and its unescaped wildcards form one unbroken final run.
// With wildcard '%', "ab%%" passes, while "a%b%", "ab" and the empty text do not. The escape is
// tested before the wildcard, so it wins if both are the same character.
bool EndsWithUnescapedWildcard(std::string_view text, char wildcard, char escape) {
    bool wildcardSeen = false;  // an unescaped wildcard stood before
    bool lastIsWildcard = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escape != '\0' && c == escape) {
            // The escape and the character it makes literal.
            if (wildcardSeen) return false;
            // Steps over the escaped character so that it is never taken for a wildcard: with
            // escape '\', "ab\%" ends in a literal and gives false. An escape at the very end
            // moves the index past the text, which just ends the loop.
            ++i;
            lastIsWildcard = false;
        } else if (c == wildcard) {
            wildcardSeen = true;
            lastIsWildcard = true;
        } else {
            if (wildcardSeen) return false;
            lastIsWildcard = false;
        }
    }
    return lastIsWildcard;
}

}  // namespace varnok4
