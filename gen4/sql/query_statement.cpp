// The statement handle, local mode: registration with its database, parsing a
// statement text into a fresh root query, and what the expression parser asks
// of the statement (sub-selects, parameter markers).
#include "gen4/sql/query_statement.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

TQueryStatement::TQueryStatement(TDataDirectory& directory)
    : TSafeObject(SafeObjectKind::Statement), Directory(directory) {
    Directory.AddStatement(this);
    Parser = std::make_unique<TExpressionParser>(this, this);
    Verifier = std::make_unique<TExpressionVerifier>(this);
}

TQueryStatement::~TQueryStatement() {
    Directory.RemoveStatement(this);
    RootQuery.reset();
    ParamTokens.clear();
}

void TQueryStatement::PrepareStatement(const std::string& text, int32_t startLine, int32_t startColumn) {
    // A handle prepared again starts over: the old query and its parameter
    // tokens belong to the first text.
    RootQuery.reset();
    ParamTokens.clear();
    PlanLines.clear();
    RootQuery = std::make_unique<TDataQuery>(*this);

    Parser->ErrorCode = SqlParseErrorCode;
    Parser->DatabaseName = GetDatabaseName();
    Parser->TableName.clear();
    Parser->ContextText = "SQL statement";
    Parser->Query = RootQuery.get();
    Parser->SetText(text, startLine, startColumn);
    Parser->NextToken();
    Verifier->ErrorCode = SqlParseErrorCode;
    Verifier->DatabaseName = Parser->DatabaseName;
    Verifier->TableName.clear();
    Verifier->ContextText = "SQL statement";

    RootQuery->ParseQuery(nullptr);
    StatementKind = RootQuery->StatementKind;
    if (StatementKind == skSelect) {
        RootQuery->RequestLive = RequestLive;
        RootQuery->MaxRowCount = MaxRowCount;
    } else {
        RootQuery->RequestLive = true;
        RootQuery->MaxRowCount = -1;
    }
    ParamCount = uint32_t(ParamTokens.size());
}

TDataSession& TQueryStatement::GetSession() const { return Directory.GetSession(); }

std::string TQueryStatement::GetDatabaseName() const { return Directory.GetDisplayName(); }

uint16_t TQueryStatement::GetProgressStep() const { return Directory.GetProgressStep(); }

int64_t TQueryStatement::GetServerVersion() const { return Directory.GetServerVersion(); }

bool TQueryStatement::IsRemote() const { return Directory.IsRemote(); }

void TQueryStatement::RaiseExecutionError(const std::string& messageText) {
    GetSession().Engine().RaiseEngineError(VARNOK_SQLEXEC,
                                           {.DatabaseName = GetDatabaseName(), .MessageText = messageText});
}

void TQueryStatement::RebindCallbacks(void* thread) {
    if (QueryProgressCallback.Installed()) QueryProgressCallback.Context = thread;
    if (ProgressCallback.Installed()) ProgressCallback.Context = thread;
    if (SteppedProgressCallback.Installed()) SteppedProgressCallback.Context = thread;
    if (DataLostCallback.Installed()) DataLostCallback.Context = thread;
    if (LogCallback.Installed()) LogCallback.Context = thread;
}

void* TQueryStatement::CreateSubQuery(void* outerQuery) {
    auto* outer = static_cast<TDataQuery*>(outerQuery);
    auto* query = new TDataQuery(*this);
    outer->AddSubQuery(query);
    query->SubQueryRole = sqExpression;
    query->ParentQuery = outer;
    return query;
}

std::string TQueryStatement::ParseSubQuery(TExpressionParser& parser, void* subQuery, void* outerQuery) {
    auto* query = static_cast<TDataQuery*>(subQuery);
    // The outer statement's context comes back for the rest of its text.
    const std::string parserContext = parser.ContextText;
    const std::string verifierContext = Verifier->ContextText;
    query->ParseQuery(static_cast<TDataQuery*>(outerQuery));
    parser.ContextText = parserContext;
    Verifier->ContextText = verifierContext;
    return query->StatementText;
}

void TQueryStatement::AddParameter(TExpToken* node) { ParamTokens.push_back(node); }

}  // namespace varnok4
