// The grammar of TExpressionParser: operators by precedence, predicates,
// sub-selects and primaries. Function calls and SQL type names are in
// expr_functions.cpp.
#include <algorithm>
#include <cstring>

#include "gen4/support/expr_parser.h"
#include "gen4/support/text_utils.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

// Builds a tree of TExpToken nodes from the lexer's tokens by recursive descent, from OR at the
// loosest level through AND, NOT, comparison, additive, multiplicative and sign down to a primary.
// The parse methods leave the first token they did not consume as the current one, and the next
// method carries on from it. A node takes its text and position from the remembered token, so
// RememberToken comes before the node is made, and NextToken usually after. The flags travel down
// with the calls and decide whether stars, predicates, sub-selects, parameters and qualified names
// are allowed. Errors leave as exceptions, so unfinished nodes are held in TExpressionPtr until
// they are returned as raw pointers that the caller owns.
constexpr size_t MaxNameLength = 255;

// Applied to operands that follow an operator and to the inside of parentheses. A leading operand
// keeps pfStar, because only the token after it shows whether the star stands alone; RejectStar
// catches it when an operator does follow.
ParseFlags NoStar(ParseFlags flags) { return flags & ~pfStar; }

// Matches both * and t.*, since ParseColumn keeps the table apart in TableName and leaves "*" in
// Name.
bool IsStarColumn(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcColumnName && node->Name == "*";
}

// Blanks and control characters off both ends, cut to a name's 255 characters.
std::string TrimName(std::string name) {
    size_t first = 0;
    size_t last = name.size();
    while (first < last && static_cast<unsigned char>(name[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(name[last - 1]) <= 32) --last;
    // A name as written (every identifier) is kept as it came.
    if (first > 0 || last < name.size()) name = name.substr(first, last - first);
    // The cut counts bytes and comes after the trimming, so leading blanks do not use up the
    // limit.
    if (name.size() > MaxNameLength) name.resize(MaxNameLength);
    return name;
}

// Decimal digits to a value; false when there are none or the value exceeds `limit`.
bool ParseDigits(const std::string& digits, uint64_t limit, uint64_t& value) {
    if (digits.empty()) return false;
    // On failure this may hold the value of the digits read so far, so callers use it only after a
    // true result.
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = uint64_t(c - '0');
        // Tests value * 10 + digit against the limit without computing it, so nothing can wrap.
        // With limit 255 and value 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives
        // 249 / 10 = 24 and fails. The limit must be at least 9, or limit - digit could wrap.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

// The counter is left as it was found, also when an error passes.
TExpressionParser::TNestingLevel::TNestingLevel(TExpressionParser& parser) : parser_(parser) {
    // The check stands before the increment because a constructor that throws gets no destructor
    // call to undo it.
    if (parser_.nesting_ >= MaxExpressionNesting) parser_.ErrorInvalidExpression();
    ++parser_.nesting_;
}

// Also makes the unary and predicate nodes. Its text runs from the remembered token to the end of
// the current one, so an operator of several tokens is covered whole if the node is made while its
// last token is current.
TExpToken* TExpressionParser::NewBinaryNode(uint8_t tokenClass, uint8_t code, uint8_t dataType) {
    TExpToken* node = NewToken();
    node->TokenClass = tokenClass;
    node->Code = code;
    node->DataType = dataType;
    return node;
}

// Must run before RememberToken moves on to the operator: the error is reported at the previous
// token, which is still the start of the star operand.
void TExpressionParser::RejectStar(const TExpToken* node) {
    if (IsStarColumn(node)) ErrorInvalidExpression(true);
}

// ---- Operators ----
//
// Each binary level is its lower level followed by its tail, which continues a
// left operand already read. An operand that starts with a primary and is not
// followed by any operator (most select columns and arguments) is read by
// ParseExpression without descending through every level; when an operator
// does follow, the primary goes through the tails of all levels in turn, as
// it would have after the descent.

// True unless the current token surely continues no binary level: a plain
// identifier is compared by its folded text; any other identifier is left to
// the levels, which compare it as names compare.
bool TExpressionParser::MayContinueOperand() const {
    // A wrong true only costs a pass through the tails, but a wrong false would leave an operator
    // unread. An operator added to a tail therefore has to be added here too.
    switch (tokenType_) {
        case '*':
        case '/':
        case '+':
        case '|':
        case '-':
        case '=':
        case '<':
        case '>':
            return true;
        case ttIdentifier:
            break;
        default:
            return false;
    }
    // Zero means the identifier has a character that does not fold plainly or is too long for the
    // buffer, so its spelling cannot be decided here.
    if (foldedLength_ == 0) return true;
    const std::string_view word = FoldedToken();
    switch (word.size()) {
        case 2: return word == "OR" || word == "IS" || word == "IN";
        case 3: return word == "AND" || word == "NOT" || word == "MOD";
        case 4: return word == "LIKE";
        case 7: return word == "BETWEEN";
        default: return false;
    }
}

TExpToken* TExpressionParser::ParseExpression(ParseFlags flags) {
    // NOT and the signs are handled above ParsePrimary, so an expression that starts with one
    // needs the full descent.
    if (IsKeyword("NOT") || IsTokenType('+') || IsTokenType('-')) return ParseOrTail(ParseAnd(flags), flags);
    TExpressionPtr operand(ParsePrimary(flags));
    if (!MayContinueOperand()) return operand.release();
    // The tails run from the tightest level to the loosest. For a + b * c the multiplicative tail
    // sees + and hands a back; the additive tail then takes + and reads b * c as its right
    // operand, giving a + (b * c).
    TExpToken* left = ParseMultiplicativeTail(operand.release(), flags);
    left = ParseAdditiveTail(left, flags);
    left = ParseComparisonTail(left, flags);
    left = ParseAndTail(left, flags);
    return ParseOrTail(left, flags);
}

// Takes ownership of the left operand at once, so an error in a later operand does not leak it.
// The loop groups to the left: a OR b OR c becomes (a OR b) OR c.
TExpToken* TExpressionParser::ParseOrTail(TExpToken* first, ParseFlags flags) {
    TExpressionPtr left(first);
    while (IsKeyword("OR")) {
        RejectStar(left.get());
        RememberToken();
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, ocOr, dtBoolean));
        NextToken();
        node->Left = left.release();
        node->Right = ParseAnd(NoStar(flags));
        left = std::move(node);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseAnd(ParseFlags flags) { return ParseAndTail(ParseNot(flags), flags); }

TExpToken* TExpressionParser::ParseAndTail(TExpToken* first, ParseFlags flags) {
    TExpressionPtr left(first);
    while (IsKeyword("AND")) {
        RejectStar(left.get());
        RememberToken();
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, ocAnd, dtBoolean));
        NextToken();
        node->Left = left.release();
        node->Right = ParseNot(NoStar(flags));
        left = std::move(node);
    }
    return left.release();
}

// NOT binds looser than a comparison and tighter than AND, so NOT a = 1 AND b is (NOT (a = 1)) AND
// b.
TExpToken* TExpressionParser::ParseNot(ParseFlags flags) {
    if (!IsKeyword("NOT")) return ParseComparison(flags);
    RememberToken();
    TExpressionPtr node(NewBinaryNode(tcUnaryOperator, ocNot, dtBoolean));
    NextToken();
    // One NOT only: a second NOT here is read as a column name.
    node->Left = ParseComparison(flags);
    return node.release();
}

TExpToken* TExpressionParser::ParseComparison(ParseFlags flags) {
    return ParseComparisonTail(ParseAdditive(flags), flags);
}

// Takes at most one comparison, without a loop: in a = b = c the second = stays current for the
// caller, and a chain needs parentheses.
TExpToken* TExpressionParser::ParseComparisonTail(TExpToken* first, ParseFlags flags) {
    TExpressionPtr left(first);
    if (IsTokenType('=')) {
        RejectStar(left.get());
        RememberToken();
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, ocEqual, dtBoolean));
        NextToken();
        node->Left = left.release();
        node->Right = ParseAdditive(NoStar(flags));
        return node.release();
    }
    if (IsTokenType('<') || IsTokenType('>')) {
        RejectStar(left.get());
        bool less = IsTokenType('<');
        RememberToken();
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, less ? ocLess : ocGreater, dtBoolean));
        NextToken();
        // The two characters of <>, ><, <= and >= are two tokens; blanks may part them.
        if (IsTokenType(less ? '>' : '<')) {
            node->Code = ocNotEqual;
            // Retakes the text while the second character is current, so that it covers both.
            // After NextToken it would run into the right operand.
            node->Text = GetPreviousTokenSource();
            NextToken();
        } else if (IsTokenType('=')) {
            node->Code = less ? ocLessEqual : ocGreaterEqual;
            node->Text = GetPreviousTokenSource();
            NextToken();
        }
        node->Left = left.release();
        node->Right = ParseAdditive(NoStar(flags));
        return node.release();
    }
    // IS NULL becomes = with a NULL constant and IS NOT NULL becomes <>. This works because
    // comparisons never give NULL: NULL = NULL is TRUE and 1 = NULL is FALSE.
    if (IsKeyword("IS")) {
        RejectStar(left.get());
        RememberToken();
        NextToken();
        uint8_t code = ocEqual;
        if (IsKeyword("NOT")) {
            code = ocNotEqual;
            NextToken();
            if (!IsKeyword("NULL")) ErrorExpected("NULL");
        } else if (!IsKeyword("NULL")) {
            ErrorExpected("NULL or NOT");
        }
        if ((flags & pfPredicates) == 0) ErrorInvalidExpression(true);
        // Made while NULL is current and IS is the remembered token, so the node's text is the
        // whole IS NULL or IS NOT NULL.
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, code, dtBoolean));
        // Moves the remembered position to NULL, which gives the constant its own line and column.
        RememberToken();
        TExpToken* null = NewToken();
        null->TokenClass = tcConstantValue;
        null->IsNull = 1;
        null->Text.clear();
        node->Left = left.release();
        node->Right = null;
        NextToken();
        return node.release();
    }
    if (IsKeyword("NOT")) {
        RejectStar(left.get());
        // NOT stays the remembered token while the keyword after it is read, so the predicate's
        // node starts at NOT and its text covers both words.
        RememberToken();
        NextToken();
        if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) ErrorExpected("expression");
        if ((flags & pfPredicates) == 0) ErrorInvalidExpression(true);
        return ParsePredicate(left.release(), true, flags);
    }
    if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN")) {
        RejectStar(left.get());
        if ((flags & pfPredicates) == 0) ErrorInvalidExpression();
        RememberToken();
        return ParsePredicate(left.release(), false, flags);
    }
    return left.release();
}

// The keyword of the predicate is current; the previous token is NOT or the keyword.
TExpToken* TExpressionParser::ParsePredicate(TExpToken* left, bool negated, ParseFlags flags) {
    TExpressionPtr tested(left);
    TExpressionPtr node(NewBinaryNode(tcExtendedOperator, 0, dtBoolean));
    // Argument 0 is the tested operand; the pattern, bounds or list elements follow from 1.
    node->SetArgument(0, tested.release());
    if (IsKeyword("LIKE")) {
        node->Code = negated ? ocNotLike : ocLike;
        NextToken();
        node->SetArgument(1, ParseAdditive(NoStar(flags)));
        if (IsKeyword("ESCAPE")) {
            NextToken();
            // The escape is a primary, so an operator after it applies to the whole predicate or
            // is left to the caller. Without ESCAPE, argument 2 is not set.
            node->SetArgument(2, ParsePrimary(NoStar(flags)));
        }
    } else if (IsKeyword("BETWEEN")) {
        node->Code = negated ? ocNotBetween : ocBetween;
        NextToken();
        // The bounds are read at the additive level, which stops at AND. In a BETWEEN 1 AND 5 AND
        // b the first AND parts the bounds and the second is left for ParseAndTail.
        node->SetArgument(1, ParseAdditive(NoStar(flags)));
        if (!IsKeyword("AND")) ErrorExpected("AND");
        NextToken();
        node->SetArgument(2, ParseAdditive(NoStar(flags)));
    } else {
        NextToken();
        ParseInList(node.get(), negated, flags);
    }
    return node.release();
}

void TExpressionParser::ParseInList(TExpToken* node, bool negated, ParseFlags flags) {
    SkipTokenType('(');
    if (IsKeyword("SELECT")) {
        // Besides the flag, a sub-select needs a statement to parse it; a parser without one can
        // only take value lists.
        if ((flags & pfSubQueries) == 0 || statement_ == nullptr) ErrorInvalidExpression();
        node->Code = negated ? ocNotInSubquery : ocInSubquery;
        node->SetArgument(1, ParseSubSelect());
    } else {
        node->Code = negated ? ocNotIn : ocIn;
        int32_t i = 1;
        // The first element is read unconditionally, so an empty list is an error at the closing
        // parenthesis. For x IN (1, 2, 3) the values become arguments 1 to 3.
        node->SetArgument(i++, ParseAdditive(NoStar(flags)));
        while (SkipIfTokenType(',')) node->SetArgument(i++, ParseAdditive(NoStar(flags)));
    }
    SkipTokenType(')');
}

// SELECT is current. The statement parses the sub-select into a query of its own
// while that query is the parser's current one.
TExpToken* TExpressionParser::ParseSubSelect() {
    RememberToken();
    TExpressionPtr node(NewToken());
    node->TokenClass = tcColumnName;
    void* outer = Query;
    void* subQuery = statement_->CreateSubQuery(outer);
    node->Query = subQuery;
    // NewToken stamps Query on each node it makes, so nodes made while the sub-select is parsed
    // belong to the sub-query.
    Query = subQuery;
    try {
        // The statement reads on from this parser's own tokens and has to stop at the closing
        // parenthesis, which ParseInList expects next.
        node->Text = statement_->ParseSubQuery(*this, subQuery, outer);
    } catch (...) {
        // SetText does not reset Query, so without this a parser used again after an error would
        // stamp its nodes with the sub-query.
        Query = outer;
        throw;
    }
    Query = outer;
    return node.release();
}

TExpToken* TExpressionParser::ParseAdditive(ParseFlags flags) {
    return ParseAdditiveTail(ParseMultiplicative(flags), flags);
}

TExpToken* TExpressionParser::ParseAdditiveTail(TExpToken* first, ParseFlags flags) {
    TExpressionPtr left(first);
    for (;;) {
        uint8_t code;
        // Both + and || become ocAdd, so the kernels see no difference between them; only the
        // node's text keeps the spelling.
        if (IsTokenType('+') || IsTokenType('|'))
            code = ocAdd;
        else if (IsTokenType('-'))
            code = ocSubtract;
        else
            break;
        RejectStar(left.get());
        // Remembered at the first bar, so the text of a || node covers both.
        RememberToken();
        if (IsTokenType('|')) {
            // Concatenation is two bars, blanks allowed between them.
            NextToken();
            if (!IsTokenType('|')) ErrorExpectedChar('|');
        }
        // The left operand's type is read here, before left is released below.
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, code, left->DataType));
        NextToken();
        node->Left = left.release();
        node->Right = ParseMultiplicative(NoStar(flags));
        left = std::move(node);
    }
    return left.release();
}

TExpToken* TExpressionParser::ParseMultiplicative(ParseFlags flags) {
    return ParseMultiplicativeTail(ParseUnary(flags), flags);
}

TExpToken* TExpressionParser::ParseMultiplicativeTail(TExpToken* first, ParseFlags flags) {
    TExpressionPtr left(first);
    for (;;) {
        uint8_t code;
        // A * reaching this point follows an operand and is multiplication; where an operand is
        // due, ParsePrimary reads it as the star column.
        if (IsTokenType('*'))
            code = ocMultiply;
        else if (IsTokenType('/'))
            code = ocDivide;
        else if (IsKeyword("MOD"))
            code = ocMod;
        else
            break;
        RejectStar(left.get());
        RememberToken();
        TExpressionPtr node(NewBinaryNode(tcBinaryOperator, code, left->DataType));
        NextToken();
        node->Left = left.release();
        // The right operand may carry its own sign, so a * -b needs no parentheses.
        node->Right = ParseUnary(NoStar(flags));
        left = std::move(node);
    }
    return left.release();
}

// A sign binds tighter than multiplication: -a * b is (-a) * b.
TExpToken* TExpressionParser::ParseUnary(ParseFlags flags) {
    if (!IsTokenType('+') && !IsTokenType('-')) return ParsePrimary(flags);
    RememberToken();
    TExpressionPtr node(NewBinaryNode(tcUnaryOperator, IsTokenType('-') ? ocNegate : ocUnaryPlus, 0));
    std::string sign = GetTokenSource();
    NextToken();
    // The sign applies to a primary only, so a second sign is no operand.
    size_t operandStart = tokenStart_;
    node->Left = ParsePrimary(NoStar(flags));
    node->DataType = node->Left->DataType;
    // The node reads as the sign followed by the operand's source.
    size_t operandEnd = std::max(posBeforeBlanks_, operandStart);
    // posBeforeBlanks_ is where the operand's last token ended, before any blanks. In "- a + 1"
    // the operand starts at 2 and ends at 3, so the text is "-a", without the blank after the
    // sign.
    node->Text = sign + text_.substr(operandStart, operandEnd - operandStart);
    return node.release();
}

// ---- Primaries ----

TExpToken* TExpressionParser::ParsePrimary(ParseFlags flags) {
    // Nested parentheses come back through here, so the level held until return bounds the
    // recursion. A flat chain such as a + b + c does not add up, as each operand gives its level
    // back.
    TNestingLevel level(*this);
    switch (tokenType_) {
        case ttIdentifier:
            return ParseIdentifier(flags);
        case ttBracketedName:
        case ttQuotedName:
            return ParseColumn(flags, GetTokenText());
        case ttString: {
            RememberToken();
            TExpressionPtr node(NewToken());
            node->TokenClass = tcConstantValue;
            node->DataType = dtString;
            std::string value = GetTokenText();
            // The size counts the closing zero byte: 'it''s' is undoubled to four characters and
            // takes five bytes.
            node->SetDataSize(int32_t(value.size()) + 1);
            std::memcpy(node->Value, value.c_str(), value.size() + 1);
            // An empty string is NULL.
            if (value.empty()) node->IsNull = 1;
            NextToken();
            return node.release();
        }
        case ttCharConstant: {
            uint64_t code = 0;
            // Drops the # and accepts 0 to 255, so a lone # and #256 are both errors. #65 becomes
            // the one-character text A.
            if (!ParseDigits(GetTokenSource().substr(1), 255, code)) ErrorExpected("character constant");
            RememberToken();
            TExpressionPtr node(NewToken());
            node->TokenClass = tcConstantValue;
            node->DataType = dtString;
            node->SetDataSize(2);
            node->Chars()[0] = static_cast<char>(code);
            node->Chars()[1] = '\0';
            NextToken();
            return node.release();
        }
        case ttInteger:
        case ttFloat:
            return ParseNumber();
        case '(': {
            NextToken();
            // Parentheses get no node of their own; the grouping survives only in the shape of the
            // tree.
            TExpressionPtr inner(ParseExpression(NoStar(flags)));
            SkipTokenType(')');
            return inner.release();
        }
        case '*': {
            if ((flags & pfStar) == 0) ErrorInvalidExpression();
            RememberToken();
            TExpressionPtr node(NewToken());
            node->TokenClass = tcColumnName;
            node->Name = "*";
            NextToken();
            return node.release();
        }
        case '?': {
            if ((flags & pfParameters) == 0) ErrorInvalidExpression();
            RememberToken();
            TExpressionPtr node(NewToken());
            node->TokenClass = tcConstantValue;
            node->IsNull = 1;
            NextToken();
            // Registered only after NextToken has succeeded, so a lexer error there cannot leave
            // the statement with a node that is being freed.
            if (statement_ != nullptr) statement_->AddParameter(node.get());
            return node.release();
        }
        default:
            ErrorExpected("expression");
    }
}

TExpToken* TExpressionParser::ParseColumn(ParseFlags flags, std::string name) {
    RememberToken();
    TExpressionPtr node(NewToken());
    node->TokenClass = tcColumnName;
    // Taken as a column name until a dot follows; then it turns out to be the table's name and
    // moves to TableName below.
    node->Name = TrimName(std::move(name));
    NextToken();
    if (!IsTokenType('.')) return node.release();
    if ((flags & pfQualifiedNames) == 0) ErrorInvalidExpression();
    NextToken();
    std::string column;
    if (IsTokenType('*')) {
        if ((flags & pfStar) == 0) ErrorInvalidExpression();
        column = "*";
    } else if (IsNameToken()) {
        column = TrimName(GetTokenText());
    } else {
        ErrorExpected("identifier");
    }
    // The table name is still the remembered token, so the text covers the whole t.c, and the
    // node's position stays at the table name.
    node->Text = GetPreviousTokenSource();
    // Has to run before Name is overwritten with the column on the next line.
    node->TableName = StripFileExtension(node->Name, GetExpressionEngineLink().TableDataExtension());
    node->Name = column;
    NextToken();
    return node.release();
}

TExpToken* TExpressionParser::ParseNumber() {
    std::string source = GetTokenSource();
    RememberToken();
    TExpressionPtr node(NewToken());
    node->TokenClass = tcConstantValue;
    uint64_t whole = 0;
    // Picks the narrowest type that holds the digits: 2147483647 is an integer, 2147483648 a
    // largeint. The sign is a separate node, so -2147483648 is a negated largeint.
    if (tokenType_ == ttInteger && ParseDigits(source, uint64_t(INT32_MAX), whole)) {
        int32_t value = int32_t(whole);
        node->DataType = dtInteger;
        node->SetDataSize(4);
        std::memcpy(node->Value, &value, sizeof value);
    } else if (tokenType_ == ttInteger && ParseDigits(source, uint64_t(INT64_MAX), whole)) {
        int64_t value = int64_t(whole);
        node->DataType = dtLargeInt;
        node->SetDataSize(8);
        std::memcpy(node->Value, &value, sizeof value);
    } else if (IsValidCanonicalFloat(source)) {
        // Whole numbers beyond the int64 range also arrive here. The lexer gathers digits, dots
        // and exponents loosely, taking 1.2.3 as one token, so the form of a float is checked only
        // at this point.
        double value = ParseCanonicalFloat(source);
        node->DataType = dtFloat;
        node->SetDataSize(8);
        std::memcpy(node->Value, &value, sizeof value);
    } else {
        ErrorExpected("numeric expression");
    }
    NextToken();
    return node.release();
}

}  // namespace varnok4
