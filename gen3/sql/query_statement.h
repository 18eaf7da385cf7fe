// The statement handle of generation 3's SQL engine: one statement text bound
// to one open database.
//
// On a local session the statement owns an expression parser and the list of
// its queries (data_query.h): the top query first, then every UNION part,
// INSERT sub-select and sub-select of an IN in the order the parser makes them.
// The statement is the parser's owner link: it registers the '?' parameters
// of the text (the nodes stay in their trees) and parses the sub-selects the
// expression levels meet.
//
// Parsing a text frees the queries of the previous text and starts from a new
// top query, so a statement may be given one text after another. A failed
// parse leaves the statement without a kind and with no registered parameter;
// it can be given another text.
//
// A prepared statement describes its result; carrying it out is no part of
// this engine. A prepared SELECT's result cursor holds the prepared state (an
// empty canned table, or the source table's cursor with its field map), not
// the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/sql/data_query.h"
#include "gen3/support/expr_parser.h"

namespace varnok3 {

class TDataDirectory;
class TDataSession;

class TQueryStatement : public TExpressionStatementLink {
public:
    // Answers true when a password was supplied and the open should be tried again.
    using TPasswordHook = bool (*)(void* userData, TQueryStatement& statement);
    using TProgressHook = void (*)(void* userData, TQueryStatement& statement, int16_t number, uint8_t* answer);
    using TStatementInfoHook = void (*)(void* userData, TQueryStatement& statement, uint8_t kind, bool live,
                                        bool resultNotOwned, bool selectAll);
    using TValueHook = void (*)(void* userData, TQueryStatement& statement, int16_t value);

    // A local statement on the database, with a new top query.
    explicit TQueryStatement(TDataDirectory& database);
    ~TQueryStatement() override;
    TQueryStatement(const TQueryStatement&) = delete;
    TQueryStatement& operator=(const TQueryStatement&) = delete;

    TDataDirectory& Database() const { return Directory; }
    TDataSession& GetSession() const;
    bool IsRemote() const;
    TExpressionParser& Parser() { return *ExpressionParser; }
    TDataQuery* TopQuery() const { return Top; }
    const std::vector<std::unique_ptr<TDataQuery>>& Queries() const { return QueryList; }
    // The '?' parameter nodes of the last text, in text order (not owned).
    const std::vector<TExpToken*>& Parameters() const { return ParameterList; }

    void SetMaxRowCount(int32_t count);
    void SetPasswordHook(void* userData, TPasswordHook hook);

    // Parses the whole text into the statement's queries (the parse half of
    // preparing): the kind and the select-all flag describe it afterwards.
    // Raises engine error 11949 on the first syntax error.
    void ParseStatement(std::string_view text);
    // Parses the text and prepares every query (RunQueries). Raises engine
    // error 11949 for a syntax or preparation error; the statement can then
    // be given another text.
    void PrepareStatement(std::string_view text);
    // Prepares every query, the last first, so that the queries a query uses
    // are ready before it; takes the kind and the flags from the top query
    // and reports them.
    void RunQueries();

    // Appends a query the parser made (UNION part, INSERT sub-select, sub-select
    // of an IN) and answers its position in the list.
    int32_t AddQuery(std::unique_ptr<TDataQuery> query);
    // A new query list holding a new top query / every query freed, last first.
    void CreateQueries();
    void FreeQueries();
    // The next table number of the text (1-based, in order of appearance).
    int16_t NextTableNumber() { return ++TableCount; }

    bool DoPassword();
    void DoStatus(int16_t number, uint8_t* answer);
    void DoStatementInfo();
    void DoValueCallback(int16_t value);

    // ---- TExpressionStatementLink
    void RegisterParameter(TExpToken* node) override;
    TDataQuery* ParseSubSelect(TExpressionParser& parser) override;

    uint8_t StatementKind = skUnknown;
    bool RequestLive = false;   // set by the owner before preparing
    int32_t MaxRowCount = 0;    // -1 = no limit
    bool Live = false;
    bool ResultNotOwned = false;
    bool SelectAll = false;

    void* ProgressUserData = nullptr;
    TProgressHook ProgressHook = nullptr;
    void* StatementInfoUserData = nullptr;
    TStatementInfoHook StatementInfoHook = nullptr;
    void* ValueUserData = nullptr;
    TValueHook ValueHook = nullptr;

private:
    TDataDirectory& Directory;
    std::unique_ptr<TExpressionParser> ExpressionParser;
    std::vector<std::unique_ptr<TDataQuery>> QueryList;
    TDataQuery* Top = nullptr;
    std::vector<TExpToken*> ParameterList;
    void* PasswordUserData = nullptr;
    TPasswordHook PasswordHook = nullptr;
    int16_t TableCount = 0;
};

}  // namespace varnok3
