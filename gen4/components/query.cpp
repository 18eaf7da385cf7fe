// The query component: settings, preparing, the dataset slots, the data link
// and master-detail.
//
// The statement handle holds the database for in-use reason iuPrepared, so a
// query can be prepared while closed; the handle owns the result cursor of its
// last execution (live or canned), which the dataset only borrows.
#include "gen4/components/query.h"

#include <memory>

#include "gen4/components/database_component.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/query_statement.h"
#include "platform/params.h"

namespace varnok4 {

using namespace platform;

// ---------------------------------------------------------------- life

TVARNOKQuery::TVARNOKQuery(TComponent* AOwner)
    : TVARNOKDBDataSet(AOwner),
      FPlan(std::make_unique<TStringList>()),
      FSQL(std::make_unique<TStringList>()),
      FParams(std::make_unique<TVARNOKParams>(this)),
      FProviderParams(std::make_unique<TParams>()),
      FDataLink(std::make_unique<TVARNOKQueryDataLink>(*this)) {
    // Changes made directly through SQL() arrive here too, not just those from SetSQL. The handler
    // holds this, so the destructor takes it off first.
    FSQL->OnChange = [this](TObject* Sender) { SQLChanged(Sender); };
}

TVARNOKQuery::~TVARNOKQuery() {
    // The framework closed the dataset in BeforeDestruction; the handle and the
    // database it holds go here, before the base lets the database go.
    FSQL->OnChange = nullptr;
    // An exception leaving a destructor would end the program.
    try {
        CloseDataSet();
    } catch (const std::exception&) {
        // Nobody is left to report to.
    }
    // Repeated in case CloseDataSet threw before it came to free the handle.
    FStatement.reset();
    FPrepared = false;
    // Unhooks the link while the query's members still exist, as its notifications call back into
    // the query.
    FDataLink->SetDataSource(nullptr);
}

// ---------------------------------------------------------------- settings

void TVARNOKQuery::SetSQL(const TStrings& Value) {
    if (Value.Text() == FSQL->Text()) return;
    // Reached after the text comparison, so assigning the same script leaves an open query open.
    CloseDataSet();
    FSQL->BeginUpdate();
    try {
        FSQL->Assign(&Value);
    } catch (...) {
        FSQL->EndUpdate();
        throw;
    }
    FSQL->EndUpdate();
}

void TVARNOKQuery::SetParams(const TVARNOKParams& Value) { FParams->AssignValues(Value); }

bool TVARNOKQuery::ParamDataStored(const TVARNOKQuery* Ancestor) const {
    return FParams->ShouldStore(Ancestor != nullptr ? &Ancestor->Params() : nullptr);
}

void TVARNOKQuery::SetMaxRowCount(int32_t Value) {
    if (Value == FMaxRowCount) return;
    FMaxRowCount = Value;
    // A new handle gets the limit in SetPrepared; this reaches one that already exists.
    if (FStatement) FStatement->SetMaxRowCount(Value);
}

void TVARNOKQuery::SetReadOnly(bool Value) {
    if (Value == FReadOnly) return;
    // Setting the value it already has is allowed on an open query, because the comparison comes
    // first.
    CheckInactive();
    FReadOnly = Value;
}

TDataSource* TVARNOKQuery::DataSource() const { return FDataLink->DataSource(); }

void TVARNOKQuery::SetDataSource(TDataSource* Value) {
    if (Value != nullptr && IsLinkedTo(Value)) DatabaseError("Circular data links are not allowed", this);
    FDataLink->SetDataSource(Value);
}

// ---------------------------------------------------------------- preparing

void TVARNOKQuery::SetPrepared(bool Value) {
    // Comes before the comparison, so even a call that would change nothing requires a closed
    // query.
    CheckInactive();
    if (Value == FPrepared) return;
    if (!Value) {
        // The handle goes before the hold on the database that it works on.
        FreeStatement();
        SetInUse(iuPrepared, false);
        return;
    }
    if (FStatementText.empty()) DatabaseError("No SQL statement available", this);
    // Remembers whether the reason was already held, so that a failure below gives back just what
    // this call took.
    const bool wasInUse = SetInUse(iuPrepared, true);
    try {
        TDataDirectory* directory = Database() != nullptr ? Database()->DataDirectory() : nullptr;
        if (directory == nullptr) DatabaseError("Cannot perform this operation on a closed database", this);
        // Kept in a local until preparing succeeds; on an exception it is destroyed here, and
        // FStatement and FPrepared keep their earlier values.
        auto statement = std::make_unique<TQueryStatement>(*directory);
        statement->RequestLive = FRequestLive;
        statement->SetMaxRowCount(FMaxRowCount);
        // The start line and column tell the statement where it stands within the whole script.
        statement->PrepareStatement(FStatementText, FScan.StartLine, FScan.StartColumn);
        FStatement = std::move(statement);
    } catch (...) {
        if (!wasInUse) {
            try {
                SetInUse(iuPrepared, false);
            } catch (const std::exception&) {
                // The preparation's own failure is the one to report.
            }
        }
        throw;
    }
    FPrepared = true;
    FHandleIsCurrent = true;
}

void TVARNOKQuery::FreeStatement() {
    FStatement.reset();
    FPrepared = false;
    FHandleIsCurrent = false;
}

// ---------------------------------------------------------------- dataset slots

TDataCursor* TVARNOKQuery::CreateHandle() {
    // During ExecSQL the script has already run, so its result is handed over; running it again
    // would repeat its changes.
    if (FExecuting) return FExecutedCursor;
    return ExecuteScript();
}

void TVARNOKQuery::DestroyHandle() { FCursor = nullptr; }

void TVARNOKQuery::CloseDataSet() {
    // Closing comes first because SetPrepared refuses an open query.
    Close();
    SetPrepared(false);
    // SetPrepared returns early when nothing is prepared; this gives up the reason in that case as
    // well.
    SetInUse(iuPrepared, false);
}

bool TVARNOKQuery::SetInUse(int Reason, bool Value) {
    // Masks out the reason being dropped; if no other remains, the handle is freed before the base
    // can let the database go. With bits 0 and 1 set, dropping iuPrepared (bit 1) leaves 1 and the
    // handle stays; with bit 1 alone the rest is 0 and it is freed.
    if (!Value && (InUse() & ~uint16_t(1u << unsigned(Reason))) == 0) FreeStatement();
    return TVARNOKDBDataSet::SetInUse(Reason, Value);
}

bool TVARNOKQuery::GetCanModify() { return TVARNOKDBDataSet::GetCanModify() && !FReadOnly; }

void TVARNOKQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
    MasterFields.clear();
    DetailFields.clear();
    TDataSource* source = DataSource();
    if (source == nullptr || source->DataSet() == nullptr) return;
    TDataSet& master = *source->DataSet();
    for (int i = 0; i < FParams->Count(); ++i) {
        const std::string& name = FParams->Items(i)->Name();
        TField* masterField = master.FindField(name);
        // A parameter without a master field of its name takes no part in the link.
        if (masterField == nullptr) continue;
        MasterFields.push_back(masterField);
        if (TField* detailField = FindField(name)) DetailFields.push_back(detailField);
    }
}

// ---------------------------------------------------------------- master-detail

void TVARNOKQuery::RefreshFromMaster() {
    DisableControls();
    try {
        TDataSet* master = FDataLink->DataSet();
        // A closed master leaves the query's present result in place. In dsSetKey the master's
        // buffer holds search values, not a record to follow.
        if (master != nullptr && master->Active() && master->State() != dsSetKey) {
            // Reopening runs the script again, which is how the new master values take effect; the
            // controls stay disabled so that they don't show the closed state in between.
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TVARNOKQuery::SetParamsFromMaster() {
    TDataSet* master = FDataLink->DataSet();
    if (master == nullptr) return;
    master->FieldDefs().Update();
    for (int i = 0; i < FParams->Count(); ++i) {
        TVARNOKParam* param = FParams->Items(i);
        // A bound parameter was given its value explicitly and keeps it.
        if (param->Bound()) continue;
        param->AssignField(master->FieldByName(param->Name()));
        // Still unbound: the next master record gives its value again.
        param->SetBound(false);
    }
}

void TVARNOKQueryDataLink::ActiveChanged() {
    if (FQuery.Active()) FQuery.RefreshFromMaster();
}

void TVARNOKQueryDataLink::RecordChanged(TField* Field) {
    // A null Field means that the record as a whole changed; an edit to a single master field does
    // not run the query again.
    if (Field == nullptr && FQuery.Active()) FQuery.RefreshFromMaster();
}

void TVARNOKQueryDataLink::CheckBrowseMode() {
    if (FQuery.Active()) FQuery.CheckBrowseMode();
}

TDataSet* TVARNOKQueryDataLink::GetDetailDataSet() const { return &FQuery; }

}  // namespace varnok4
