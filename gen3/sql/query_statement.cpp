// The statement handle: its queries, its parser and its hooks.
#include "gen3/sql/query_statement.h"

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"

namespace varnok3 {

namespace {

constexpr int32_t SqlErrorCode = 11949;

// Sets and restores the parser's context phrase around a nested parse.
struct TContextKeeper {
    TExpressionParser& Parser;
    std::string Saved;
    explicit TContextKeeper(TExpressionParser& parser) : Parser(parser), Saved(parser.ContextName) {}
    ~TContextKeeper() { Parser.ContextName = Saved; }
    TContextKeeper(const TContextKeeper&) = delete;
    TContextKeeper& operator=(const TContextKeeper&) = delete;
};

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory& database) : Session(database.Session()), Directory(&database) {
    if (IsRemote()) {
        CreateRemote();
    } else {
        ExpressionParser = std::make_unique<TExpressionParser>(this);
        InstallSqlQueryLink();
        CreateQueries();
    }
    database.AddStatement(this);
}

TQueryStatement::~TQueryStatement() {
    // A statement whose database went away has let go of everything already.
    if (Directory == nullptr) return;
    if (IsRemote()) DestroyRemote();
    ParameterList.clear();
    FreeQueries();
    Directory->RemoveStatement(this);
}

TDataDirectory& TQueryStatement::Database() const {
    if (Directory == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED);
    return *Directory;
}

bool TQueryStatement::IsRemote() const { return Session.IsRemote(); }

void TQueryStatement::DirectoryClosing() {
    // Queries hold cursors and database references of the session; the remote
    // result is attached to one of its databases. Both go now, and the
    // statement describes nothing any more.
    if (IsRemote()) DestroyRemote();
    ParameterList.clear();
    FreeQueries();
    StatementKind = skUnknown;
    Live = ResultNotOwned = SelectAll = false;
    Directory = nullptr;
}

void TQueryStatement::SetMaxRowCount(int32_t count) {
    if (count == MaxRowCount) return;
    MaxRowCount = count;
    if (Top != nullptr) Top->MaxRowCount = count;
}

void TQueryStatement::SetPasswordHook(void* userData, TPasswordHook hook) {
    PasswordUserData = userData;
    PasswordHook = hook;
}

void TQueryStatement::ParseStatement(std::string_view text) {
    Database();
    // A remote statement is parsed by the server.
    if (ExpressionParser == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED);
    // A new text starts from a new top query: nothing of the last text remains.
    ParameterList.clear();
    FreeQueries();
    CreateQueries();
    StatementKind = skUnknown;
    Live = ResultNotOwned = SelectAll = false;
    TableCount = 0;
    TExpressionParser& parser = *ExpressionParser;
    parser.ErrorCode = SqlErrorCode;
    parser.TableName.clear();
    parser.ContextName = "SQL statement";
    try {
        parser.SetText(text);
        parser.NextToken();
        Top->ParseQuery(false, false, nullptr);
    } catch (...) {
        // The nodes of a failed parse may be gone: no parameter may point at them.
        ParameterList.clear();
        throw;
    }
    StatementKind = Top->StatementKind;
    SelectAll = Top->SelectAll;
}

void TQueryStatement::PrepareStatement(std::string_view text) {
    if (IsRemote()) {
        PrepareRemote(text);
        return;
    }
    ParseStatement(text);
    try {
        RunQueries();
    } catch (...) {
        // A half-prepared statement describes nothing.
        StatementKind = skUnknown;
        Live = ResultNotOwned = SelectAll = false;
        throw;
    }
}

void TQueryStatement::RunQueries() {
    if (Top == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED);
    StatementKind = Top->StatementKind;
    if (StatementKind == skSelect) {
        Top->RequestLive = RequestLive;
        Top->MaxRowCount = MaxRowCount;
    } else {
        Top->RequestLive = true;
        Top->MaxRowCount = -1;
    }
    for (auto query = QueryList.rbegin(); query != QueryList.rend(); ++query) (*query)->PrepareQuery();
    Live = Top->Live;
    ResultNotOwned = Top->ResultNotOwned;
    SelectAll = Top->SelectAll;
    DoStatementInfo();
}

int32_t TQueryStatement::AddQuery(std::unique_ptr<TDataQuery> query) {
    QueryList.push_back(std::move(query));
    return int32_t(QueryList.size() - 1);
}

void TQueryStatement::CreateQueries() {
    if (IsRemote()) return;
    QueryList.clear();
    QueryList.push_back(std::make_unique<TDataQuery>(*this));
    Top = QueryList.front().get();
    Top->MaxRowCount = MaxRowCount;
}

void TQueryStatement::FreeQueries() {
    while (!QueryList.empty()) QueryList.pop_back();
    Top = nullptr;
}

bool TQueryStatement::DoPassword() { return PasswordHook != nullptr && PasswordHook(PasswordUserData, *this); }

void TQueryStatement::DoStatus(int16_t number, uint8_t* answer) {
    if (ProgressHook != nullptr) ProgressHook(ProgressUserData, *this, number, answer);
}

void TQueryStatement::DoStatementInfo() {
    if (StatementInfoHook != nullptr)
        StatementInfoHook(StatementInfoUserData, *this, StatementKind, Live, ResultNotOwned, SelectAll);
}

void TQueryStatement::DoValueCallback(int16_t value) {
    if (ValueHook != nullptr) ValueHook(ValueUserData, *this, value);
}

void TQueryStatement::RegisterParameter(TExpToken* node) { ParameterList.push_back(node); }

TDataQuery* TQueryStatement::ParseSubSelect(TExpressionParser& parser) {
    // The clause around the sub-select keeps its own context phrase.
    TContextKeeper context(parser);
    auto query = std::make_unique<TDataQuery>(*this);
    TDataQuery* subSelect = query.get();
    AddQuery(std::move(query));
    subSelect->ParseQuery(true, false, nullptr);
    return subSelect;
}

}  // namespace varnok3
