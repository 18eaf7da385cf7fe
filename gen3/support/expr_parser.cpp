// The grammar of generation 3's expression parser.
#include "gen3/support/expr_parser.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"
#include "gen4/support/text_utils.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"

namespace varnok3 {

namespace {

// Gives the whole subtree to `FreeExpression`, so an owner that goes out of scope frees the node
// together with its operands and arguments.
struct TTreeDeleter {
    void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
// A subtree under construction: freed when an error leaves the parser.
using TTreePtr = std::unique_ptr<TExpToken, TTreeDeleter>;

// Takes a fresh node and fills in what the grammar knows about it. The type defaults to 0, which
// marks a node whose type the parser leaves open, such as a column name, a parameter or an
// aggregate.
TTreePtr MakeNode(uint8_t tokenClass, uint8_t code, std::string text, uint8_t type = dtNull) {
    TTreePtr node(AcquireExpToken());
    node->TokenClass = tokenClass;
    node->Code = code;
    node->Text = std::move(text);
    node->DataType = type;
    return node;
}

// Appends a subtree to the node's arguments; the node owns it even when the
// list cannot grow.
void AddArgument(TExpToken& node, TExpToken* argument) {
    // Ownership is taken before the append, so if `push_back` throws, `owned` frees the argument.
    // It is released once the list holds the pointer.
    TTreePtr owned(argument);
    node.Arguments.push_back(argument);
    owned.release();
}

// The size has to be set before the copy, because `memcpy` relies on the node's buffer holding
// `size` bytes. For texts the caller counts the terminator in `size`.
void SetValue(TExpToken& node, const void* bytes, int32_t size) {
    node.SetDataSize(size);
    std::memcpy(node.Value(), bytes, size_t(size));
}

// The constant keeps type 0 and gets no value bytes, so it is recognised by its type and its NULL
// flag. It stands for the keyword NULL, the right side of IS NULL and the empty quoted text.
TTreePtr NullConstant(std::string text) {
    TTreePtr node = MakeNode(tcConstantValue, ocNone, std::move(text));
    node->IsNull = 1;
    return node;
}

// Folds ASCII letters only and works on its own copy. The keyword tables are in upper case and are
// compared exactly, so a word must pass through here before a lookup.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Cuts a name to the bounded length for the name fields of a node; `Text` keeps the full spelling.
std::string Bounded(const std::string& text) { return text.substr(0, MaxBoundedTextLength); }

}  // namespace

// Counts one open parenthesis or call; passing the bound raises at the current token.
struct TParserNesting {
    // Ties the nesting count to a scope, so the count also falls again when an error unwinds the
    // parser. If the constructor raises, the destructor does not run, which is right because
    // nothing was counted.
    TExpressionParser& Parser;
    explicit TParserNesting(TExpressionParser& parser) : Parser(parser) { Parser.EnterNesting(); }
    ~TParserNesting() { Parser.LeaveNesting(); }
    TParserNesting(const TParserNesting&) = delete;
    TParserNesting& operator=(const TParserNesting&) = delete;
};

void TExpressionParser::EnterNesting() {
    // The test comes before the increment, so a refused level leaves the count unchanged. The
    // bound limits the recursion of the parser itself, while `CheckDepth` is applied to the height
    // of the tree, which also grows without parentheses.
    if (Nesting >= MaxParserNesting) RaiseUnexpected();
    ++Nesting;
}

void TExpressionParser::LeaveNesting() {
    if (Nesting > 0) --Nesting;
}

// ---- Binary levels ---------------------------------------------------------------------

namespace {

// Joins two operands under a new binary node of the given type (0: the left's).
TTreePtr Join(uint8_t code, std::string text, TTreePtr left, TTreePtr right, uint8_t type) {
    // The left operand's type is read here, before `release` empties the pointer. Both operands
    // stay owned by the parameters until the new node exists, so a failure in `MakeNode` frees
    // them.
    TTreePtr node = MakeNode(tcBinaryOperator, code, std::move(text), type != dtNull ? type : left->DataType);
    node->Left = left.release();
    node->Right = right.release();
    return node;
}

}  // namespace

// One left-associative level: operands from `next`, joined while `match`
// names an operator (it may read tokens of a several-token operator but the last).
template <class Next, class Match>
TExpToken* TExpressionParser::ParseLevel(Next next, Match match) {
    TTreePtr left(next());
    // `LastDepth` is how the parse methods report the height of the subtree they just returned. It
    // must be saved here, since parsing the right operand overwrites it.
    int32_t depth = LastDepth;
    TLevelOperator op;
    while (match(op)) {
        // The new node is at least one level higher than the left side, so a chain that is already
        // too high is refused before its next operand is parsed. The second check below includes
        // the right operand.
        CheckDepth(depth + 1);
        // `match` leaves the last token of the operator current, and this step moves past it. A
        // matcher that consumed that token itself would make the parser skip the start of the
        // right operand.
        NextToken();
        TTreePtr right(next());
        // A chain grows by one level per operator even without parentheses: for a + b + c the
        // depth goes 1, then max(1, 1) + 1 = 2, then max(2, 1) + 1 = 3.
        depth = std::max(depth, LastDepth) + 1;
        CheckDepth(depth);
        // The joined node becomes the left operand of the next round, which makes the level
        // left-associative: a - b - c is (a - b) - c.
        left = Join(op.Code, std::move(op.Text), std::move(left), std::move(right), op.Type);
        op = {};
    }
    LastDepth = depth;
    return left.release();
}

// OR is the loosest level. Control descends through AND, NOT, comparison, additive, multiplicative
// and unary down to the primaries, so a OR b AND c becomes a OR (b AND c). `flags` is handed down
// by value, so a change for one operand does not reach its neighbours.
TExpToken* TExpressionParser::ParseExpression(uint8_t flags) {
    return ParseLevel([&] { return ParseAnd(flags); },
                      [&](TLevelOperator& op) {
                          if (!IsKeyword("OR")) return false;
                          op = {ocOr, GetTokenText(), dtBoolean};
                          return true;
                      });
}

TExpToken* TExpressionParser::ParseAnd(uint8_t flags) {
    return ParseLevel([&] { return ParseNot(flags); },
                      [&](TLevelOperator& op) {
                          if (!IsKeyword("AND")) return false;
                          op = {ocAnd, GetTokenText(), dtBoolean};
                          return true;
                      });
}

// NOT sits above the comparisons, so NOT a = b negates the whole comparison. Its operand is parsed
// by `ParseComparison`, not by this method, so a second NOT is not read as an operator unless it
// stands in parentheses.
TExpToken* TExpressionParser::ParseNot(uint8_t flags) {
    if (!IsKeyword("NOT")) return ParseComparison(flags);
    std::string text = GetTokenText();
    NextToken();
    TTreePtr operand(ParseComparison(flags));
    CheckDepth(LastDepth + 1);
    TTreePtr node = MakeNode(tcUnaryOperator, ocNot, std::move(text), dtBoolean);
    node->Left = operand.release();
    // `LastDepth` still holds the operand's depth here; the NOT node adds one level.
    ++LastDepth;
    return node.release();
}

// Takes at most one comparison. In a = b = c the second = is left as the current token for the
// caller, unlike the levels built on `ParseLevel`, which loop.
TExpToken* TExpressionParser::ParseComparison(uint8_t flags) {
    TTreePtr left(ParseAdditive(flags));
    // Saved before the right operand is parsed, because that replaces `LastDepth`.
    const int32_t depth = LastDepth;
    uint8_t code = ocNone;
    std::string text;
    if (Type == '=') {
        code = ocEqual;
        text = "=";
        NextToken();
    } else if (Type == '<' || Type == '>') {
        // The first symbol must be remembered before `NextToken`, as <>, <= and >= arrive as two
        // tokens and the second one decides the operator.
        const bool less = Type == '<';
        NextToken();
        if (less && Type == '>') {
            code = ocNotEqual;
            text = "< >";
        } else if (Type == '=') {
            code = less ? ocLessEqual : ocGreaterEqual;
            text = less ? "< =" : "> =";
        } else {
            code = less ? ocLess : ocGreater;
            text = less ? "<" : ">";
        }
        // After a two-symbol operator the second symbol is still current and has to be passed.
        // After a plain < or > the token read above is already the start of the right operand.
        if (text.size() > 1) NextToken();
    } else if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("IS") ||
               IsKeyword("NOT")) {
        if ((flags & pfExtendedPredicates) == 0) {
            // NOT ends the expression unless an extended predicate follows it.
            if (IsKeyword("NOT")) {
                // Deciding whether NOT belongs to this expression takes one token of lookahead.
                // The state is restored on both outcomes, so for x NOT NULL the caller gets x back
                // with NOT still as the current token.
                const TLexerState saved = SaveState();
                NextToken();
                const bool predicate = IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN");
                Restore(saved);
                if (!predicate) {
                    LastDepth = depth;
                    return left.release();
                }
            }
            RaiseError("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in " + ContextName);
        }
        // Ownership of the left operand passes to `ParseExtended`. Its depth goes along as a
        // value, because `LastDepth` does not survive the parsing of further operands.
        return ParseExtended(flags, left.release(), depth);
    } else {
        LastDepth = depth;
        return left.release();
    }
    CheckDepth(depth + 1);
    TTreePtr right(ParseAdditive(flags));
    LastDepth = std::max(depth, LastDepth) + 1;
    CheckDepth(LastDepth);
    return Join(code, std::move(text), std::move(left), std::move(right), dtBoolean).release();
}

TExpToken* TExpressionParser::ParseExtended(uint8_t flags, TExpToken* leftOperand, int32_t depth) {
    // Takes ownership at once, before any token test that can raise.
    TTreePtr left(leftOperand);
    if (IsKeyword("IS")) {
        std::string text = GetTokenText();
        NextToken();
        // IS NULL and IS NOT NULL become ordinary = and <> nodes against a NULL constant. This
        // works because the evaluation of those two operators reads the NULL flags, so the
        // evaluator needs no operator of its own for them.
        uint8_t code = ocEqual;
        if (IsKeyword("NOT")) {
            text += " " + GetTokenText();
            code = ocNotEqual;
            NextToken();
        }
        if (!IsKeyword("NULL")) RaiseUnexpected();
        text += " " + GetTokenText();
        CheckDepth(std::max(depth, 1) + 1);
        NextToken();
        TTreePtr null = NullConstant("NULL");
        // The constant counts as one level, hence the maximum with 1. For a + b IS NULL the left
        // side has depth 2 and the result 3.
        LastDepth = std::max(depth, 1) + 1;
        return Join(code, std::move(text), std::move(left), std::move(null), dtBoolean).release();
    }
    std::string text;
    bool negated = false;
    if (IsKeyword("NOT")) {
        text = GetTokenText() + " ";
        negated = true;
        NextToken();
        if (!IsKeyword("LIKE") && !IsKeyword("BETWEEN") && !IsKeyword("IN"))
            RaiseError("Unknown or unexpected symbol '" + GetTokenText() + "' in " + ContextName);
    }
    text += GetTokenText();
    // Used in the error messages alone; the node's own text was built from the tokens as they were
    // written.
    const std::string not_ = negated ? "NOT " : "";
    TTreePtr node = MakeNode(tcExtendedOperator, ocNone, std::move(text), dtBoolean);
    // Room for three arguments is reserved first, so the `push_back` of the released left operand
    // below cannot fail and lose it. Three is also what BETWEEN needs: value, lower bound and
    // upper bound. A longer IN list grows through `AddArgument`.
    node->Arguments.reserve(3);
    node->Arguments.push_back(left.release());
    CheckDepth(depth + 1);
    const auto operand = [&] {
        // Operands are parsed at the additive level, which stops at AND. In x BETWEEN 1 AND 5 AND
        // y the first AND therefore separates the bounds and the second is left for `ParseAnd`.
        // `depth` gathers the highest operand, starting from the left one.
        AddArgument(*node, ParseAdditive(flags));
        depth = std::max(depth, LastDepth);
        CheckDepth(depth + 1);
    };
    if (IsKeyword("LIKE")) {
        node->Code = negated ? ocNotLike : ocLike;
        NextToken();
        operand();
    } else if (IsKeyword("BETWEEN")) {
        node->Code = negated ? ocNotBetween : ocBetween;
        NextToken();
        operand();
        if (!IsKeyword("AND")) RaiseExpected("Expected AND operator in " + not_ + "BETWEEN operator, instead found '");
        NextToken();
        operand();
    } else {  // IN
        NextToken();
        if (Type != '(') RaiseExpected("Expected left parentheses for " + not_ + "IN operator, instead found '");
        // Declared after the parenthesis has been seen and held to the end of this branch, so a
        // list and a sub-select both count as one open level.
        TParserNesting nesting(*this);
        NextToken();
        if (IsKeyword("SELECT")) {
            if ((flags & pfSubSelects) == 0 || Owner == nullptr)
                RaiseError("Sub-select queries are not allowed in " + ContextName);
            node->Code = negated ? ocNotInSubquery : ocInSubquery;
            TTreePtr query = MakeNode(tcSubQuery, ocNone, GetTokenText());
            // The plain pointer remains usable after the node has joined the argument list.
            // Joining first means the tree already owns the node when `ParseSubSelect` raises.
            TExpToken* subQuery = query.get();
            AddArgument(*node, query.release());
            subQuery->Query = Owner->ParseSubSelect(*this);
            // The sub-select counts as one level whatever its own expressions contain. The
            // `LastDepth` it leaves behind is ignored and set again at the end of this method.
            depth = std::max(depth, 1);
            if (Type != ')') RaiseExpected("Expected right parentheses for " + not_ + "IN operator, instead found '");
        } else {
            // The list follows the tested value in the arguments: x IN (1, 2) gives x, 1, 2. An
            // empty list raises, because the first operand is required.
            node->Code = negated ? ocNotIn : ocIn;
            operand();
            while (Type == ',') {
                NextToken();
                operand();
            }
            if (Type != ')') RaiseExpected("Expected right parentheses after " + not_ + "IN operator, instead found '");
        }
        NextToken();
    }
    // One level above the highest operand: x IN (1, a + b) has operands of depth 1, 1 and 2, so
    // the node has depth 3.
    LastDepth = depth + 1;
    return node.release();
}

TExpToken* TExpressionParser::ParseAdditive(uint8_t flags) {
    // Each node takes the type of its left operand (type 0 below).
    return ParseLevel([&] { return ParseMultiplicative(flags); },
                      [&](TLevelOperator& op) {
                          if (Type == '+' || Type == '-') {
                              // + and || share the code `ocAdd`; whether it adds or joins depends
                              // on the operand types, and the node's text keeps the spelling. The
                              // type 0 given here makes `Join` take the left operand's type.
                              op = {Type == '+' ? ocAdd : ocSubtract, std::string(1, char(Type)), dtNull};
                              return true;
                          }
                          if (Type != '|') return false;
                          // || arrives as two tokens. The first is consumed here and the second
                          // stays current, since `ParseLevel` itself passes the last token of an
                          // operator. A single | has no meaning and raises.
                          NextToken();
                          if (Type != '|')
                              RaiseExpected("Second concatenation symbol '|' expected after first concatentation "
                                            "symbol, instead found '");
                          op = {ocAdd, "||", dtNull};
                          return true;
                      });
}

// Being below the additive level, these operators bind tighter: 2 + 3 * 4 becomes 2 + (3 * 4). A *
// seen here follows a complete operand, so it is a multiplication; at the start of an operand
// `ParsePrimary` reads it as the all-columns symbol.
TExpToken* TExpressionParser::ParseMultiplicative(uint8_t flags) {
    return ParseLevel([&] { return ParseUnary(flags); },
                      [&](TLevelOperator& op) {
                          if (Type != '*' && Type != '/') return false;
                          op = {Type == '*' ? ocMultiply : ocDivide, std::string(1, char(Type)), dtNull};
                          return true;
                      });
}

// The sign applies to a single primary, so -a * b is (-a) * b. A second sign directly after the
// first reaches `ParsePrimary` and raises, while -(-a) is accepted.
TExpToken* TExpressionParser::ParseUnary(uint8_t flags) {
    if (Type != '+' && Type != '-') return ParsePrimary(flags);
    const uint8_t code = Type == '+' ? ocUnaryPlus : ocNegate;
    std::string text(1, char(Type));
    NextToken();
    TTreePtr operand(ParsePrimary(flags));
    CheckDepth(LastDepth + 1);
    TTreePtr node = MakeNode(tcUnaryOperator, code, std::move(text), operand->DataType);
    node->Left = operand.release();
    ++LastDepth;
    return node.release();
}

// ---- Primaries -------------------------------------------------------------------------

namespace {

// The function keywords other than the aggregates, with their codes and the
// result type the parser sets.
struct TFunctionKeyword {
    // The keyword is in upper case, as `ParsePrimary` folds the word before looking it up. Type 0
    // means the result type depends on the arguments or on the data type named. For TRIM and
    // EXTRACT the code merely selects the branch in `ParseFunction`, which then stores the code of
    // the kind or part read.
    const char* Keyword;
    uint8_t Code;
    uint8_t Type;
};
constexpr TFunctionKeyword FunctionKeywords[] = {
    {"LOWER", ocLower, dtString},          {"UPPER", ocUpper, dtString},
    {"LENGTH", ocLength, dtInteger},       {"SUBSTRING", ocSubstring, dtString},
    {"REPLACE", ocReplace, dtString},      {"POS", ocPos, dtInteger},
    {"OCCURS", ocOccurs, dtInteger},       {"CAST", ocCast, dtNull},
    {"TRIM", ocTrimBoth, dtString},        {"EXTRACT", ocExtractYear, dtInteger},
    {"ABS", ocAbs, dtNull},                {"ROUND", ocRound, dtNull},
    {"IF", ocIf, dtNull},                  {"IFNULL", ocIfNull, dtNull},
    {"COALESCE", ocCoalesce, dtNull},      {"TEXTSEARCH", ocTextSearch, dtBoolean},
    {"TEXTOCCURS", ocTextOccurs, dtWord},  {"LASTAUTOINC", ocLastAutoInc, dtInteger},
    {"IDENT_CURRENT", ocIdentCurrent, dtInteger},
};

const TFunctionKeyword* FindFunction(const std::string& word) {
    for (const TFunctionKeyword& function : FunctionKeywords)
        if (word == function.Keyword) return &function;
    return nullptr;
}

}  // namespace

TExpToken* TExpressionParser::ParsePrimary(uint8_t flags) {
    // A leaf has depth 1. The branches that parse further expressions replace this value with
    // their own.
    LastDepth = 1;
    switch (Type) {
    // Parentheses create no node: the inner tree is returned as it is, with its depth, and they
    // cost nesting but no tree height.
    case '(': {
        TParserNesting nesting(*this);
        NextToken();
        TTreePtr inner(ParseExpression(flags));
        if (Type != ')') RaiseExpected("Right parentheses expected, instead found '");
        NextToken();
        return inner.release();
    }
    case ttIdentifier: {
        const std::string name = GetTokenText();
        const std::string word = Upper(name);
        // A plain word that names a function is taken as a call whether or not a parenthesis
        // follows, and a missing one raises later. A column with such a name can be written in
        // brackets, which skips these keyword tests.
        if (const uint8_t aggregate = AggregateFunctionCode(word)) return ParseAggregate(flags, aggregate);
        if (FindFunction(word) != nullptr) return ParseFunction(flags, word);
        if (word == "TRUE" || word == "FALSE") {
            TTreePtr node = MakeNode(tcConstantValue, ocNone, name, dtBoolean);
            // Stored as an int16 of 0 or 1, the same form that boolean results have in evaluation.
            const int16_t value = word == "TRUE" ? 1 : 0;
            SetValue(*node, &value, 2);
            NextToken();
            return node.release();
        }
        if (word == "NULL") {
            TTreePtr node = NullConstant(name);
            NextToken();
            return node.release();
        }
        if (word == "CURRENT_DATE" || word == "CURRENT_TIME" || word == "CURRENT_TIMESTAMP")
            return ParseCurrent(word);
        NextToken();
        // The name has been passed at this point, so a parenthesis here means a call to something
        // that is in neither function table.
        if (Type == '(') RaiseError("Unknown or unexpected function '" + name + "' found in " + ContextName);
        return ParseColumnReference(flags, name);
    }
    case ttBracketed: {
        const std::string name = GetTokenText();
        NextToken();
        return ParseColumnReference(flags, name);
    }
    case ttSingleQuoted:
    case ttDoubleQuoted: {
        const std::string text = GetTokenText();
        NextToken();
        // A quoted text followed by a point is a table name, with single quotes as well as double
        // ones. This test must precede the constant cases below.
        if (Type == '.') return ParseColumnReference(flags, text);
        // An empty quoted text is the NULL constant, of type 0, and not a string of length zero.
        if (text.empty()) return NullConstant(text).release();
        TTreePtr node = MakeNode(tcConstantValue, ocNone, text, dtString);
        // The size includes the terminator that `c_str` supplies: a text of 3 characters takes 4
        // bytes.
        SetValue(*node, text.c_str(), int32_t(text.size()) + 1);
        return node.release();
    }
    case ttCharacter: {
        const std::string digits = GetTokenText().substr(1);
        int32_t code = 0;
        // The value is held at 256 once it passes 255, so a long row of digits cannot overflow the
        // int32. For 300 the steps are 3, 30, 256, which is then refused; 255 passes.
        for (const char digit : digits) code = std::min(code * 10 + (digit - '0'), 256);
        if (digits.empty() || code > 255)
            RaiseError("Character constants (#) must be within the range of 0 to 255 in " + ContextName);
        TTreePtr node = MakeNode(tcConstantValue, ocNone, digits, dtString);
        // The character and a terminator, so #65 gives the bytes 65 and 0, a string of one
        // character.
        const uint8_t value[2] = {uint8_t(code), 0};
        SetValue(*node, value, 2);
        NextToken();
        return node.release();
    }
    case ttInteger:
    case ttFloat:
        return ParseNumber();
    case '*': {
        if ((flags & pfAllColumns) == 0) RaiseError("* (all columns) symbol is not allowed in " + ContextName);
        TTreePtr node = MakeNode(tcColumnName, ocNone, "*");
        node->ColumnName = "*";
        NextToken();
        return node.release();
    }
    case '?': {
        if ((flags & pfParameters) == 0) RaiseError("Parameters are not allowed in " + ContextName);
        TTreePtr node = MakeNode(tcConstantValue, ocNone, "?");
        node->ParameterFlag = 1;
        // `Owner` receives a plain pointer to the node, while the tree keeps the ownership. The
        // node has type 0 and no value at this stage.
        if (Owner != nullptr) Owner->RegisterParameter(node.get());
        NextToken();
        return node.release();
    }
    default:
        RaiseUnexpected();
    }
}

// The caller has already passed the name, so the current token is the one after it. Without a
// point nothing more is consumed and `TableName` is left as it was.
TExpToken* TExpressionParser::ParseColumnReference(uint8_t flags, const std::string& name) {
    TTreePtr node = MakeNode(tcColumnName, ocNone, name);
    if (Type != '.') {
        node->ColumnName = Bounded(name);
        return node.release();
    }
    NextToken();
    std::string column;
    if (IsNameToken()) {
        column = GetTokenText();
    } else if (Type == '*') {
        if ((flags & pfAllColumns) == 0) RaiseError("* (all columns) symbol is not allowed in " + ContextName);
        column = "*";
    } else {
        RaiseExpected("Symbol or string expression expected after table correlation name separator '.', instead found '");
    }
    // `Text` keeps the reference as written, t.a for instance, while the two name fields are
    // bounded. The qualifier also goes through `ExtractBaseFileName` with the .DAT extension, so
    // `TableName` can differ from what was written.
    node->Text = name + "." + column;
    node->ColumnName = Bounded(column);
    node->TableName = Bounded(varnok4::ExtractBaseFileName(name, ".DAT"));
    NextToken();
    return node.release();
}

TExpToken* TExpressionParser::ParseNumber() {
    const std::string text = GetTokenText();
    TTreePtr node = MakeNode(tcConstantValue, ocNone, text);
    // The narrowest type that fits wins: 5 becomes a 4-byte integer and 3000000000 an 8-byte one.
    // Whole numbers too large for both go on to the float test. Validating before `stol` and
    // `stoll` matters, since these throw when the value is out of range.
    if (Type == ttInteger && varnok4::IsValidIntegerText(text)) {
        node->DataType = dtInteger;
        const int32_t value = int32_t(std::stol(text));
        SetValue(*node, &value, 4);
    } else if (Type == ttInteger && varnok4::IsValidLargeIntText(text)) {
        node->DataType = dtLargeInt;
        const int64_t value = std::stoll(text);
        SetValue(*node, &value, 8);
    } else if (varnok4::IsValidCanonicalFloat(text)) {
        node->DataType = dtFloat;
        const double value = varnok4::ParseCanonicalFloat(text);
        SetValue(*node, &value, 8);
    } else {
        RaiseError("Constant '" + text + "' is not a valid number  in " + ContextName);
    }
    NextToken();
    return node.release();
}

TExpToken* TExpressionParser::ParseCurrent(const std::string& keyword) {
    TTreePtr node = MakeNode(tcConstantValue, ocNone, GetTokenText());
    NextToken();
    // The empty pair of parentheses is optional; both spellings give the same constant.
    if (Type == '(') {
        NextToken();
        if (Type != ')')
            RaiseExpected("Right parentheses expected after first " + keyword + " function parentheses, instead found '");
        NextToken();
    }
    // The value is taken now, when the text is parsed.
    const platform::TTimeStamp now = platform::DateTimeToTimeStamp(platform::Now());
    if (keyword == "CURRENT_DATE") {
        node->DataType = dtDate;
        SetValue(*node, &now.Date, 4);
    } else if (keyword == "CURRENT_TIME") {
        node->DataType = dtTime;
        SetValue(*node, &now.Time, 4);
    } else {
        node->DataType = dtTimestamp;
        // Milliseconds as a double: the day number times the 86,400,000 milliseconds of a day,
        // plus the time of day. Day 2 at 1,000 ms gives 172,801,000.
        const double value = double(now.Date) * 86400000.0 + double(now.Time);
        SetValue(*node, &value, 8);
    }
    return node.release();
}

// The type stays 0, as an aggregate's result type is not decided here. The single argument is
// required; the all-columns symbol is accepted as one when `flags` contains `pfAllColumns`.
TExpToken* TExpressionParser::ParseAggregate(uint8_t flags, uint8_t code) {
    if ((flags & pfAggregates) == 0) RaiseError("Aggregate functions are not allowed in " + ContextName);
    const std::string name = GetTokenText();
    TTreePtr node = MakeNode(tcFunctionName, code, name);
    node->ColumnName = Bounded(name);
    NextToken();
    if (Type != '(')
        RaiseExpected("Left parentheses expected after aggregate function '" + name + "', instead found '");
    TParserNesting nesting(*this);
    NextToken();
    AddArgument(*node, ParseAdditive(flags));
    CheckDepth(LastDepth + 1);
    ++LastDepth;
    if (Type != ')')
        RaiseExpected("Right parentheses expected after aggregate " + name + " function argument, instead found '");
    NextToken();
    return node.release();
}

// ---- Functions -------------------------------------------------------------------------

namespace {

// The message after the arguments: most functions name "argument" or "arguments".
std::string RightParenthesisMessage(const std::string& keyword) {
    // Expects the keyword in upper case. The text ends with an open quote, like the other messages
    // handed to `RaiseExpected`.
    if (keyword == "COALESCE") return "Expected right parentheses after COALESCE expression arguments, instead found '";
    static constexpr const char* SingleArgument[] = {"UPPER", "LOWER", "LENGTH", "ABS", "TEXTSEARCH", "TEXTOCCURS",
                                                     "LASTAUTOINC", "IDENT_CURRENT"};
    for (const char* single : SingleArgument)
        if (keyword == single) return "Right parentheses expected after " + keyword + " function argument, instead found '";
    return "Right parentheses expected after " + keyword + " function arguments, instead found '";
}

struct TKeywordCode {
    const char* Keyword;
    uint8_t Code;
};
constexpr TKeywordCode TrimKinds[] = {{"LEADING", ocTrimLeading}, {"TRAILING", ocTrimTrailing}, {"BOTH", ocTrimBoth}};
// DAY comes before DAYOFWEEK and DAYOFYEAR, so the search in `ParseFunction` depends on
// `IsKeyword` comparing whole words.
constexpr TKeywordCode ExtractParts[] = {
    {"YEAR", ocExtractYear},           {"MONTH", ocExtractMonth},           {"WEEK", ocExtractWeek},
    {"DAY", ocExtractDay},             {"DAYOFWEEK", ocExtractDayOfWeek},   {"DAYOFYEAR", ocExtractDayOfYear},
    {"HOUR", ocExtractHour},           {"MINUTE", ocExtractMinute},         {"SECOND", ocExtractSecond},
};

}  // namespace

TExpToken* TExpressionParser::ParseFunction(uint8_t flags, const std::string& keyword) {
    // The keyword must be in the table and in upper case; `ParsePrimary` has checked this, and the
    // result is dereferenced without another test.
    const TFunctionKeyword& function = *FindFunction(keyword);
    const std::string name = GetTokenText();
    TTreePtr node = MakeNode(tcFunctionName, function.Code, name, function.Type);
    node->ColumnName = Bounded(name);
    node->Arguments.reserve(3);
    NextToken();
    if (Type != '(') RaiseExpected("Left parentheses expected after " + keyword + " keyword, instead found '");
    TParserNesting nesting(*this);
    NextToken();
    int32_t depth = 0;
    // Must be called directly after the argument has been parsed, while `LastDepth` still
    // describes it.
    const auto add = [&](TExpToken* argument) {
        AddArgument(*node, argument);
        depth = std::max(depth, LastDepth);
        CheckDepth(depth + 1);
    };
    // Most arguments are additive expressions because IN, FROM, THEN and the like end them there.
    // A full expression would read the IN of POS(a IN b) as a list predicate. A comparison as such
    // an argument needs its own parentheses.
    const auto additive = [&] { add(ParseAdditive(flags)); };
    // Accepts a single primary, so an argument with an operator or a sign has to be put in
    // parentheses, for example ROUND(x TO (-2)).
    const auto primary = [&] { add(ParsePrimary(flags)); };
    const auto keywordThen = [&](const char* word, const std::string& message) {
        if (!IsKeyword(word)) RaiseExpected(message);
        NextToken();
    };
    // Either form separates the arguments, and the two may be mixed: IF(c THEN a ELSE b) and IF(c,
    // a, b) build the same arguments.
    const auto keywordOrComma = [&](const char* word, const std::string& message) {
        if (!IsKeyword(word) && Type != ',') RaiseExpected(message);
        NextToken();
    };
    // Replaces the node's provisional code with that of the word found. The switch below tests
    // `function.Code`, which this does not change.
    const auto choose = [&](std::span<const TKeywordCode> words, const std::string& message) {
        for (const TKeywordCode& word : words)
            if (IsKeyword(word.Keyword)) {
                node->Code = word.Code;
                NextToken();
                return;
            }
        RaiseExpected(message);
    };
    switch (function.Code) {
    case ocLower: case ocUpper: case ocLength: case ocAbs:
        additive();
        break;
    // SUBSTRING(s FROM 2 FOR 3) stores s, 2, 3. Without FOR there are two arguments, so the count
    // tells the forms apart.
    case ocSubstring:
        additive();
        keywordThen("FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
        additive();
        if (IsKeyword("FOR")) {
            NextToken();
            additive();
        }
        break;
    // Arguments are kept in the order written, so the expression after IN is the third one.
    case ocReplace:
        additive();
        keywordThen("WITH", "WITH keyword expected after first REPLACE function argument, instead found '");
        additive();
        keywordThen("IN", "IN keyword expected after second REPLACE function argument, instead found '");
        additive();
        break;
    case ocPos: case ocOccurs:
        additive();
        keywordThen("IN", "IN keyword expected after first " + keyword + " function argument, instead found '");
        additive();
        break;
    case ocCast:
        additive();
        keywordThen("AS", "AS keyword expected after first CAST function argument, instead found '");
        // The value is already argument 0, and `ParseDataType` puts length, precision or scale in
        // slots 1 and 2: CAST(x AS DECIMAL(10, 2)) ends with x, 10, 2. It also sets the node's
        // type and subtype.
        ParseDataType(*node, flags, false);
        depth = std::max(depth, LastDepth);
        break;
    case ocTrimBoth:
        choose(TrimKinds, "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
        // The characters to trim come first and the text second, following the written order.
        primary();
        keywordThen("FROM", "FROM keyword expected after second TRIM function argument, instead found '");
        additive();
        break;
    case ocExtractYear:
        choose(ExtractParts, "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected "
                             "after EXTRACT keyword, instead found '");
        keywordThen("FROM", "FROM keyword expected after second EXTRACT function argument, instead found '");
        additive();
        break;
    case ocIf: case ocIfNull:
        // The condition is the one argument parsed as a full expression. For IF it may use LIKE,
        // BETWEEN, IN and IS NULL even where the surrounding text may not; the flag is added for
        // this call alone, so the two branches keep the caller's flags.
        add(ParseExpression(function.Code == ocIf ? uint8_t(flags | pfExtendedPredicates) : flags));
        keywordOrComma("THEN", "THEN keyword or comma expected after first " + keyword + " function argument, instead found '");
        additive();
        keywordOrComma("ELSE", "ELSE keyword or comma expected after second " + keyword + " function argument, instead found '");
        additive();
        break;
    case ocCoalesce:
        additive();
        while (Type == ',') {
            NextToken();
            additive();
        }
        break;
    case ocRound:
        additive();
        if (IsKeyword("TO")) {
            NextToken();
            primary();
        }
        {
            // The result takes type, size and scale from the first argument as they stand at this
            // moment. For a column the type is still 0 here.
            const TExpToken& first = *node->Arguments[0];
            node->DataType = first.DataType;
            node->SetDataSize(first.DataSize);
            node->Scale = first.Scale;
        }
        break;
    case ocTextSearch: case ocTextOccurs:
        additive();
        keywordThen("IN", "IN keyword expected after first " + keyword + " function argument, instead found '");
        primary();
        break;
    default:  // LASTAUTOINC, IDENT_CURRENT
        primary();
        break;
    }
    if (Type != ')') RaiseExpected(RightParenthesisMessage(keyword));
    NextToken();
    // The call is one level above its highest argument, with the arguments of a CAST's data type
    // included.
    LastDepth = depth + 1;
    return node.release();
}

// ---- Data types ------------------------------------------------------------------------

namespace {

enum TTypeArguments : uint8_t {
    taNone,
    taPrecision,  // optional ( precision [ , scale ] )
    taLength,     // required ( length )
    taBlob,       // optional ( size , type ), both required with the parenthesis
};

struct TDataTypeKeyword {
    const char* Keyword;
    uint8_t Type;
    uint8_t SubType;
    TTypeArguments Arguments;
};
// Several keywords share one type, and the node records the type and subtype but not the word:
// CHAR and VARCHAR give the same result. AUTOINC and MONEY differ from INTEGER and FLOAT by their
// subtype.
constexpr TDataTypeKeyword DataTypeKeywords[] = {
    {"SMALLINT", dtSmallInt, subNone, taNone},     {"WORD", dtWord, subNone, taNone},
    {"INTEGER", dtInteger, subNone, taNone},       {"INT", dtInteger, subNone, taNone},
    {"LARGEINT", dtLargeInt, subNone, taNone},     {"AUTOINC", dtInteger, subAutoInc, taNone},
    {"DECIMAL", dtBCD, subNone, taPrecision},      {"NUMERIC", dtBCD, subNone, taPrecision},
    {"FLOAT", dtFloat, subNone, taPrecision},      {"MONEY", dtFloat, subMoney, taNone},
    {"CHARACTER", dtString, subNone, taLength},    {"CHAR", dtString, subNone, taLength},
    {"VARCHAR", dtString, subNone, taLength},      {"BYTES", dtBytes, subNone, taLength},
    {"VARBYTES", dtBytes, subNone, taLength},      {"BINARY", dtBytes, subNone, taLength},
    {"VARBINARY", dtBytes, subNone, taLength},     {"DATE", dtDate, subNone, taNone},
    {"TIME", dtTime, subNone, taNone},             {"TIMESTAMP", dtTimestamp, subNone, taNone},
    {"BOOLEAN", dtBoolean, subNone, taNone},       {"BOOL", dtBoolean, subNone, taNone},
    {"BIT", dtBoolean, subNone, taNone},           {"BLOB", dtBlob, subBinary, taBlob},
    {"LONGVARBINARY", dtBlob, subBinary, taNone},  {"LONGVARCHAR", dtBlob, subMemo, taNone},
    {"MEMO", dtBlob, subMemo, taNone},             {"GRAPHIC", dtBlob, subGraphic, taNone},
};

}  // namespace

bool TExpressionParser::ParseDataType(TExpToken& node, uint8_t flags, bool optional) {
    const TDataTypeKeyword* found = nullptr;
    if (Type == ttIdentifier) {
        const std::string word = Upper(GetTokenText());
        for (const TDataTypeKeyword& keyword : DataTypeKeywords)
            if (word == keyword.Keyword) found = &keyword;
    }
    // When the type is optional and no keyword is found, nothing has been consumed and the node is
    // unchanged, so the caller can go on with the same token.
    if (found == nullptr) {
        if (optional) return false;
        RaiseExpected("SQL data type keyword expected, instead found '");
    }
    const std::string keyword = found->Keyword;
    node.DataType = found->Type;
    node.SubType = found->SubType;
    NextToken();
    int32_t depth = 0;
    const auto argument = [&](size_t index) {
        // Slots are set by index, not appended: slot 1 takes the length, precision or BLOB size,
        // slot 2 the scale or BLOB type. Slot 0 is left alone, as CAST keeps its value there.
        TTreePtr value(ParsePrimary(flags));
        depth = std::max(depth, LastDepth);
        CheckDepth(depth + 1);
        // The order protects both trees. The new argument stays owned until the slot holds it, and
        // the one it replaces is freed last, when the node no longer refers to it.
        TExpToken* previous = node.GetArgument(index);
        node.SetArgument(index, value.get());
        value.release();
        FreeExpression(previous);
    };
    const std::string rightMessage = "Right parentheses expected after " + keyword + " data type arguments, instead found '";
    switch (found->Arguments) {
    case taNone:
        break;
    case taPrecision:
        if (Type != '(') break;
        NextToken();
        argument(1);
        if (Type == ',') {
            NextToken();
            argument(2);
            if (Type != ')') RaiseExpected(rightMessage);
        } else if (Type != ')') {
            // With one argument the closing parenthesis is accepted directly, so DECIMAL(10) fills
            // slot 1 and leaves slot 2 as it was.
            RaiseExpected("Comma expected after first " + keyword + " argument, instead found '");
        }
        NextToken();
        break;
    case taLength:
        if (Type != '(') RaiseExpected("Left parentheses expected after " + keyword + " data type, instead found '");
        NextToken();
        argument(1);
        if (Type != ')') RaiseExpected(rightMessage);
        NextToken();
        break;
    case taBlob:
        if (Type != '(') break;
        // With the parenthesis the kind of BLOB comes from the second argument, so the binary
        // subtype set from the table must not remain.
        node.SubType = subNone;
        NextToken();
        argument(1);
        if (Type != ',') RaiseExpected("Comma expected after first BLOB argument, instead found '");
        NextToken();
        argument(2);
        if (Type != ')') RaiseExpected(rightMessage);
        NextToken();
        break;
    }
    // Reports the height of the type's arguments without the node itself, 0 when there are none;
    // `ParseFunction` adds the level of the CAST node.
    LastDepth = depth;
    return true;
}

}  // namespace varnok3
