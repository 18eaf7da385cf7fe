// The transaction of a data-change statement and its interval commits.
#include "gen4/sql/statement_transaction.h"

#include <algorithm>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/deferred_load_keys.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"

namespace varnok4 {

TStatementTransaction::TStatementTransaction(TDataQuery& query, TSourceTable& target) : Query(query), Target(target) {}

// A statement that leaves without Finish or Fail (a caller's slip) must not
// leave its own transaction holding the table.
TStatementTransaction::~TStatementTransaction() { Fail(); }

int32_t TStatementTransaction::DefaultInterval(int32_t recordSize, int32_t maxBufferSize, int32_t maxBufferCount) {
    if (recordSize <= 0) return std::max(maxBufferCount, 0);
    const int64_t byBuffer = int64_t(maxBufferSize) * 2 / recordSize;
    return int32_t(std::clamp<int64_t>(byBuffer, 0, std::max(maxBufferCount, 0)));
}

void TStatementTransaction::Begin() {
    TDataDirectory& database = *Target.Database;
    RowCount = 0;
    UserTransaction = database.InTransaction;
    if (UserTransaction) {
        // The user's transaction decides what is kept; the statement commits
        // inside it only when asked to.
        CommitInterval = Query.CommitIntervalGiven ? Query.CommitInterval : 0;
        return;
    }
    if (Query.CommitIntervalGiven) {
        CommitInterval = Query.CommitInterval;
    } else {
        const TDataEngine& engine = Query.GetSession().Engine();
        CommitInterval = DefaultInterval(Target.Cursor->GetRecordSize(), engine.MaxTableDataBufferSize(),
                                         engine.MaxTableDataBufferCount());
    }
    Query.TransactionTables.assign(1, Target.TableName);
    database.StartTransaction(Query.TransactionTables);
    OwnTransaction = true;
}

void TStatementTransaction::DeferTargetKeys(bool intoFilled) {
    if (!OwnTransaction || DeferredKeys) return;
    DeferredKeys = std::make_unique<TDeferredLoadKeys>(*Target.Cursor, true, intoFilled);
    if (!DeferredKeys->Deferring) DeferredKeys.reset();
}

void TStatementTransaction::DeferDeletedKeys() {
    if (!OwnTransaction || DeletingKeys) return;
    DeletingKeys = Target.Cursor->DeferDeletedKeys();
}

void TStatementTransaction::WriteDeferredKeys() {
    if (DeletingKeys) {
        DeletingKeys = false;
        Target.Cursor->FlushDeletedKeys();
        Target.Cursor->DropDeletedKeys();
    }
    if (!DeferredKeys) return;
    // Gone before the write, so that a failed write is not tried again.
    const std::unique_ptr<TDeferredLoadKeys> keys = std::move(DeferredKeys);
    keys->Finish();
}

void TStatementTransaction::CommitKeepingOpen() {
    // The rows go on deferring their keys after the commit. A failed write
    // ends the deferral; the statement's failure then rolls back to the last
    // commit, whose rows have all their keys.
    if (DeferredKeys) DeferredKeys->Flush();
    if (DeletingKeys) Target.Cursor->FlushDeletedKeys();
    Target.Database->Commit(Query.CommitFlush, false);
    Target.Cursor->SaveChangeCounters();
}

void TStatementTransaction::RowWritten() {
    ++RowCount;
    const bool atInterval = CommitInterval > 0 && RowCount % CommitInterval == 0;
    if (!UserTransaction) {
        // Outside a user transaction only committed rows are reported, so that
        // an abort leaves the count of what stays.
        if (atInterval) {
            CommitKeepingOpen();
            Query.RowsAffected = RowCount;
        }
        return;
    }
    Query.RowsAffected = RowCount;
    if (atInterval) CommitKeepingOpen();
}

void TStatementTransaction::Finish(bool aborted) {
    if (!OwnTransaction) return;
    if (aborted) {
        OwnTransaction = false;
        if (DeferredKeys) DeferredKeys->Drop();
        DeferredKeys.reset();
        DropDeletedKeys();
        Target.Database->Rollback();
        return;
    }
    WriteDeferredKeys();
    Target.Database->Commit(Query.CommitFlush, true);
    OwnTransaction = false;
    Query.RowsAffected = RowCount;
}

void TStatementTransaction::DropDeletedKeys() noexcept {
    if (!DeletingKeys) return;
    DeletingKeys = false;
    Target.Cursor->DropDeletedKeys();
}

void TStatementTransaction::Fail() noexcept {
    if (!OwnTransaction) return;
    OwnTransaction = false;
    if (DeferredKeys) DeferredKeys->Drop();
    DeferredKeys.reset();
    DropDeletedKeys();
    try {
        Target.Database->Rollback();
    } catch (const std::exception&) {
        // The statement's own failure is the one its caller reports.
    }
}

}  // namespace varnok4
