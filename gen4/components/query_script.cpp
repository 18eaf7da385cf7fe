// Scanning and running a query's script, ExecSQL, the statement callbacks and
// the transfers on the open result.
//
// A run prepares and executes one statement at a time through one handle:
// the scanner cuts the next statement out of the whole text (its start line
// and column go with it, so the engine reports errors at their place in the
// script), and the handle of the previous statement, with its result, is
// freed before the next one is prepared. Only the last statement's handle
// survives the run, and with it the result the dataset shows.
#include <memory>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/query.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/field_descriptor.h"
#include "platform/exceptions.h"

namespace varnok4 {

using namespace platform;

namespace {

bool IsDataStatement(uint8_t kind) {
    return kind == skSelect || kind == skInsert || kind == skUpdate || kind == skDelete;
}

}  // namespace

// ---------------------------------------------------------------- scanning

void TVARNOKQuery::SQLChanged(TObject*) {
    FScan = TScanState{};
    if (ComponentState().Contains(csReading)) {
        // The parameters come with the component's stored parameter data.
        ScanNextStatement(false);
        return;
    }
    CloseDataSet();
    ScanNextStatement(FParamCheck);
    DataEvent(dePropertyChange, {});
}

void TVARNOKQuery::ScanNextStatement(bool CreateParams) {
    FSavedScan = FScan;
    const std::string text = FSQL->Text();
    std::string statement;
    if (CreateParams) {
        TVARNOKParams scanned(this);
        scanned.ParseSQL(text, FScan.Position, FScan.Line, FScan.Column, FScan.StartLine, FScan.StartColumn, true,
                         statement);
        // Values given for a name survive a new scan of the text.
        scanned.AssignValues(*FParams);
        FParams->Clear();
        FParams->Assign(&scanned);
    } else {
        FParams->ParseSQL(text, FScan.Position, FScan.Line, FScan.Column, FScan.StartLine, FScan.StartColumn,
                          false, statement);
    }
    FStatementText = statement;
    // The handle, if any, was prepared for another statement.
    FHandleIsCurrent = false;
}

// ---------------------------------------------------------------- callbacks

void TVARNOKQuery::QueryProgressCallback(void* Query, uint16_t Percent, bool& Abort) {
    auto* query = static_cast<TVARNOKQuery*>(Query);
    if (query->OnQueryProgress) query->OnQueryProgress(query, Percent, Abort);
}

void TVARNOKQuery::InstallCallbacks(bool& WantProgress, bool& WantDataLost, bool& WantLog) {
    WantProgress = WantDataLost = WantLog = false;
    TQueryStatement& statement = *FStatement;
    // The dataset's bridges take the dataset as their context.
    void* dataSet = static_cast<TVARNOKDataSet*>(this);
    switch (statement.StatementKind) {
        case skSelect:
        case skInsert:
        case skUpdate:
        case skDelete:
            statement.SetOnQueryProgress(static_cast<void*>(this), &QueryProgressCallback);
            WantProgress = bool(OnQueryProgress);
            break;
        case skAlterTable:
            statement.SetOnProgress(dataSet, &AlterProgressBridge);
            statement.SetOnDataLost(dataSet, &DataLostBridge);
            WantProgress = bool(OnAlterProgress);
            WantDataLost = bool(OnDataLost);
            break;
        case skOptimizeTable:
            statement.SetOnProgress(dataSet, &OptimizeProgressBridge);
            WantProgress = bool(OnOptimizeProgress);
            break;
        case skExportTable:
            statement.SetOnProgress(dataSet, &ExportProgressBridge);
            WantProgress = bool(OnExportProgress);
            break;
        case skImportTable:
            statement.SetOnProgress(dataSet, &ImportProgressBridge);
            WantProgress = bool(OnImportProgress);
            break;
        case skVerifyTable:
            statement.SetOnSteppedProgress(dataSet, &VerifyProgressBridge);
            statement.SetOnLog(dataSet, &VerifyLogBridge);
            WantProgress = bool(OnVerifyProgress);
            WantLog = bool(OnVerifyLog);
            break;
        case skRepairTable:
            statement.SetOnSteppedProgress(dataSet, &RepairProgressBridge);
            statement.SetOnLog(dataSet, &RepairLogBridge);
            WantProgress = bool(OnRepairProgress);
            WantLog = bool(OnRepairLog);
            break;
        case skUpgradeTable:
            statement.SetOnSteppedProgress(dataSet, &UpgradeProgressBridge);
            statement.SetOnLog(dataSet, &UpgradeLogBridge);
            WantProgress = bool(OnUpgradeProgress);
            WantLog = bool(OnUpgradeLog);
            break;
        case skCreateIndex:
            statement.SetOnProgress(dataSet, &IndexProgressBridge);
            statement.SetOnDataLost(dataSet, &DataLostBridge);
            WantProgress = bool(OnIndexProgress);
            WantDataLost = bool(OnDataLost);
            break;
        default:
            break;
    }
}

void TVARNOKQuery::RemoveCallbacks() {
    if (!FStatement) return;
    FStatement->SetOnQueryProgress(nullptr, nullptr);
    FStatement->SetOnProgress(nullptr, nullptr);
    FStatement->SetOnSteppedProgress(nullptr, nullptr);
    FStatement->SetOnDataLost(nullptr, nullptr);
    FStatement->SetOnLog(nullptr, nullptr);
}

void TVARNOKQuery::RollbackScriptTransaction(bool TransactionOpen) {
    TVARNOKDatabase* database = Database();
    if (!TransactionOpen || database == nullptr || !database->InTransaction()) return;
    try {
        database->Rollback();
    } catch (const std::exception&) {
        // The statement's failure is the one to report.
    }
}

// ---------------------------------------------------------------- running the script

TDataCursor* TVARNOKQuery::ExecuteScript() {
    if (FSQL->Count() == 0) DatabaseError("No SQL statement available", this);
    FRowsAffected = 0;
    FExecutionTime = 0;
    bool moreStatements = false;
    bool transactionOpen = false;
    const int32_t textLength = int32_t(FSQL->Text().size());
    const bool createParams = FParamCheck;
    auto atEnd = [&] { return FScan.Position > textLength; };
    // A handle kept from an earlier run belongs to the script's last
    // statement, not to the first one about to run; one prepared before
    // RequestLive changed would give the other kind of result.
    if (FPrepared && (!FHandleIsCurrent || FStatement->RequestLive != FRequestLive)) SetPrepared(false);

    TDataCursor* result = nullptr;
    auto backToFirst = [&] {
        if (!moreStatements) return;
        FScan = TScanState{};
        ScanNextStatement(createParams);
    };
    try {
        for (;;) {
            try {
                try {
                    SetPrepared(true);
                } catch (...) {
                    moreStatements = moreStatements || !atEnd();
                    throw;
                }
                moreStatements = moreStatements || !atEnd();
                TQueryStatement& statement = *FStatement;
                struct TCallbackScope {
                    TVARNOKQuery& Query;
                    ~TCallbackScope() { Query.RemoveCallbacks(); }
                } callbackScope{*this};
                bool wantProgress = false, wantDataLost = false, wantLog = false;
                InstallCallbacks(wantProgress, wantDataLost, wantLog);
                const uint8_t kind = statement.StatementKind;
                if (kind == skStartTransaction) transactionOpen = true;
                if (kind == skRollback || kind == skCommit) transactionOpen = false;
                if (IsDataStatement(kind)) {
                    if (FParams->Count() > 0 && OnGetParams) OnGetParams(this);
                    if (DataSource() != nullptr) SetParamsFromMaster();
                }
                if (BeforeExecute) BeforeExecute(this);
                FPlan->Clear();

                std::vector<std::unique_ptr<TFieldDescriptor>> descriptors;
                std::vector<std::unique_ptr<uint8_t[]>> blobBuffers;
                std::unique_ptr<uint8_t[]> record;
                int blobCount = 0;
                int paramCount = 0;
                int32_t recordLength = 0;
                if (FParams->Count() > 0) {
                    paramCount = FParams->BuildParamValues(descriptors, MaxStatementParams, blobBuffers, blobCount,
                                                           record);
                    // The values lie one after another: the record ends after the last one.
                    if (!descriptors.empty()) {
                        const TFieldDescriptor& last = *descriptors.back();
                        recordLength = int32_t(last.NullOffset()) + 1 + int32_t(last.PhysicalSize());
                    }
                }
                std::vector<const TFieldDescriptor*> descriptorList;
                descriptorList.reserve(descriptors.size());
                for (const auto& descriptor : descriptors) descriptorList.push_back(descriptor.get());

                TDataCursor* cursor = nullptr;
                std::string planText;
                statement.ExecuteStatement(cursor, uint16_t(paramCount), descriptorList.data(), MaxStatementParams,
                                           record.get(), recordLength, FGeneratePlan, planText, wantProgress,
                                           wantDataLost, wantLog);
                result = cursor;
                FRowsAffected += statement.RowsAffected;
                FExecutionTime += statement.ExecutionTime;
                FPlan->SetText(planText);
            } catch (const Exception& e) {
                result = nullptr;
                if (!OnQueryError) {
                    RollbackScriptTransaction(transactionOpen);
                    throw;
                }
                // Every failure gets its own answer: one retry does not
                // become the answer to every later failure.
                TAbortAction action = aaContinue;
                OnQueryError(this, e, action);
                if (action == aaAbort) {
                    RollbackScriptTransaction(transactionOpen);
                    // The program hears the end of the statement it stopped at.
                    if (AfterExecute) AfterExecute(this);
                    throw EAbort();
                }
                if (action == aaRetry) FScan = FSavedScan;
            }
            if (AfterExecute) AfterExecute(this);
            if (atEnd()) break;
            ScanNextStatement(createParams);
            if (FStatementText.empty()) break;
            SetPrepared(false);
        }
    } catch (...) {
        try {
            backToFirst();
        } catch (const std::exception&) {
            // The run's own failure is the one to report.
        }
        throw;
    }
    if (result != nullptr && result->ReadOnly) FReadOnly = true;
    backToFirst();
    return result;
}

void TVARNOKQuery::ExecSQL() {
    CheckInactive();
    SetInUse(iuCursor, true);
    try {
        TDataCursor* cursor = ExecuteScript();
        if (FStatement && FStatement->StatementKind == skSelect) {
            FExecuting = true;
            FExecutedCursor = cursor;
            try {
                Open();
            } catch (...) {
                FExecuting = false;
                FExecutedCursor = nullptr;
                throw;
            }
            FExecuting = false;
            FExecutedCursor = nullptr;
        } else {
            SetInUse(iuCursor, false);
        }
    } catch (...) {
        try {
            SetInUse(iuCursor, false);
        } catch (const std::exception&) {
            // The run's own failure is the one to report.
        }
        throw;
    }
}

// ---------------------------------------------------------------- transfers on the result

void TVARNOKQuery::ImportTable(const std::string& FileName, char Delimiter, bool ReadHeaders,
                               const std::vector<std::string>* Fields, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecimalSeparator) {
    CheckActive();
    ImportFromCursor(*FCursor, FileName, Delimiter, ReadHeaders, Fields, DateFormat, TimeFormat, DecimalSeparator);
}

void TVARNOKQuery::ExportTable(const std::string& FileName, char Delimiter, bool WriteHeaders,
                               const std::vector<std::string>* Fields, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecimalSeparator) {
    CheckActive();
    ExportFromCursor(*FCursor, FileName, Delimiter, WriteHeaders, Fields, DateFormat, TimeFormat, DecimalSeparator);
}

void TVARNOKQuery::LoadFromStream(TStream& Stream) {
    CheckActive();
    LoadFromStreamCursor(*FCursor, Stream);
}

void TVARNOKQuery::SaveToStream(TStream& Stream) {
    CheckActive();
    SaveToStreamCursor(*FCursor, Stream);
}

}  // namespace varnok4
