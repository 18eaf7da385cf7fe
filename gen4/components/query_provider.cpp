// The query's provider operations, the provider statement runner and the
// database component's Execute.
//
// Provider SQL (statements a provider sends, and the statements of update
// objects) runs through a query component like any other SQL: the values of
// its parameters travel to the engine as a parameter record, never as text.
#include <memory>
#include <string>

#include "gen4/components/database_component.h"
#include "gen4/components/query.h"
#include "platform/field_defs.h"
#include "platform/params.h"
#include "platform/sql_text.h"
#include "platform/strings.h"

namespace varnok4 {

using namespace platform;

namespace {

// The parameter items as stored, not resolved to the first item of their name:
// a copy keeps every item with its own name.
TVARNOKParam* StoredItem(const TVARNOKParams& Params, int Index) {
    return static_cast<TVARNOKParam*>(Params.TCollection::Items(Index));
}

class TQueryStatementRunner final : public TProviderStatementRunner {
public:
    int Execute(TVARNOKDatabase& Database, const std::string& SQL, TVARNOKParams* Params,
                ComponentPtr<TDataSet>* ResultSet) override {
        if (ResultSet == nullptr) return Database.Execute(SQL, Params, nullptr);
        // The caller owns the query from here on, also when the statement fails.
        ComponentPtr<TVARNOKQuery> query = CreateComponent<TVARNOKQuery>();
        TVARNOKQuery* running = query.get();
        *ResultSet = std::move(query);
        return Database.Execute(SQL, Params, running);
    }

    void ScanParams(const std::string& SQL, TParams& Params) override {
        TVARNOKParams scanned;
        int32_t position = 1, line = 1, column = 1, startLine = 1, startColumn = 1;
        std::string statement;
        scanned.ParseSQL(SQL, position, line, column, startLine, startColumn, true, statement);
        for (int i = 0; i < scanned.Count(); ++i) {
            const TVARNOKParam* item = StoredItem(scanned, i);
            Params.CreateParam(item->DataType(), item->Name(), ptInput);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- provider operations

std::unique_ptr<TIndexDef> TVARNOKQuery::PSGetDefaultOrder() {
    std::unique_ptr<TIndexDef> order = TVARNOKDBDataSet::PSGetDefaultOrder();
    if (order == nullptr) order = GetIndexForOrderBy(SQL().Text(), this);
    return order;
}

TParams* TVARNOKQuery::PSGetParams() {
    FProviderParams->BeginUpdate();
    try {
        FProviderParams->Clear();
        for (int i = 0; i < FParams->Count(); ++i)
            StoredItem(*FParams, i)->AssignTo(*static_cast<TParam*>(FProviderParams->Add()));
    } catch (...) {
        FProviderParams->EndUpdate();
        throw;
    }
    FProviderParams->EndUpdate();
    return FProviderParams.get();
}

void TVARNOKQuery::PSSetParams(TParams* Params) {
    // The provider's values go to the parameters of their names; the statement
    // decides which parameters exist and in which order they reach the engine.
    if (Params != nullptr && Params->Count() > 0) {
        for (int i = 0; i < Params->Count(); ++i) {
            const TParam* source = Params->Items(i);
            if (TVARNOKParam* param = FParams->FindParam(source->Name())) param->Assign(source);
        }
    }
    Close();
}

std::string TVARNOKQuery::PSGetTableName() { return GetTableNameFromSQL(SQL().Text()); }

void TVARNOKQuery::PSExecute() { ExecSQL(); }

void TVARNOKQuery::PSSetCommandText(const std::string& CommandText) {
    if (CommandText.empty()) return;
    TStringList text;
    text.SetText(CommandText);
    SetSQL(text);
}

// ---------------------------------------------------------------- the database's Execute

int TVARNOKDatabase::Execute(const std::string& SQL, const TVARNOKParams* Params, TVARNOKQuery* Query) {
    Open();
    ComponentPtr<TVARNOKQuery> temporary;
    if (Query == nullptr) {
        temporary = CreateComponent<TVARNOKQuery>();
        Query = temporary.get();
    }
    Query->Close();
    Query->SetSessionName(SessionName());
    Query->SetDatabaseName(DatabaseName());
    TStringList text;
    text.SetText(SQL);
    Query->SetSQL(text);
    if (Params != nullptr) {
        // A statement that names its parameters takes the values by name, so a
        // list in another order cannot put a value at the wrong marker; a
        // statement whose parameters were not collected takes the list as it is.
        if (Query->Params().Count() > 0) Query->Params().AssignValues(*Params);
        else Query->Params().Assign(Params);
    }
    Query->ExecSQL();
    return Query->RowsAffected();
}

TProviderStatementRunner& QueryStatementRunner() {
    static TQueryStatementRunner runner;
    return runner;
}

}  // namespace varnok4
