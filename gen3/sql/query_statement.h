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
// On a remote session the statement has no parser and no queries: it is the
// handle of a statement on the database server (query_statement_remote.cpp).
// Preparing sends the text, answers the server's callbacks meanwhile, and from
// server version 3.09 opens the server's result as an attached remote cursor.
// A prepare may run a transaction statement on the server, so it is never sent
// again after a lost connection (11276 instead).
//
// The statement registers with its database from creation to destruction; a
// database that goes away first makes it free its queries and its remote
// result, and a later prepare is refused.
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

#include "gen3/engine/tables/data_directory.h"

namespace varnok3 {

class TDataCursor;
class TDataSession;

class TQueryStatement : public TExpressionStatementLink, public TDirectoryStatement {
public:
    // Answers true when a password was supplied and the open should be tried again.
    using TPasswordHook = bool (*)(void* userData, TQueryStatement& statement);
    using TProgressHook = void (*)(void* userData, TQueryStatement& statement, int16_t number, uint8_t* answer);
    using TStatementInfoHook = void (*)(void* userData, TQueryStatement& statement, uint8_t kind, bool live,
                                        bool resultNotOwned, bool selectAll);
    using TValueHook = void (*)(void* userData, TQueryStatement& statement, int16_t value);

    // A statement on the database, registered with it: locally with a new top
    // query; on a remote session a new statement of the server (CREATESTMT).
    explicit TQueryStatement(TDataDirectory& database);
    ~TQueryStatement() override;
    TQueryStatement(const TQueryStatement&) = delete;
    TQueryStatement& operator=(const TQueryStatement&) = delete;

    // The database; raises when it has gone away (see DirectoryClosing).
    TDataDirectory& Database() const;
    bool HasDatabase() const { return Directory != nullptr; }
    TDataSession& GetSession() const { return Session; }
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

    // ---- Remote statements (query_statement_remote.cpp) ------------------------------
    uint32_t GetServerStatementHandle() const { return ServerStatementHandle; }
    // The server's result of the last prepared SELECT (servers from 3.09), and
    // the database it is attached to ("Remote_Query" for a canned result, the
    // live table's database otherwise); null before.
    TDataCursor* RemoteResultCursor() const { return RemoteResult.get(); }
    TDataDirectory* RemoteResultDatabase() const { return ResultDatabase; }
    const std::string& RemoteResultDatabaseName() const { return ResultDatabaseName; }
    // Sends the finished request and waits for its reply, answering callbacks;
    // one retry after a lost connection when the request may be sent again.
    void SendAndWait();
    // Receives replies, answering the server's callbacks, until one that is not
    // a callback; its code.
    uint16_t WaitForReply();
    // Opens the server's result from the reply that describes it / closes it.
    void OpenRemoteResult();
    void CloseRemoteResult();
    // The session's request steps.
    void EnsureConnected();
    void SetRequestCode(uint16_t code);
    void BeginRequest();
    void WriteRequestField(const void* data, int32_t length);
    void FinishRequest();
    void SendRequest();
    void ReceiveReplyFrame();
    uint16_t GetReplyCode() const;
    int32_t ReadReplyField(void* buffer, int32_t capacity);
    void CheckReplyError();

    // ---- TDirectoryStatement: the database goes away first.
    void DirectoryClosing() override;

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
    // Remote halves of creation, destruction and preparation.
    void CreateRemote();
    void DestroyRemote() noexcept;
    void PrepareRemote(std::string_view text);
    // The kind and the result flags of a prepare reply or a statement-information
    // callback; from 3.09 a SELECT's result is opened again.
    void ReadStatementInfo();
    // Serves a server callback of `kind` (its fields follow in the reply): the
    // answer's fields, none when the kind asks for no answer.
    std::vector<uint8_t> ServeCallback(uint16_t kind);

    TDataSession& Session;
    TDataDirectory* Directory;  // null once the database has gone away
    std::unique_ptr<TExpressionParser> ExpressionParser;
    std::vector<std::unique_ptr<TDataQuery>> QueryList;
    TDataQuery* Top = nullptr;
    std::vector<TExpToken*> ParameterList;
    void* PasswordUserData = nullptr;
    TPasswordHook PasswordHook = nullptr;
    int16_t TableCount = 0;
    // Remote sessions only.
    uint32_t ServerStatementHandle = 0;
    std::string ResultDatabaseName;
    TDataDirectory* ResultDatabase = nullptr;  // a reference of the session's, released on close
    std::unique_ptr<TDataCursor> RemoteResult;
};

}  // namespace varnok3
