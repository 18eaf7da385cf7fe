// The transaction an INSERT ... SELECT, UPDATE or DELETE runs in.
//
// Inside a transaction the user started on the target's database the
// statement commits nothing unless COMMIT INTERVAL was given, and then only
// keeps the user's transaction open. Outside one the statement starts its own
// transaction on the target table alone and commits it every `Interval` rows,
// keeping it open, so another session sees each interval's rows; the last
// commit ends it. An abort rolls back to the last interval commit and keeps
// its count; an error rolls back the rows since then and passes on.
//
// Rows inserted under the statement's own transaction may have their index
// keys deferred (deferred_load_keys.h): the trees are written before each
// interval commit and the rows after it go on deferring; the last commit
// writes the rest, and a rollback drops the keys with the rows.
#pragma once

#include <cstdint>
#include <memory>

namespace varnok4 {

class TDataQuery;
class TDeferredLoadKeys;
class TSourceTable;

class TStatementTransaction {
public:
    // `target` is the table the statement writes (its cursor open).
    TStatementTransaction(TDataQuery& query, TSourceTable& target);
    // Rolls back an own transaction that neither Finish nor Fail ended.
    ~TStatementTransaction();
    TStatementTransaction(const TStatementTransaction&) = delete;
    TStatementTransaction& operator=(const TStatementTransaction&) = delete;

    // Decides between the user's transaction and an own one and starts the
    // own one with its interval.
    void Begin();
    // After Begin: the rows to come give their keys to bulk builds when the
    // statement runs in its own transaction and the target's indexes are
    // empty, or `intoFilled` (the rows are many against the target's).
    void DeferTargetKeys(bool intoFilled);
    // After Begin, for a DELETE whose rows were listed before the first is
    // deleted and whose WHERE part reads no other table: the deletes give
    // their records' keys to lists per index (`TDataCursor::
    // DeferDeletedKeys`), taken out of the trees in key order before each
    // commit; a rollback drops them. Only in the statement's own transaction.
    void DeferDeletedKeys();
    // One row written: counts it, sets the query's RowsAffected as the rules
    // say and commits at the interval.
    void RowWritten();
    // The statement ran to its end (`aborted` false) or the query-progress
    // callback stopped it: the own transaction is committed and ended, or
    // rolled back to the last interval commit.
    void Finish(bool aborted);
    // An exception left the statement: the own transaction is rolled back.
    // Never raises.
    void Fail() noexcept;

    int32_t Count() const { return RowCount; }
    int32_t Interval() const { return CommitInterval; }
    bool InUserTransaction() const { return UserTransaction; }
    bool Own() const { return OwnTransaction; }

    // The default commit interval of a record of `recordSize` bytes.
    static int32_t DefaultInterval(int32_t recordSize, int32_t maxBufferSize, int32_t maxBufferCount);

private:
    // Commits the rows so far without ending the transaction and takes the
    // target's change counters, so its cursor does not refresh on them.
    void CommitKeepingOpen();
    // Writes the deferred keys before the last commit.
    void WriteDeferredKeys();
    // Forgets the deleted keys deferred, for a rollback that takes their
    // records back.
    void DropDeletedKeys() noexcept;

    TDataQuery& Query;
    TSourceTable& Target;
    int32_t RowCount = 0;
    int32_t CommitInterval = 0;   // 0: no interval commits
    bool UserTransaction = false;
    bool OwnTransaction = false;  // started by Begin and not yet ended
    bool DeletingKeys = false;    // the target's deletes defer their keys
    std::unique_ptr<TDeferredLoadKeys> DeferredKeys;  // while the target's keys wait
};

}  // namespace varnok4
