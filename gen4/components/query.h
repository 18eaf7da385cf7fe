// The dataset that runs SQL.
//
// `SQL` is a script: statements separated by ";". Opening the query, or
// `ExecSQL`, runs the statements one after another through one statement
// handle on the database component's open database; the result of the last
// SELECT becomes the dataset's cursor, so grids show it as they show a table.
// A ":name" in the text is a parameter: the script scanner collects the names
// of the current statement into `Params` and hands the engine "?" markers, so
// values travel as values and never become statement text.
//
// Per statement the query raises `BeforeExecute` and `AfterExecute`, forwards
// the engine's progress, log and data-loss callbacks to its events, and on a
// failure asks `OnQueryError` whether to go on with the next statement, run the
// same one again or stop. `RowsAffected` and `ExecutionTime` sum the last run;
// `Plan` holds the plan of its last statement when `GeneratePlan` is set.
//
// Files: query.cpp (the component, its settings, preparing, the data link,
// master-detail), query_script.cpp (scanning and running the script,
// ExecSQL, the statement callbacks), query_provider.cpp (the provider
// operations, the provider statement runner and the database's Execute).
//
// Invariants:
// - `Prepared()` is true exactly while a statement handle exists; the handle
//   belongs to the statement that was current last.
// - After a run of several statements the scanner, the current statement
//   text and `Params` describe the first statement again.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/db_dataset.h"
#include "gen4/components/params.h"
#include "platform/data_source.h"
#include "platform/strings.h"

namespace platform {
class TIndexDef;
class TParams;
class TStream;
}  // namespace platform

namespace varnok4 {

class TQueryStatement;
class TVARNOKQuery;

// The answer of `OnQueryError`.
enum TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

// `Abort` starts false; true stops the statement's row generation.
using TAbortProgressEvent = std::function<void(platform::TObject* Sender, uint16_t PercentDone, bool& Abort)>;
// `Action` starts as aaContinue on every call.
using TAbortErrorEvent =
    std::function<void(platform::TObject* Sender, const std::exception& E, TAbortAction& Action)>;

// The link from a query to its master data source: a master that opens,
// closes or scrolls runs the query again with the master's values.
class TVARNOKQueryDataLink : public platform::TDetailDataLink {
public:
    explicit TVARNOKQueryDataLink(TVARNOKQuery& Query) : FQuery(Query) {}

protected:
    void ActiveChanged() override;
    void RecordChanged(platform::TField* Field) override;
    void CheckBrowseMode() override;
    platform::TDataSet* GetDetailDataSet() const override;

private:
    TVARNOKQuery& FQuery;
};

class TVARNOKQuery : public TVARNOKDBDataSet {
public:
    explicit TVARNOKQuery(platform::TComponent* AOwner);
    ~TVARNOKQuery() override;

    // ---- Settings (query.cpp)
    // The script. A change of its text closes the query, drops the statement
    // handle and scans the first statement again.
    platform::TStrings& SQL() const { return *FSQL; }
    // A different text replaces the lines as one change.
    void SetSQL(const platform::TStrings& Value);
    TVARNOKParams& Params() const { return *FParams; }
    // Takes the values of the same-named parameters of Value.
    void SetParams(const TVARNOKParams& Value);
    // `Params` is stored with the component (as "ParamData") when this holds.
    bool ParamDataStored(const TVARNOKQuery* Ancestor) const;
    bool ParamCheck() const { return FParamCheck; }
    void SetParamCheck(bool Value) { FParamCheck = Value; }
    bool RequestLive() const { return FRequestLive; }
    void SetRequestLive(bool Value) { FRequestLive = Value; }
    int32_t MaxRowCount() const { return FMaxRowCount; }
    // Also changes the limit of a prepared statement.
    void SetMaxRowCount(int32_t Value);
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value);
    bool GeneratePlan() const { return FGeneratePlan; }
    void SetGeneratePlan(bool Value) { FGeneratePlan = Value; }
    const platform::TStrings& Plan() const { return *FPlan; }
    std::string EngineVersion() const { return "4.26 Build 3"; }
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
    // The master data source. "Circular data links are not allowed" when its
    // dataset is linked to this query.
    platform::TDataSource* DataSource() const;
    void SetDataSource(platform::TDataSource* Value);
    platform::TDataSource* GetDataSource() const override { return DataSource(); }

    // ---- Preparing and running (query.cpp, query_script.cpp)
    bool Prepared() const { return FPrepared; }
    // True prepares the current statement ("No SQL statement available" when
    // it is empty); false drops the handle. Only while the query is closed.
    void SetPrepared(bool Value);
    // Runs the script; the query opens only when the last statement is a SELECT.
    void ExecSQL();
    int32_t RowsAffected() const { return FRowsAffected; }
    double ExecutionTime() const { return FExecutionTime; }
    // The handle of the current statement while prepared, else nullptr.
    TQueryStatement* StatementHandle() const { return FStatement.get(); }
    // The text of the current statement, parameters replaced by "?".
    const std::string& StatementText() const { return FStatementText; }

    // ---- Dataset slots
    TDataCursor* CreateHandle() override;
    // The result cursor belongs to the statement: it is forgotten, not freed.
    void DestroyHandle() override;
    void CloseDataSet() override;
    bool SetInUse(int Reason, bool Value) override;
    void GetDetailLinkFields(std::vector<platform::TField*>& MasterFields,
                             std::vector<platform::TField*>& DetailFields) override;

    // ---- Transfers on the open result (refused while closed)
    void ImportTable(const std::string& FileName, char Delimiter, bool ReadHeaders,
                     const std::vector<std::string>* Fields, const std::string& DateFormat,
                     const std::string& TimeFormat, char DecimalSeparator);
    void ExportTable(const std::string& FileName, char Delimiter, bool WriteHeaders,
                     const std::vector<std::string>* Fields, const std::string& DateFormat,
                     const std::string& TimeFormat, char DecimalSeparator);
    void LoadFromStream(platform::TStream& Stream);
    void SaveToStream(platform::TStream& Stream);

    // ---- Master-detail (query.cpp)
    // Re-opens an open query after the master opened, closed or scrolled.
    void RefreshFromMaster();
    // Gives each unbound parameter the value of the master's field of its name.
    void SetParamsFromMaster();

    // ---- Provider support (query_provider.cpp)
    std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder() override;
    platform::TParams* PSGetParams() override;
    void PSSetParams(platform::TParams* Params) override;
    std::string PSGetTableName() override;
    void PSExecute() override;
    void PSSetCommandText(const std::string& CommandText) override;

    // ---- Events
    TAbortProgressEvent OnQueryProgress;
    TProgressEvent OnSaveProgress;  // published; not raised by the query
    platform::TNotifyEvent OnGetParams;
    platform::TNotifyEvent BeforeExecute;
    platform::TNotifyEvent AfterExecute;
    TAbortErrorEvent OnQueryError;

protected:
    bool GetCanModify() override;
    void BindingChanging() override { CloseDataSet(); }

private:
    friend class TVARNOKQueryDataLink;

    // The scanner's place: the next statement, and the start of the current one.
    struct TScanState {
        int32_t Position = 1, Line = 1, Column = 1, StartLine = 1, StartColumn = 1;
    };

    // The in-use reason of a prepared statement handle.
    static constexpr int iuPrepared = 1;

    // The SQL list's change notification.
    void SQLChanged(platform::TObject* Sender);
    // Drops the statement handle (and with it its result cursor).
    void FreeStatement();
    // The kind table: the statement's callbacks for its kind, and the Want
    // flags a server is asked to honour.
    void InstallCallbacks(bool& WantProgress, bool& WantDataLost, bool& WantLog);
    void RemoveCallbacks();
    // Rolls back the database component's transaction that this run started.
    void RollbackScriptTransaction(bool TransactionOpen);
    void ScanNextStatement(bool CreateParams);
    // Runs the whole script; the last SELECT's result cursor, else nullptr.
    TDataCursor* ExecuteScript();
    static void QueryProgressCallback(void* Query, uint16_t Percent, bool& Abort);

    std::unique_ptr<TQueryStatement> FStatement;
    std::unique_ptr<platform::TStringList> FPlan;
    std::unique_ptr<platform::TStringList> FSQL;
    bool FGeneratePlan = false;
    bool FPrepared = false;
    std::unique_ptr<TVARNOKParams> FParams;
    std::unique_ptr<platform::TParams> FProviderParams;
    std::string FStatementText;
    TScanState FScan;
    TScanState FSavedScan;
    std::unique_ptr<TVARNOKQueryDataLink> FDataLink;
    bool FRequestLive = false;
    int32_t FMaxRowCount = -1;
    int32_t FRowsAffected = 0;
    double FExecutionTime = 0;
    bool FParamCheck = true;
    bool FReadOnly = false;
    bool FExecuting = false;
    TDataCursor* FExecutedCursor = nullptr;  // the result ExecSQL opens the dataset on
    // The handle was prepared for the current statement text; false once the
    // scanner went back to the first statement of a script after a run.
    bool FHandleIsCurrent = false;
};

// The runner of provider SQL: each statement through a query component on the
// given database. Datasets use it unless a program installs another.
TProviderStatementRunner& QueryStatementRunner();

}  // namespace varnok4
