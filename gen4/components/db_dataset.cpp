// The database-bound dataset: names, the counted binding to a database
// component, and the provider's transactions and statements.
#include "gen4/components/db_dataset.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <string_view>
#include <exception>

#include "gen4/components/database_component.h"
#include "gen4/components/params.h"
#include "gen4/components/query.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/text_utils.h"
#include "platform/params.h"
#include "platform/sametext.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr size_t MaxNameLength = 255;
constexpr int MaxInUseReason = 15;

std::atomic<TProviderStatementRunner*> StatementRunner{nullptr};

uint16_t ReasonBit(int Reason) {
    assert(Reason >= 0 && Reason <= MaxInUseReason);
    return uint16_t(1u << unsigned(Reason & MaxInUseReason));
}

// The installed runner, else the query component's.
TProviderStatementRunner& RequireRunner() {
    TProviderStatementRunner* runner = StatementRunner.load();
    return runner != nullptr ? *runner : QueryStatementRunner();
}

}  // namespace

TProviderStatementRunner* RegisterProviderStatementRunner(TProviderStatementRunner* Runner) {
    return StatementRunner.exchange(Runner);
}

// ---------------------------------------------------------------- life

TVARNOKDBDataSet::~TVARNOKDBDataSet() {
    if (FDatabase == nullptr) return;
    FInUse = 0;
    try {
        ReleaseDatabase();
    } catch (const std::exception&) {
        // Nobody is left to report to; the database no longer lists this dataset.
    }
}

void TVARNOKDBDataSet::CloseDataSet() { Close(); }

// ---------------------------------------------------------------- names

void TVARNOKDBDataSet::SetDatabaseName(const std::string& Value) {
    if (ComponentState().Contains(csReading)) {
        FDatabaseName = Value;
        return;
    }
    const std::string name = SlashesToBackslashes(Value).substr(0, MaxNameLength);
    if (name == FDatabaseName) return;
    CheckInactive();
    BindingChanging();
    // A provider transaction or a table operation holds the database even
    // while the dataset is closed.
    if (FInUse != 0) DatabaseError("Cannot perform this operation on an open database", this);
    FDatabaseName = name;
    DataEvent(dePropertyChange, 0);
}

void TVARNOKDBDataSet::SetSessionName(const std::string& Value) {
    if (Value == FSessionName) return;
    CheckInactive();
    BindingChanging();
    FSessionName = Value;
    DataEvent(dePropertyChange, 0);
}

// ---------------------------------------------------------------- the binding

bool TVARNOKDBDataSet::SetInUse(int Reason, bool Value) {
    const bool previous = (FInUse & ReasonBit(Reason)) != 0;
    if (Value && !previous) {
        // The reason joins only once the database is held: a failed bind adds nothing.
        if (FInUse == 0) BindDatabase();
        FInUse |= ReasonBit(Reason);
    } else if (!Value && previous) {
        FInUse &= uint16_t(~ReasonBit(Reason));
        if (FInUse == 0) ReleaseDatabase();
    }
    return previous;
}

void TVARNOKDBDataSet::BindDatabase() {
    TVARNOKEngine& engine = RequireGlobalEngine();
    // A database component read before the session it names existed is still
    // bound to the default session: it moves to its own session now.
    if (!FSessionName.empty() && !FDatabaseName.empty()) {
        TVARNOKSession* session = engine.FindSession(FSessionName);
        TVARNOKSession* defaultSession = GetDefaultSession();
        if (session != nullptr && session != defaultSession && session->FindDatabase(FDatabaseName) == nullptr &&
            defaultSession != nullptr) {
            if (TVARNOKDatabase* stray = defaultSession->FindDatabase(FDatabaseName)) stray->BindSession(true);
        }
    }
    TVARNOKDatabase* database = engine.GetSession(FSessionName)->OpenDatabase(FDatabaseName);
    database->RegisterClient(this);
    FDatabase = database;
}

void TVARNOKDBDataSet::ReleaseDatabase() {
    TVARNOKDatabase* database = FDatabase;
    if (database == nullptr) return;
    FDatabase = nullptr;
    database->UnRegisterClient(this);
    // The session may close the database, or free it when it is temporary.
    if (TVARNOKSession* session = database->Session()) session->CloseDatabase(database);
}

TVARNOKDBDataSet::TInUseScope::TInUseScope(TVARNOKDBDataSet& DataSet, int Reason)
    : FDataSet(DataSet), FReason(Reason), FExceptions(std::uncaught_exceptions()) {
    FWasInUse = DataSet.SetInUse(Reason, true);
}

TVARNOKDBDataSet::TInUseScope::~TInUseScope() noexcept(false) {
    if (std::uncaught_exceptions() > FExceptions) {
        try {
            FDataSet.SetInUse(FReason, FWasInUse);
        } catch (const std::exception&) {
            // The failure that ends the scope is the one to report.
        }
        return;
    }
    FDataSet.SetInUse(FReason, FWasInUse);
}

void TVARNOKDBDataSet::OpenCursor(bool InfoQuery) {
    SetInUse(iuCursor, true);
    TVARNOKDataSet::OpenCursor(InfoQuery);
}

void TVARNOKDBDataSet::CloseCursor() {
    try {
        TVARNOKDataSet::CloseCursor();
    } catch (...) {
        try {
            SetInUse(iuCursor, false);
        } catch (const std::exception&) {
            // The close's own failure is the one to report.
        }
        throw;
    }
    SetInUse(iuCursor, false);
}

// ---------------------------------------------------------------- provider transactions

bool TVARNOKDBDataSet::PSInTransaction() {
    TVARNOKEngine* engine = GetGlobalEngine();
    TVARNOKSession* session = engine != nullptr ? engine->FindSession(FSessionName) : nullptr;
    if (session == nullptr) return false;
    TVARNOKDatabase* database = session->FindDatabase(FDatabaseName);
    return database != nullptr && database->InTransaction();
}

void TVARNOKDBDataSet::PSStartTransaction() {
    const bool wasInUse = SetInUse(iuProvider, true);
    try {
        FDatabase->StartTransaction();
    } catch (...) {
        // A transaction this dataset already runs keeps its hold on the database.
        try {
            SetInUse(iuProvider, wasInUse);
        } catch (const std::exception&) {
            // The start's own failure is the one to report.
        }
        throw;
    }
}

void TVARNOKDBDataSet::PSEndTransaction(bool Commit) {
    try {
        if (FDatabase != nullptr) {
            if (Commit) FDatabase->Commit(true);
            else FDatabase->Rollback();
        }
    } catch (...) {
        try {
            SetInUse(iuProvider, false);
        } catch (const std::exception&) {
            // The end's own failure is the one to report.
        }
        throw;
    }
    SetInUse(iuProvider, false);
}

// ---------------------------------------------------------------- provider statements

int TVARNOKDBDataSet::PSExecuteStatement(const std::string& SQL, TParams* Params,
                                         ComponentPtr<TDataSet>* ResultSet) {
    TInUseScope scope(*this, iuProvider);
    TProviderStatementRunner& runner = RequireRunner();
    std::unique_ptr<TVARNOKParams> copy;
    if (Params != nullptr && Params->Count() > 0) {
        copy = std::make_unique<TVARNOKParams>(this);
        for (int i = 0; i < Params->Count(); ++i) {
            const TParam* source = Params->Items(i);
            TVARNOKParam* param = copy->Add();
            param->SetName(source->Name());
            param->SetDataType(source->DataType());
            if (!source->Value().IsEmpty()) param->SetValue(source->Value());
            param->SetBound(source->Bound());
        }
    }
    return runner.Execute(*FDatabase, SQL, copy.get(), ResultSet);
}

bool TVARNOKDBDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
    if (TVARNOKDataSet::PSUpdateRecord(UpdateKind, Delta)) return true;
    if (UpdateObject() == nullptr || Delta == nullptr) return false;
    const std::string text = UpdateObject()->GetSQL(UpdateKind);
    if (text.empty()) return false;
    TParams params;
    RequireRunner().ScanParams(text, params);
    static constexpr std::string_view OldPrefix = "OLD_";
    for (int i = 0; i < params.Count(); ++i) {
        TParam* param = params.Items(i);
        const std::string& name = param->Name();
        const bool old = name.size() >= OldPrefix.size() && SameText(name.substr(0, OldPrefix.size()), OldPrefix);
        TField* field = Delta->FindField(old ? name.substr(OldPrefix.size()) : name);
        if (field == nullptr) continue;
        Variant value = old ? field->OldValue() : field->NewValue();
        if (!old && value.IsEmpty()) value = field->OldValue();
        param->AssignFieldValue(field, value);
    }
    if (PSExecuteStatement(text, &params, nullptr) == 0)
        DatabaseError("Record not found or changed by another user", this);
    return true;
}

}  // namespace varnok4
