// PrepareFilterTree and HasTrailingWildcard.
#include "gen3/support/expr_prepare.h"

#include <cstring>
#include <memory>
#include <string>

#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace {

struct TTreeDeleter {
    void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
// A prepared subtree under construction: freed when a fold raises.
using TTreePtr = std::unique_ptr<TExpToken, TTreeDeleter>;

// The range test relies on the operator codes from ocEqual to ocLessEqual being contiguous and
// holding only comparisons; a code inserted between them would be routed to PrepareComparison.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

bool IsStringConstant(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcConstantValue && node->DataType == dtString;
}

// UPPER over a column compared with UPPER of anything.
bool AreUpperCased(const TExpToken* column, const TExpToken* value) {
    // Both sides must also carry the same function code, so two different case functions never
    // count as a match.
    return IsCaseFunctionOfColumn(column) && IsUpperFunction(value) && column->Code == value->Code;
}

// The scan is bounded by ValueCapacity, so a buffer without a zero byte is not read past its end.
// A node without a buffer gives an empty text.
std::string ConstantText(const TExpToken& node) {
    if (node.ValueCapacity <= 0) return {};
    const char* text = reinterpret_cast<const char*>(node.Value());
    return std::string(text, strnlen(text, size_t(node.ValueCapacity)));
}

// Removes the trailing wildcards of a constant's text one at a time; the
// compare then takes as many leading characters as are left. An empty text
// ends the stripping.
void StripTrailingWildcards(TExpToken& compare, TExpToken& constant, char wildcard) {
    // For 'AB**' and '*' the loop runs twice: PartialLength becomes 3, then 2, and the constant
    // ends as "AB" with data size 3, one byte being the terminating zero. Without a trailing
    // wildcard neither node changes, so PartialLength keeps its earlier value.
    std::string text = ConstantText(constant);
    while (!text.empty() && text.back() == wildcard) {
        text.pop_back();
        compare.PartialLength = int32_t(text.size());
        constant.SetDataSize(int32_t(text.size()) + 1);
        constant.Value()[text.size()] = 0;
    }
}

// The value is stored as a 16-bit word, 1 or 0, which is why the data size is 2. The caller sets
// Parent.
TExpToken* BooleanConstant(bool value) {
    TExpToken* node = AcquireExpToken();
    node->TokenClass = tcConstantValue;
    node->Text = value ? "TRUE" : "FALSE";
    node->DataType = dtBoolean;
    node->SetDataSize(2);
    const int16_t word = value ? 1 : 0;
    std::memcpy(node->Value(), &word, sizeof word);
    return node;
}

// Builds the prepared copy of a filter tree by recursion. Prepare dispatches on the token class,
// makes a Shell of the node and fills it with prepared children, while column-free operands are
// evaluated once and replaced by constants. The source tree is only read, which lets the
// comparison and extended branches inspect the unfolded operands first. Each unfinished node is
// held by a TTreePtr until it is handed to its parent.
class TPreparation {
public:
    TPreparation(TExpressionCursor* cursor, ColumnReader reader, bool noPartialCompare, bool caseInsensitive,
                 uint16_t sortId, uint16_t languageId)
        : Cursor(cursor), Reader(reader), NoPartialCompare(noPartialCompare), CaseInsensitive(caseInsensitive),
          SortId(sortId), LanguageId(languageId) {}

    // The result belongs to the caller, and `parent` is the already copied parent, not the source
    // one. A null node gives null, so missing operands stay missing.
    TExpToken* Prepare(const TExpToken* node, TExpToken* parent) {
        if (node == nullptr) return nullptr;
        switch (node->TokenClass) {
        case tcUnaryOperator: {
            TTreePtr copy = Shell(*node, parent);
            copy->Left = Prepare(node->Left, copy.get());
            return copy.release();
        }
        // Comparisons have their own path because their right side can be folded or decide the
        // result. Other binary operators just get both sides prepared.
        case tcBinaryOperator: {
            if (IsComparison(node->Code)) return PrepareComparison(*node, parent);
            TTreePtr copy = Shell(*node, parent);
            copy->Left = Prepare(node->Left, copy.get());
            copy->Right = Prepare(node->Right, copy.get());
            return copy.release();
        }
        // A column-free argument is folded with itself as the target, so it keeps its own type
        // rather than taking one from the function. A null argument is still added, which
        // preserves the positions of those after it.
        case tcFunctionName: {
            TTreePtr copy = Shell(*node, parent);
            for (const TExpToken* argument : node->Arguments)
                AddArgument(*copy, argument != nullptr && !ExpressionHasColumn(argument)
                                       ? Fold(*argument, *argument, copy.get())
                                       : Prepare(argument, copy.get()));
            return copy.release();
        }
        case tcExtendedOperator: return PrepareExtended(*node, parent);
        default: {
            // Columns, constants, sub-selects and compares prepared before.
            TExpToken* copy = CopyExpression(node);
            copy->Parent = parent;
            return copy;
        }
        }
    }

private:
    // The node alone, without operands or arguments.
    static TTreePtr Shell(const TExpToken& node, TExpToken* parent) {
        // Operands and arguments are reset so that the copy starts with none, and freeing it after
        // an error cannot reach nodes of the source tree.
        TTreePtr copy(AcquireExpToken());
        copy->Assign(node);
        copy->Left = copy->Right = nullptr;
        copy->Arguments.clear();
        copy->Parent = parent;
        return copy;
    }

    // Takes ownership at once: the argument is freed if growing the list throws, and released only
    // when the node holds it.
    static void AddArgument(TExpToken& node, TExpToken* argument) {
        TTreePtr owned(argument);
        node.Arguments.push_back(argument);
        owned.release();
    }

    // The sub-tree computed once, as a constant of its own kind.
    TExpToken* Fold(const TExpToken& target, const TExpToken& subtree, TExpToken* parent) {
        TExpToken* value = FoldConstantSubtree(target, subtree, Cursor, SortId, LanguageId, Reader).release();
        value->Parent = parent;
        return value;
    }

    // The constant of `target <code> item`: in the target's type where that
    // gives the same answers, else as it was computed.
    TExpToken* FoldOperand(uint8_t code, const TExpToken& target, const TExpToken& item, TExpToken* parent) {
        // Any outcome other than foCompare keeps the value as computed, because one item or bound
        // cannot decide a whole IN or BETWEEN as it can a plain comparison.
        TPooledExpToken value(EvaluateExpression(item, nullptr, Cursor, Reader, LanguageId, SortId));
        TFoldedComparison folded = FoldComparisonValue(code, target, *value);
        TExpToken* constant = folded.Outcome == TFoldOutcome::foCompare ? folded.Constant.release() : value.release();
        constant->Parent = parent;
        return constant;
    }

    TExpToken* PrepareComparison(const TExpToken& node, TExpToken* parent) {
        TTreePtr copy = Shell(node, parent);
        // This must look at the source operands: once the right side is folded, its UPPER call is
        // a constant and the match could no longer be seen.
        if (AreUpperCased(node.Left, node.Right)) copy->CaseInsensitive = 1;
        copy->Left = Prepare(node.Left, copy.get());
        if (node.Left == nullptr || node.Right == nullptr || ExpressionHasColumn(node.Right)) {
            copy->Right = Prepare(node.Right, copy.get());
        } else {
            // A right side without columns is the same for every record, so it is evaluated here
            // once and then fitted to the left operand.
            TPooledExpToken value(EvaluateExpression(*node.Right, nullptr, Cursor, Reader, LanguageId, SortId));
            TFoldedComparison folded = FoldComparisonValue(node.Code, *node.Left, *value);
            switch (folded.Outcome) {
            case TFoldOutcome::foCompare: copy->Right = folded.Constant.release(); break;
            case TFoldOutcome::foAlwaysTrue: return Verdict(std::move(copy), true);
            case TFoldOutcome::foAlwaysFalse: return Verdict(std::move(copy), false);
            case TFoldOutcome::foNotNull: {
                // <> NULL: TRUE for a value, FALSE for NULL.
                TExpToken* null = AcquireExpToken();
                // The null constant takes its type, subtype, scale and size from the left operand,
                // so both sides of the new comparison describe the same kind of value.
                null->TokenClass = tcConstantValue;
                null->Text = "NULL";
                null->DataType = node.Left->DataType;
                null->SubType = node.Left->SubType;
                null->Scale = node.Left->Scale;
                null->SetDataSize(node.Left->DataSize);
                null->IsNull = 1;
                copy->Right = null;
                copy->Code = ocNotEqual;
                copy->Text = "<>";
                break;
            }
            }
            // Constants released from the fold have not been linked to this copy yet; the other
            // branch gets its parent through Prepare.
            copy->Right->Parent = copy.get();
        }
        // Runs after folding, so a computed string counts as a constant too. For example, Name =
        // 'AB*' becomes a compare operator with the text "AB" and PartialLength 2; with
        // NoPartialCompare the star stays in the text. Ordering comparisons such as < are left as
        // they are.
        if (IsStringConstant(copy->Right) && (copy->Code == ocEqual || copy->Code == ocNotEqual)) {
            const bool wildcard = HasTrailingWildcard(ConstantText(*copy->Right), '*');
            if (CaseInsensitive || wildcard) {
                copy->TokenClass = tcCompareOperator;
                copy->CaseInsensitive = CaseInsensitive ? 1 : 0;
                if (!NoPartialCompare) StripTrailingWildcards(*copy, *copy->Right, '*');
            }
        }
        return copy.release();
    }

    // A comparison decided for every record: TRUE = TRUE or TRUE = FALSE.
    static TExpToken* Verdict(TTreePtr copy, bool holds) {
        // Only the left operand needs freeing, since PrepareComparison calls this before it sets
        // Right. The node stays a comparison, so the tree above it keeps its shape.
        FreeExpression(copy->Left);
        copy->TokenClass = tcBinaryOperator;
        copy->Code = ocEqual;
        copy->Text = "=";
        copy->CaseInsensitive = 0;
        copy->Left = BooleanConstant(true);
        copy->Left->Parent = copy.get();
        copy->Right = BooleanConstant(holds);
        copy->Right->Parent = copy.get();
        return copy.release();
    }

    TExpToken* PrepareExtended(const TExpToken& node, TExpToken* parent) {
        TTreePtr copy = Shell(node, parent);
        const TExpToken* tested = node.GetArgument(0);
        switch (node.Code) {
        case ocLike:
        case ocNotLike: {
            const TExpToken* pattern = node.GetArgument(1);
            // Checked on the source nodes, because folding the pattern below removes its UPPER
            // call.
            if (AreUpperCased(tested, pattern)) copy->CaseInsensitive = 1;
            AddArgument(*copy, Prepare(tested, copy.get()));
            // The tested operand is the fold target here, so the pattern is computed with regard
            // to that operand rather than to itself.
            AddArgument(*copy, pattern != nullptr && tested != nullptr && !ExpressionHasColumn(pattern)
                                   ? Fold(*tested, *pattern, copy.get())
                                   : Prepare(pattern, copy.get()));
            TExpToken* prepared = copy->Arguments[1];
            if (IsStringConstant(prepared) && copy->Arguments[0] != nullptr) {
                const std::string text = ConstantText(*prepared);
                // LIKE 'AB%' qualifies and becomes = on the first 2 characters, NOT LIKE becomes
                // <>. 'A_C%', 'A%B%' and '%' do not qualify and remain LIKE.
                if (text.find('_') == std::string::npos && HasTrailingWildcard(text, '%')) {
                    // A literal prefix and a final run of '%': a prefix compare.
                    copy->TokenClass = tcCompareOperator;
                    copy->Code = node.Code == ocLike ? ocEqual : ocNotEqual;
                    copy->Text = node.Code == ocLike ? "=" : "<>";
                    // The operands move from the argument list to Left and Right, and the list is
                    // then cleared so that each node is owned through one place only.
                    copy->Left = copy->Arguments[0];
                    copy->Right = prepared;
                    copy->Arguments.clear();
                    StripTrailingWildcards(*copy, *prepared, '%');
                }
            }
            return copy.release();
        }
        case ocIn:
        case ocNotIn:
        case ocBetween:
        case ocNotBetween: {
            // The flag is set only if every item matches the tested operand's case function; one
            // plain item clears it for the whole list. Starting from the size test keeps it off
            // when there are no items.
            bool upper = node.Arguments.size() > 1;
            for (size_t i = 1; i < node.Arguments.size(); ++i) upper = upper && AreUpperCased(tested, node.Arguments[i]);
            copy->CaseInsensitive = upper ? 1 : 0;
            AddArgument(*copy, Prepare(tested, copy.get()));
            const bool between = node.Code == ocBetween || node.Code == ocNotBetween;
            for (size_t i = 1; i < node.Arguments.size(); ++i) {
                const TExpToken* item = node.Arguments[i];
                if (item == nullptr || tested == nullptr || ExpressionHasColumn(item)) {
                    AddArgument(*copy, Prepare(item, copy.get()));
                    continue;
                }
                // BETWEEN is >= its low bound and <= its high one; IN is = to an item.
                const uint8_t code = !between ? uint8_t(ocEqual) : i == 1 ? uint8_t(ocGreaterEqual) : uint8_t(ocLessEqual);
                // In x BETWEEN 1 AND 5 the 1 is folded for >= and the 5 for <=. The direction
                // matters when a value must be fitted to the tested operand's type.
                AddArgument(*copy, FoldOperand(code, *tested, *item, copy.get()));
            }
            return copy.release();
        }
        // The remaining operators get no folding of their own, but Prepare still folds inside
        // nested comparisons and functions.
        default:
            for (const TExpToken* argument : node.Arguments) AddArgument(*copy, Prepare(argument, copy.get()));
            return copy.release();
        }
    }

    TExpressionCursor* Cursor;
    ColumnReader Reader;
    // Keeps trailing '*' characters in the constants of = and <> instead of turning them into a
    // prefix length.
    bool NoPartialCompare;
    // Turns each = or <> against a string constant into a compare operator, with or without a
    // wildcard.
    bool CaseInsensitive;
    uint16_t SortId;
    uint16_t LanguageId;
};

}  // namespace

// Returns a new tree that the caller must free; its root has no parent, and a null tree gives
// null. Errors raised while constants are evaluated pass through to the caller.
TExpToken* PrepareFilterTree(const TExpToken* tree, TExpressionCursor* cursor, ColumnReader reader,
                             bool noPartialCompare, bool caseInsensitive, uint16_t sortId, uint16_t languageId) {
    TPreparation preparation(cursor, reader, noPartialCompare, caseInsensitive, sortId, languageId);
    return preparation.Prepare(tree, nullptr);
}

bool HasTrailingWildcard(std::string_view text, char wildcard) {
    // True only for a non-empty literal prefix followed by nothing but wildcards. 'AB**' passes:
    // the first wildcard is at 2 and no other character follows. 'A*B*' fails on the B at 2, '*'
    // fails for lack of a prefix, and 'AB' has no wildcard.
    if (text.empty() || text.front() == wildcard) return false;
    const size_t first = text.find(wildcard);
    return first != std::string_view::npos && text.find_first_not_of(wildcard, first) == std::string_view::npos;
}

}  // namespace varnok3
