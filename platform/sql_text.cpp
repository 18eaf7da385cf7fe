// What a provider reads off an SQL text: a small tokenizer of our own, enough
// to find the clauses at the statement's own level. Quotes, brackets and
// comments are read as single tokens, so a keyword inside them never counts,
// and parentheses set a depth, so sub-selects and function arguments are never
// taken for the statement's own clauses.
#include "platform/sql_text.h"

#include <cctype>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/dataset.h"
#include "platform/field_defs.h"
#include "platform/fields.h"

namespace platform {

namespace {

enum class TTokenKind { Word, Name, Text, Number, Symbol };

struct TSqlToken {
    TTokenKind Kind;
    std::string Text;  // a word as written, a name without its quotes, a symbol's character
    int Depth;         // open parentheses before the token
};

bool IsWordChar(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 128; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The text between `open` at `at` and its `close`; a doubled close stands for
// one. Without a close the token runs to the end of the text.
std::string ReadQuoted(std::string_view sql, size_t& at, char close) {
    std::string text;
    ++at;
    while (at < sql.size()) {
        const char c = sql[at++];
        if (c != close) {
            text += c;
        } else if (at < sql.size() && sql[at] == close) {
            text += close;
            ++at;
        } else {
            break;
        }
    }
    return text;
}

// The tokens of the first statement: everything up to a ";" at depth 0. Sets
// `more` when another statement follows it (empty ones do not count).
std::vector<TSqlToken> Tokenize(std::string_view sql, bool& more) {
    constexpr size_t NotEnded = size_t(-1);
    std::vector<TSqlToken> tokens;
    more = false;
    size_t statementEnd = NotEnded;  // the first statement's token count once it has ended
    int depth = 0;
    size_t at = 0;
    while (at < sql.size()) {
        const unsigned char c = static_cast<unsigned char>(sql[at]);
        if (std::isspace(c) != 0) {
            ++at;
        } else if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
            while (at < sql.size() && sql[at] != '\n' && sql[at] != '\r') ++at;
        } else if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
            const size_t end = sql.find("*/", at + 2);
            at = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (c == ';' && depth == 0) {
            ++at;
            if (statementEnd == NotEnded) statementEnd = tokens.size();
        } else if (c == '\'') {
            tokens.push_back({TTokenKind::Text, ReadQuoted(sql, at, '\''), depth});
        } else if (c == '"') {
            tokens.push_back({TTokenKind::Name, ReadQuoted(sql, at, '"'), depth});
        } else if (c == '[') {
            tokens.push_back({TTokenKind::Name, ReadQuoted(sql, at, ']'), depth});
        } else if (IsWordChar(c)) {
            const size_t start = at;
            while (at < sql.size() && IsWordChar(static_cast<unsigned char>(sql[at]))) ++at;
            const std::string_view word = sql.substr(start, at - start);
            bool digits = true;
            for (char d : word) digits = digits && std::isdigit(static_cast<unsigned char>(d)) != 0;
            tokens.push_back({digits ? TTokenKind::Number : TTokenKind::Word, std::string(word), depth});
        } else {
            if (c == ')' && depth > 0) --depth;
            tokens.push_back({TTokenKind::Symbol, std::string(1, char(c)), depth});
            if (c == '(') ++depth;
            ++at;
        }
        if (statementEnd != NotEnded && tokens.size() > statementEnd) {
            more = true;
            break;
        }
    }
    if (statementEnd != NotEnded) tokens.resize(statementEnd);
    return tokens;
}

class TTokenReader {
public:
    explicit TTokenReader(const std::vector<TSqlToken>& tokens) : Tokens(tokens) {}

    bool AtEnd() const { return At >= Tokens.size(); }
    const TSqlToken& Current() const { return Tokens[At]; }
    void Next() { ++At; }
    size_t Position() const { return At; }
    void MoveTo(size_t position) { At = position; }

    bool IsWord(std::string_view word) const {
        return !AtEnd() && Current().Kind == TTokenKind::Word && EqualsNoCase(Current().Text, word);
    }
    bool IsAnyWord(std::span<const std::string_view> words) const {
        for (std::string_view word : words)
            if (IsWord(word)) return true;
        return false;
    }
    bool IsSymbol(char symbol) const {
        return !AtEnd() && Current().Kind == TTokenKind::Symbol && Current().Text[0] == symbol;
    }
    bool IsName() const {
        return !AtEnd() && (Current().Kind == TTokenKind::Word || Current().Kind == TTokenKind::Name);
    }
    // Moves to the first word at depth 0 from here; false when there is none.
    bool FindTopLevelWord(std::string_view word) {
        for (; !AtEnd(); Next())
            if (Current().Depth == 0 && IsWord(word)) return true;
        return false;
    }

private:
    const std::vector<TSqlToken>& Tokens;
    size_t At = 0;
};

// Words that may follow a SELECT's one table (after its correlation name).
constexpr std::string_view AfterTableWords[] = {
    "WHERE", "GROUP", "HAVING", "ORDER", "TOP", "RANGE", "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE",
    "JOINOPTIMIZECOSTS"};
// Words after FROM that mean more than one table.
constexpr std::string_view SeveralTablesWords[] = {
    "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "NATURAL", "UNION", "INTERSECT", "EXCEPT"};
constexpr std::string_view SetOperationWords[] = {"UNION", "INTERSECT", "EXCEPT"};
constexpr std::string_view DescendingWords[] = {"DESC", "DESCENDING"};
constexpr std::string_view AscendingWords[] = {"ASC", "ASCENDING"};
// Options that may follow the ORDER BY list.
constexpr std::string_view AfterOrderByWords[] = {
    "TOP", "RANGE", "LOCALE", "ENCRYPTED", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"};

}  // namespace

std::string GetTableNameFromSQL(const std::string& SQL) {
    bool more = false;
    const std::vector<TSqlToken> tokens = Tokenize(SQL, more);
    // A script of several statements has no one table.
    if (more) return std::string();
    TTokenReader reader(tokens);
    if (!reader.IsWord("SELECT")) return std::string();
    reader.Next();
    if (!reader.FindTopLevelWord("FROM")) return std::string();
    reader.Next();
    // A sub-select, or no name at all.
    if (!reader.IsName()) return std::string();
    std::string name = reader.Current().Text;
    reader.Next();
    // database\table
    if (reader.IsSymbol('\\')) {
        reader.Next();
        if (!reader.IsName()) return std::string();
        name += "\\" + reader.Current().Text;
        reader.Next();
    }
    // The correlation name, with or without AS.
    if (reader.IsWord("AS")) {
        reader.Next();
        if (!reader.IsName()) return std::string();
        reader.Next();
    } else if (reader.IsName() && !reader.IsWord("EXCLUSIVE") && !reader.IsAnyWord(AfterTableWords) &&
               !reader.IsAnyWord(SeveralTablesWords)) {
        reader.Next();
    }
    if (reader.IsWord("EXCLUSIVE")) reader.Next();
    if (!reader.AtEnd() && !reader.IsAnyWord(AfterTableWords)) return std::string();
    // Set operations later in the statement read further tables.
    for (; !reader.AtEnd(); reader.Next())
        if (reader.Current().Depth == 0 && reader.IsAnyWord(SetOperationWords))
            return std::string();
    return name;
}

std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& SQL, TDataSet* DataSet) {
    bool more = false;
    const std::vector<TSqlToken> tokens = Tokenize(SQL, more);
    // A script of several statements has no one order.
    if (more) return nullptr;
    TTokenReader reader(tokens);
    // The statement's own ORDER BY: the last one at depth 0 (a set operation's
    // parts cannot have one of their own).
    size_t orderBy = tokens.size();
    while (reader.FindTopLevelWord("ORDER")) {
        reader.Next();
        if (reader.IsWord("BY") && reader.Current().Depth == 0) orderBy = reader.Position() + 1;
    }
    if (orderBy >= tokens.size()) return nullptr;
    reader.MoveTo(orderBy);

    std::string fields;
    std::string descFields;
    for (;;) {
        std::string field;
        if (!reader.AtEnd() && reader.Current().Kind == TTokenKind::Number) {
            // A result column by its number: only a dataset can name it.
            const std::string& digits = reader.Current().Text;
            if (DataSet == nullptr || digits.size() > 9) return nullptr;
            TField* column = DataSet->FieldByNumber(std::stoi(digits));
            if (column == nullptr) return nullptr;
            field = column->FieldName();
            reader.Next();
        } else if (reader.IsName()) {
            // A qualified column names its field by its last part.
            field = reader.Current().Text;
            reader.Next();
            while (reader.IsSymbol('.')) {
                reader.Next();
                if (!reader.IsName()) return nullptr;
                field = reader.Current().Text;
                reader.Next();
            }
            if (DataSet != nullptr)
                if (TField* column = DataSet->FindField(field)) field = column->FieldName();
        } else {
            return nullptr;
        }
        bool descending = false;
        if (reader.IsAnyWord(DescendingWords)) {
            descending = true;
            reader.Next();
        } else if (reader.IsAnyWord(AscendingWords)) {
            reader.Next();
        }
        fields += (fields.empty() ? "" : ";") + field;
        if (descending) descFields += (descFields.empty() ? "" : ";") + field;
        if (!reader.IsSymbol(',')) break;
        reader.Next();
    }
    TIndexOptions options;
    if (reader.IsWord("NOCASE")) {
        options = TIndexOptions({ixCaseInsensitive});
        reader.Next();
    }
    // An expression (an operator or a call after a column) is no index field.
    if (!reader.AtEnd() && !reader.IsAnyWord(AfterOrderByWords)) return nullptr;

    auto index = std::make_unique<TIndexDef>(nullptr);
    index->SetFields(fields);
    index->SetDescFields(descFields);
    index->SetOptions(options);
    return index;
}

}  // namespace platform
