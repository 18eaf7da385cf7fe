// Function calls and SQL type names of TExpressionParser.
#include <array>
#include <cstring>
#include <iterator>

#include "gen4/support/collation.h"
#include "gen4/support/expr_parser.h"

namespace varnok4 {

namespace {

// `ParseIdentifier` grants `pfStar` to the argument of COUNT. Clearing it here keeps a call nested
// in that argument from passing the permission on to its own arguments; every other flag goes
// through unchanged.
ParseFlags NoStar(ParseFlags flags) { return flags & ~pfStar; }

// How the arguments of a built-in function are written.
enum class CallSyntax : uint8_t {
    Single,       // name ( additive )
    ShortTrim,    // ALLTRIM, LTRIM, RTRIM ( additive ): a blank is what they remove
    ForPair,      // name ( additive FOR|, additive )
    WithPair,     // CONCAT ( additive WITH|, additive )
    Substring,    // SUBSTRING ( additive FROM|, additive [ FOR|, additive ] )
    Replace,      // REPLACE ( additive WITH|, additive IN|, additive )
    InPair,       // name ( additive IN|, additive )
    Cast,         // CAST ( expression AS|, type )
    Trim,         // TRIM ( LEADING|TRAILING|BOTH primary FROM|, additive )
    Extract,      // EXTRACT ( part FROM|, additive )
    OptionalTo,   // name ( additive [ TO|, primary ] )
    CommaPair,    // name ( additive , additive )
    ToPair,       // POWER ( additive TO|, additive )
    Rand,         // RAND [ ( [ [RANGE] additive ] ) ]
    Conditional,  // IF, IFNULL ( expression THEN|, expression ELSE|, expression )
    NullIf,       // NULLIF ( expression , expression )
    Coalesce,     // COALESCE ( expression { , expression } )
    Case,         // CASE [ operand ] WHEN ... THEN ... [ ELSE ... ] END
    TextSearch,   // name ( additive IN|, primary )
    PrimaryArg,   // name ( primary )
    NoArguments,  // name [ ( ) ]
    True,
    False,
    Null,
};

// One spelling of a built-in. Synonyms such as LOWER and LCASE are separate rows with the same
// code, so the tree differs only in the node's `Name`, which keeps the text as written.
struct BuiltInFunction {
    const char* word;
    uint8_t code;
    CallSyntax syntax;
    uint8_t resultType;  // preset result type, 0 when the verifier alone decides
    // With 0, `ParseFunction` does not call `SetDataSize`. The string functions preset their type
    // this way and leave the size open, because it depends on the arguments.
    int32_t resultSize;
};

// In the order the names are tested.
constexpr BuiltInFunction BuiltInFunctions[] = {
    {"LOWER", ocLower, CallSyntax::Single, dtString, 0},
    {"LCASE", ocLower, CallSyntax::Single, dtString, 0},
    {"UPPER", ocUpper, CallSyntax::Single, dtString, 0},
    {"UCASE", ocUpper, CallSyntax::Single, dtString, 0},
    {"LEFT", ocLeft, CallSyntax::ForPair, dtString, 0},
    {"RIGHT", ocRight, CallSyntax::ForPair, dtString, 0},
    {"REPEAT", ocRepeat, CallSyntax::ForPair, dtString, 0},
    {"CONCAT", ocConcat, CallSyntax::WithPair, dtString, 0},
    {"LENGTH", ocLength, CallSyntax::Single, dtInteger, 4},
    {"SUBSTRING", ocSubstring, CallSyntax::Substring, dtString, 0},
    {"REPLACE", ocReplace, CallSyntax::Replace, dtString, 0},
    {"POS", ocPosition, CallSyntax::InPair, dtInteger, 4},
    {"POSITION", ocPosition, CallSyntax::InPair, dtInteger, 4},
    {"OCCURS", ocOccurs, CallSyntax::InPair, dtInteger, 4},
    {"CAST", ocCast, CallSyntax::Cast, 0, 0},
    {"TRIM", ocTrimBoth, CallSyntax::Trim, dtString, 0},
    {"ALLTRIM", ocTrimBoth, CallSyntax::ShortTrim, dtString, 0},
    {"LTRIM", ocTrimLeading, CallSyntax::ShortTrim, dtString, 0},
    {"RTRIM", ocTrimTrailing, CallSyntax::ShortTrim, dtString, 0},
    {"EXTRACT", ocExtractYear, CallSyntax::Extract, dtInteger, 4},
    {"YEARSFROMMSECS", ocYearsFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"DAYSFROMMSECS", ocDaysFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"HOURSFROMMSECS", ocHoursFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"MINSFROMMSECS", ocMinsFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"SECSFROMMSECS", ocSecsFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"MSECSFROMMSECS", ocMSecsFromMSecs, CallSyntax::Single, dtInteger, 4},
    {"ABS", ocAbs, CallSyntax::Single, 0, 0},
    {"ROUND", ocRound, CallSyntax::OptionalTo, 0, 0},
    {"MOD", ocMod, CallSyntax::CommaPair, 0, 0},
    {"ACOS", ocACos, CallSyntax::Single, dtFloat, 8},
    {"ASIN", ocASin, CallSyntax::Single, dtFloat, 8},
    {"ATAN", ocATan, CallSyntax::Single, dtFloat, 8},
    {"ATAN2", ocATan2, CallSyntax::CommaPair, dtFloat, 8},
    {"CEILING", ocCeiling, CallSyntax::Single, dtLargeInt, 8},
    {"CEIL", ocCeiling, CallSyntax::Single, dtLargeInt, 8},
    {"COS", ocCos, CallSyntax::Single, dtFloat, 8},
    {"COT", ocCot, CallSyntax::Single, dtFloat, 8},
    {"DEGREES", ocDegrees, CallSyntax::Single, dtFloat, 8},
    {"EXP", ocExp, CallSyntax::Single, dtFloat, 8},
    {"FLOOR", ocFloor, CallSyntax::Single, dtLargeInt, 8},
    {"LOG", ocLog, CallSyntax::Single, dtFloat, 8},
    {"LOG10", ocLog10, CallSyntax::Single, dtFloat, 8},
    {"PI", ocPi, CallSyntax::NoArguments, dtFloat, 8},
    {"POWER", ocPower, CallSyntax::ToPair, dtFloat, 8},
    {"RADIANS", ocRadians, CallSyntax::Single, dtFloat, 8},
    {"RAND", ocRand, CallSyntax::Rand, dtFloat, 8},
    {"SIGN", ocSign, CallSyntax::Single, dtInteger, 4},
    {"SIN", ocSin, CallSyntax::Single, dtFloat, 8},
    {"SQRT", ocSqrt, CallSyntax::Single, 0, 0},
    {"TAN", ocTan, CallSyntax::Single, dtFloat, 8},
    {"TRUNCATE", ocTruncate, CallSyntax::OptionalTo, 0, 0},
    {"TRUNC", ocTruncate, CallSyntax::OptionalTo, 0, 0},
    {"IF", ocIf, CallSyntax::Conditional, 0, 0},
    {"IFNULL", ocIfNull, CallSyntax::Conditional, 0, 0},
    {"NULLIF", ocNullIf, CallSyntax::NullIf, 0, 0},
    {"CASE", ocCase, CallSyntax::Case, 0, 0},
    {"COALESCE", ocCoalesce, CallSyntax::Coalesce, 0, 0},
    {"TEXTSEARCH", ocTextSearch, CallSyntax::TextSearch, dtBoolean, 2},
    {"TEXTOCCURS", ocTextOccurs, CallSyntax::TextSearch, dtWord, 2},
    {"LASTAUTOINC", ocLastAutoInc, CallSyntax::PrimaryArg, dtInteger, 4},
    {"IDENT_CURRENT", ocIdentCurrent, CallSyntax::PrimaryArg, dtInteger, 4},
    {"CURRENT_DATE", ocCurrentDate, CallSyntax::NoArguments, dtDate, 4},
    {"CURRENT_TIME", ocCurrentTime, CallSyntax::NoArguments, dtTime, 4},
    {"CURRENT_TIMESTAMP", ocCurrentTimestamp, CallSyntax::NoArguments, dtTimestamp, 8},
    {"CURRENT_GUID", ocCurrentGuid, CallSyntax::NoArguments, dtString, 39},
    {"TRUE", 0, CallSyntax::True, dtBoolean, 2},
    {"FALSE", 0, CallSyntax::False, dtBoolean, 2},
    {"NULL", 0, CallSyntax::Null, 0, 0},
};

// The entries of BuiltInFunctions by the first letter of their names, each
// letter's in table order: an identifier that starts with a letter is compared
// with the names of that letter alone.
struct FunctionsByLetter {
    std::array<uint8_t, 27> Start{};  // letter L's entries are Order[Start[L]] .. Order[Start[L + 1] - 1]
    std::array<uint8_t, std::size(BuiltInFunctions)> Order{};
};

// Makes one pass over the table per letter, so each letter's entries stay in table order. Six
// names start with A and none with B, so `Start[0]` is 0 and both `Start[1]` and `Start[2]` are 6,
// which makes the range of B empty.
constexpr FunctionsByLetter MakeFunctionsByLetter() {
    FunctionsByLetter index{};
    size_t count = 0;
    for (int letter = 0; letter < 26; ++letter) {
        index.Start[size_t(letter)] = uint8_t(count);
        for (size_t i = 0; i < std::size(BuiltInFunctions); ++i)
            if (BuiltInFunctions[i].word[0] == 'A' + letter) index.Order[count++] = uint8_t(i);
    }
    // The closing bound lets Z use the same `Start[L + 1]` limit as the other letters. It also
    // holds the number of entries indexed, which the assertion below compares with the table size.
    index.Start[26] = uint8_t(count);
    return index;
}

constexpr FunctionsByLetter BuiltInFunctionsByLetter = MakeFunctionsByLetter();
// A name that starts with anything but A to Z would be skipped by the index and never found for a
// letter. A table of more than 255 rows would wrap the `uint8_t` counts and also fail here.
static_assert(BuiltInFunctionsByLetter.Start[26] == std::size(BuiltInFunctions),
              "every built-in name starts with an upper-case letter");

// `ParseFunction` compares the folded text of an identifier byte by byte with `word`. A lower-case
// letter or another character in the table would make that row unreachable by this route, so the
// build stops instead.
constexpr bool AllNamesPlainUpperCase() {
    for (const BuiltInFunction& function : BuiltInFunctions)
        for (const char* c = function.word; *c != '\0'; ++c)
            if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_')) return false;
    return true;
}
static_assert(AllNamesPlainUpperCase(), "a plain identifier is compared with the names as they are written");

// The order is part of the contract: `ParseFunction` adds the index to `ocExtractYear` to get the
// operator code. DAY at index 3 gives `ocExtractYear + 3`, so a part can only be moved or inserted
// together with the codes, and the loop bound of 10 must follow the length.
const char* const ExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                    "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

// How the size of an SQL type is written.
enum class TypeSize : uint8_t {
    None,
    OptionalPrecisionScale,  // [ ( precision , scale ) ]
    RequiredLength,          // ( length )
};

// What a type word writes into a node. The subtype separates words that share a storage type, for
// example FLOAT and MONEY, or VARCHAR, CHAR and GUID.
struct SqlTypeName {
    const char* word;
    uint8_t type;
    uint8_t subType;
    TypeSize size;
};

const SqlTypeName SqlTypeNames[] = {
    {"SMALLINT", dtSmallInt, dstNone, TypeSize::None},
    {"WORD", dtWord, dstNone, TypeSize::None},
    {"INTEGER", dtInteger, dstNone, TypeSize::None},
    {"INT", dtInteger, dstNone, TypeSize::None},
    {"LARGEINT", dtLargeInt, dstNone, TypeSize::None},
    {"AUTOINC", dtInteger, dstAutoInc, TypeSize::None},
    {"DECIMAL", dtBCD, dstNone, TypeSize::OptionalPrecisionScale},
    {"NUMERIC", dtBCD, dstNone, TypeSize::OptionalPrecisionScale},
    {"FLOAT", dtFloat, dstNone, TypeSize::OptionalPrecisionScale},
    {"MONEY", dtFloat, dstMoney, TypeSize::None},
    {"CHARACTER", dtString, dstFixedChar, TypeSize::RequiredLength},
    {"CHAR", dtString, dstFixedChar, TypeSize::RequiredLength},
    {"VARCHAR", dtString, dstNone, TypeSize::RequiredLength},
    {"WIDECHAR", dtString, dstWideChar, TypeSize::RequiredLength},
    {"GUID", dtString, dstGuid, TypeSize::None},
    {"BYTES", dtBytes, dstNone, TypeSize::RequiredLength},
    {"BINARY", dtBytes, dstNone, TypeSize::RequiredLength},
    {"VARBYTES", dtVarBytes, dstNone, TypeSize::RequiredLength},
    {"VARBINARY", dtVarBytes, dstNone, TypeSize::RequiredLength},
    {"DATE", dtDate, dstNone, TypeSize::None},
    {"TIME", dtTime, dstNone, TypeSize::None},
    {"TIMESTAMP", dtTimestamp, dstNone, TypeSize::None},
    {"BOOLEAN", dtBoolean, dstNone, TypeSize::None},
    {"BOOL", dtBoolean, dstNone, TypeSize::None},
    {"BIT", dtBoolean, dstNone, TypeSize::None},
    {"BLOB", dtBlob, dstNone, TypeSize::None},
    {"LONGVARBINARY", dtBlob, dstNone, TypeSize::None},
    {"LONGVARCHAR", dtBlob, dstMemo, TypeSize::None},
    {"MEMO", dtBlob, dstMemo, TypeSize::None},
    {"GRAPHIC", dtBlob, dstGraphic, TypeSize::None},
};

}  // namespace

// Accepts the keyword or a comma, so that both spellings of a call give the same tree: `LEFT(x FOR
// 3)` and `LEFT(x, 3)` differ only here. `message` names both choices for the error.
void TExpressionParser::SkipSeparator(const char* keyword, const char* message) {
    if (IsKeyword(keyword) || IsTokenType(','))
        NextToken();
    else
        ErrorExpected(message);
}

// Resolves a name in a fixed order: aggregate, built-in, custom function, column. An earlier match
// hides a later one, so a custom function that bears the name of a built-in is not reached through
// a plain identifier, and whatever matches nothing is taken as a column.
TExpToken* TExpressionParser::ParseIdentifier(ParseFlags flags) {
    std::string word = GetTokenText();
    // The folded text is used when the scanner has one (`foldedLength_` above 0); otherwise the
    // lookup works on the text as written.
    const uint8_t aggregate =
        foldedLength_ > 0 ? AggregateFunctionCodeOfFolded(FoldedToken()) : AggregateFunctionCode(word);
    if (aggregate != 0) {
        // The caller decides where aggregates may stand. Without `pfAggregates` the name is
        // refused at once rather than being tried as a function or a column.
        if ((flags & pfAggregates) == 0) ErrorInvalidExpression();
        RememberToken();
        // The smart pointer owns the node while its argument is parsed, so an exception frees the
        // partial call. `release` passes ownership to the caller only once the call is complete.
        TExpressionPtr node(NewToken());
        node->TokenClass = tcFunctionName;
        node->Code = aggregate;
        node->Name = word;
        NextToken();
        SkipTokenType('(');
        // COUNT(*) counts rows; every other aggregate needs a value.
        ParseFlags argumentFlags = aggregate == ocCount ? flags | pfStar : NoStar(flags);
        node->SetArgument(0, ParseAdditive(argumentFlags));
        SkipTokenType(')');
        return node.release();
    }
    // A nil result means that no token was consumed, so the lookups below still start from the
    // same identifier.
    if (TExpToken* call = ParseFunction(word, flags)) return call;
    TCustomFunctionSignature signature;
    if (GetExpressionEngineLink().FindCustomFunction(word, signature))
        return ParseCustomFunction(signature, flags);
    return ParseColumn(flags, std::move(word));
}

// The name is still the current token on entry. Parentheses are required even without parameters,
// and exactly `ParameterCount` arguments are read: with 2, the form is `name ( expression ,
// expression )`. Unlike most built-ins, each argument is a full expression.
TExpToken* TExpressionParser::ParseCustomFunction(const TCustomFunctionSignature& signature,
                                                  ParseFlags flags) {
    RememberToken();
    TExpressionPtr node(NewToken());
    node->TokenClass = tcFunctionName;
    node->Code = ocCustomFunction;
    node->Name = GetTokenText();
    // The result type, subtype and size come from the registered signature, not from the
    // arguments.
    node->DataType = signature.ResultType;
    node->SubType = signature.ResultSubType;
    node->SetDataSize(signature.ResultSize);
    NextToken();
    SkipTokenType('(');
    for (int32_t i = 0; i < signature.ParameterCount; ++i) {
        if (i > 0) SkipTokenType(',');
        node->SetArgument(i, ParseExpression(NoStar(flags)));
    }
    SkipTokenType(')');
    return node.release();
}

// A built-in call (or TRUE, FALSE, NULL) when the current identifier names one; nil otherwise.
TExpToken* TExpressionParser::ParseFunction(const std::string& word, ParseFlags flags) {
    // Only a plain identifier names a built-in; `word` is its text, taken once
    // for the whole list of names.
    if (tokenType_ != ttIdentifier) return nullptr;
    const std::string& text = word;
    // Every built-in name starts with a letter, and names whose first letters
    // differ beyond case never compare equal: only the others are compared.
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    // The first character picks the bucket. Empty text gives '\0', which is no letter and
    // therefore takes the full scan below.
    const char first = text.empty() ? '\0' : upper(text[0]);
    const bool letter = first >= 'A' && first <= 'Z';
    // Every built-in name is plain and in upper case: a plain identifier names
    // one exactly when its folded text is that name; others go to the collator.
    const std::string_view folded = FoldedToken();
    // The folded comparison is a plain byte comparison. It is enough only because the assertion
    // above keeps every table name in plain upper case.
    const auto names = [&](const BuiltInFunction& candidate) {
        return foldedLength_ > 0 ? folded == candidate.word : NamesEqualNoCase(text, candidate.word);
    };
    const BuiltInFunction* function = nullptr;
    if (letter) {
        const size_t l = size_t(first - 'A');
        // Walks only the rows of this letter, in table order, and stops at the first match. The
        // result is the same as that of a scan of the whole table.
        for (size_t k = BuiltInFunctionsByLetter.Start[l]; k < BuiltInFunctionsByLetter.Start[l + 1]; ++k) {
            const BuiltInFunction& candidate = BuiltInFunctions[BuiltInFunctionsByLetter.Order[k]];
            if (names(candidate)) {
                function = &candidate;
                break;
            }
        }
    } else {
        // A first character outside A to Z has no bucket, so every name is tried. A folded text
        // cannot match here, since all names start with a letter; a match can only come from the
        // collator.
        for (const BuiltInFunction& candidate : BuiltInFunctions) {
            if (names(candidate)) {
                function = &candidate;
                break;
            }
        }
    }
    if (function == nullptr) return nullptr;

    // From here on the name is committed to being a built-in. There is no way back to a column: a
    // plain identifier LEFT must be followed by its parenthesis, or parsing fails.
    RememberToken();
    TExpressionPtr node(NewToken());
    // The three constants are settled first, because they become `tcConstantValue` nodes without a
    // code or name and take no parentheses. They must not reach the common code below, which would
    // mark them as function calls.
    switch (function->syntax) {
        case CallSyntax::True:
        case CallSyntax::False: {
            node->TokenClass = tcConstantValue;
            node->DataType = dtBoolean;
            node->SetDataSize(2);
            // Booleans are held as 16-bit integers, hence the size of 2. The value buffer must
            // have that size before the copy.
            int16_t value = function->syntax == CallSyntax::True ? 1 : 0;
            std::memcpy(node->Value, &value, sizeof value);
            NextToken();
            return node.release();
        }
        // NULL gets no type or size here, as the literal alone does not determine them.
        case CallSyntax::Null:
            node->TokenClass = tcConstantValue;
            node->IsNull = 1;
            NextToken();
            return node.release();
        default:
            break;
    }

    node->TokenClass = tcFunctionName;
    node->Code = function->code;
    node->Name = word;
    // For some functions this is only provisional: a 0 leaves the type open, and CAST has it
    // overwritten by `ParseDataType`.
    node->DataType = function->resultType;
    if (function->resultSize > 0) node->SetDataSize(function->resultSize);
    NextToken();

    ParseFlags argumentFlags = NoStar(flags);
    // The three helpers differ in how much they read: an additive expression, a single primary, or
    // a full expression. Each has to stop at the token after the argument, since the separator and
    // parenthesis checks look at the current token next.
    auto additive = [&](int32_t i) { node->SetArgument(i, ParseAdditive(argumentFlags)); };
    auto primary = [&](int32_t i) { node->SetArgument(i, ParsePrimary(argumentFlags)); };
    auto expression = [&](int32_t i, ParseFlags f) { node->SetArgument(i, ParseExpression(f)); };

    switch (function->syntax) {
        case CallSyntax::Single:
            SkipTokenType('(');
            additive(0);
            break;
        // Builds the same tree as the long form, so `LTRIM(x)` equals `TRIM(LEADING ' ' FROM x)`:
        // argument 0 is the text to remove and argument 1 the text to trim.
        case CallSyntax::ShortTrim: {
            SkipTokenType('(');
            TExpToken* blank = NewToken();
            // Attached before it is filled in, so that the call node owns the blank if a later
            // step throws.
            node->SetArgument(0, blank);
            blank->TokenClass = tcConstantValue;
            blank->Text = " ";
            blank->DataType = dtString;
            // Two bytes hold the blank and its terminator. The size is set first so that the
            // buffer exists when the characters are written.
            blank->SetDataSize(2);
            blank->Chars()[0] = ' ';
            blank->Chars()[1] = '\0';
            additive(1);
            break;
        }
        case CallSyntax::ForPair:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("FOR", "FOR or ,");
            additive(1);
            break;
        case CallSyntax::WithPair:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("WITH", "WITH or ,");
            additive(1);
            break;
        case CallSyntax::Substring:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("FROM", "FROM or ,");
            additive(1);
            // Without a length, argument 2 stays unset, and that absence is how the short form is
            // told from the long one.
            if (IsKeyword("FOR") || IsTokenType(',')) {
                NextToken();
                additive(2);
            }
            break;
        // Arguments are stored in the order written, so the text that is searched, after IN, is
        // argument 2 and not argument 0.
        case CallSyntax::Replace:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("WITH", "WITH or ,");
            additive(1);
            SkipSeparator("IN", "IN or ,");
            additive(2);
            break;
        case CallSyntax::InPair:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("IN", "IN or ,");
            additive(1);
            break;
        // The target type is written onto the CAST node itself, and its sizes become arguments 1
        // and 2. `CAST(x AS DECIMAL(10, 2))` gives a `dtBCD` node with x, 10 and 2 as arguments 0,
        // 1 and 2.
        case CallSyntax::Cast:
            SkipTokenType('(');
            expression(0, argumentFlags);
            SkipSeparator("AS", "AS or ,");
            ParseDataType(node.get(), flags, false);
            break;
        case CallSyntax::Trim:
            SkipTokenType('(');
            // The direction is mandatory in this form and replaces the code preset from the table;
            // it is not stored as an argument.
            if (IsKeyword("LEADING"))
                node->Code = ocTrimLeading;
            else if (IsKeyword("TRAILING"))
                node->Code = ocTrimTrailing;
            else if (IsKeyword("BOTH"))
                node->Code = ocTrimBoth;
            else
                ErrorExpected("LEADING, TRAILING, or BOTH");
            NextToken();
            primary(0);
            SkipSeparator("FROM", "FROM or ,");
            additive(1);
            break;
        case CallSyntax::Extract: {
            SkipTokenType('(');
            bool found = false;
            // The part becomes the operator code, not an argument: `EXTRACT(MONTH FROM d)` matches
            // at index 1, gets `ocExtractYear + 1`, and keeps d as argument 0.
            for (uint8_t i = 0; i < 10 && !found; ++i) {
                if (IsKeyword(ExtractParts[i])) {
                    node->Code = uint8_t(ocExtractYear + i);
                    found = true;
                }
            }
            if (!found)
                ErrorExpected(
                    "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
            NextToken();
            SkipSeparator("FROM", "FROM or ,");
            additive(0);
            break;
        }
        case CallSyntax::OptionalTo:
            SkipTokenType('(');
            additive(0);
            // `ROUND(x TO 2)` and `ROUND(x, 2)` give the same tree, while `ROUND(x)` leaves
            // argument 1 unset. The number of places is read as a primary, unlike the value before
            // it.
            if (IsKeyword("TO") || IsTokenType(',')) {
                NextToken();
                primary(1);
            }
            break;
        case CallSyntax::CommaPair:
            SkipTokenType('(');
            additive(0);
            SkipTokenType(',');
            additive(1);
            break;
        case CallSyntax::ToPair:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("TO", "TO or ,");
            additive(1);
            break;
        case CallSyntax::NoArguments:
            // The bare name is a complete call, so it returns before the common check for the
            // closing parenthesis. After an opening one, nothing but the closing one is accepted.
            if (!IsTokenType('(')) return node.release();
            NextToken();
            break;
        case CallSyntax::Rand:
            if (!IsTokenType('(')) return node.release();
            NextToken();
            // `RAND` and `RAND()` both leave argument 0 unset. The word RANGE is optional and
            // leaves no trace, so `RAND(RANGE 10)` equals `RAND(10)`.
            if (!IsTokenType(')')) {
                if (IsKeyword("RANGE")) NextToken();
                additive(0);
            }
            break;
        case CallSyntax::Conditional: {
            // A condition inside IF may use the predicates wherever it stands.
            ParseFlags conditionFlags = function->code == ocIf ? argumentFlags | pfPredicates : argumentFlags;
            SkipTokenType('(');
            expression(0, conditionFlags);
            SkipSeparator("THEN", "THEN or ,");
            expression(1, conditionFlags);
            // The third part is mandatory here, whereas CASE supplies a NULL when its ELSE is left
            // out.
            SkipSeparator("ELSE", "ELSE or ,");
            expression(2, conditionFlags);
            break;
        }
        case CallSyntax::NullIf:
            SkipTokenType('(');
            expression(0, argumentFlags);
            if (!IsTokenType(',')) ErrorExpected(",");
            NextToken();
            expression(1, argumentFlags);
            break;
        case CallSyntax::Coalesce: {
            SkipTokenType('(');
            // At least one argument is required, and the list has no upper limit here.
            // `COALESCE(a, b, c)` fills arguments 0 to 2.
            int32_t i = 0;
            expression(i++, argumentFlags);
            while (SkipIfTokenType(',')) expression(i++, argumentFlags);
            break;
        }
        case CallSyntax::Case:
            // CASE is closed by END, which `ParseCase` consumes, so this returns without looking
            // for a parenthesis.
            ParseCase(node.get(), argumentFlags);
            return node.release();
        case CallSyntax::TextSearch:
            SkipTokenType('(');
            additive(0);
            SkipSeparator("IN", "IN or ,");
            primary(1);
            break;
        case CallSyntax::PrimaryArg:
            SkipTokenType('(');
            primary(0);
            break;
        default:
            break;
    }
    // Shared by every form that opened a parenthesis and has not returned yet. A new syntax
    // without parentheses must return from its own case.
    SkipTokenType(')');
    return node.release();
}

// CASE is read; `node` is the CASE node. The simple form (CASE x WHEN v ...) turns
// each WHEN into the condition x = v over a copy of x.
void TExpressionParser::ParseCase(TExpToken* node, ParseFlags flags) {
    // Stays nil in the searched form (`CASE WHEN condition ...`). In the simple form it is only a
    // pattern for the copies below and is freed when the method ends.
    TExpressionPtr operand;
    if (!IsKeyword("WHEN")) operand.reset(ParseExpression(flags));
    // This check also guarantees that the loop below runs at least once, so `results` is set when
    // the ELSE part uses it.
    if (!IsKeyword("WHEN")) ErrorExpected("WHEN");

    RememberToken();
    TExpToken* conditions = NewToken();
    node->SetArgument(0, conditions);
    conditions->TokenClass = tcFunctionName;
    conditions->Code = ocCaseWhenList;
    TExpToken* results = nullptr;

    // Keeps the two lists parallel: condition i belongs to result i. `CASE WHEN a THEN 1 WHEN b
    // THEN 2 ELSE 3 END` gives conditions a, b and results 1, 2, 3, where the last result has no
    // condition.
    int32_t i = 0;
    while (IsKeyword("WHEN")) {
        RememberToken();
        NextToken();
        TExpressionPtr value(ParseExpression(flags));
        if (operand) {
            TExpressionPtr equal(NewBinaryNode(tcBinaryOperator, ocEqual, dtBoolean));
            equal->Text = "=";
            // Each equality needs its own copy, because a node belongs to one parent and holds its
            // own value during evaluation. As the evaluator takes NULL = NULL as TRUE, `WHEN NULL`
            // matches an operand that is NULL.
            equal->Left = CopyExpression(operand.get());
            equal->Right = value.release();
            value = std::move(equal);
        }
        conditions->SetArgument(i, value.release());
        if (!IsKeyword("THEN")) ErrorExpected("THEN");
        // Created once, at the first THEN, and attached to the CASE node immediately so that it is
        // owned from then on.
        if (results == nullptr) {
            RememberToken();
            results = NewToken();
            node->SetArgument(1, results);
            results->TokenClass = tcFunctionName;
            results->Code = ocCaseResultList;
        }
        NextToken();
        results->SetArgument(i, ParseExpression(flags));
        ++i;
    }
    if (IsKeyword("ELSE")) {
        NextToken();
        results->SetArgument(i, ParseExpression(flags));
    } else {
        // A missing ELSE is stored as an explicit NULL, so the result list always has exactly one
        // entry more than the condition list.
        TExpToken* null = NewToken();
        results->SetArgument(i, null);
        null->TokenClass = tcConstantValue;
        null->IsNull = 1;
        null->Text = "NULL";
    }
    if (!IsKeyword("END")) ErrorExpected("END");
    NextToken();
}

// Writes the type onto `node` and leaves the sizes as unevaluated arguments 1 and 2, since
// argument 0 is the operand of a CAST. It returns false only when `optional` is set and no type
// name is found; the node and the current token are then untouched.
bool TExpressionParser::ParseDataType(TExpToken* node, ParseFlags flags, bool optional) {
    const SqlTypeName* name = nullptr;
    for (const SqlTypeName& candidate : SqlTypeNames) {
        if (IsKeyword(candidate.word)) {
            name = &candidate;
            break;
        }
    }
    if (name == nullptr) {
        if (optional) return false;
        // `ErrorExpected` must not return: `name` is nil here and is dereferenced just below.
        ErrorExpected("SQL data type");
    }
    node->DataType = name->type;
    node->SubType = name->subType;
    NextToken();
    // `INTEGER IDENTITY` and `INT IDENTITY` end up the same as AUTOINC. The subtype test keeps
    // IDENTITY from being accepted after AUTOINC itself.
    if (name->type == dtInteger && name->subType == dstNone && IsKeyword("IDENTITY")) {
        node->SubType = dstAutoInc;
        NextToken();
    }
    ParseFlags argumentFlags = NoStar(flags);
    auto setSizeArgument = [&](int32_t i) {
        TExpToken* previous = node->GetArgument(i);
        FreeExpression(previous);
        // The slot is cleared before the new argument is parsed. If `ParsePrimary` throws, the
        // node would otherwise still point to the freed expression and free it again.
        node->SetArgument(i, nullptr);
        node->SetArgument(i, ParsePrimary(argumentFlags));
    };
    switch (name->size) {
        case TypeSize::OptionalPrecisionScale:
            // The parentheses are optional, but once opened they need both numbers: `DECIMAL` and
            // `DECIMAL(10, 2)` are accepted, while `DECIMAL(10)` stops at the missing comma.
            if (!IsTokenType('(')) break;
            NextToken();
            setSizeArgument(1);
            SkipTokenType(',');
            setSizeArgument(2);
            SkipTokenType(')');
            break;
        // The length has no default, so `VARCHAR` alone is an error. `VARCHAR(20)` stores the 20
        // as argument 1 and does not set the node's data size here.
        case TypeSize::RequiredLength:
            SkipTokenType('(');
            setSizeArgument(1);
            SkipTokenType(')');
            break;
        case TypeSize::None:
            break;
    }
    return true;
}

}  // namespace varnok4
