// A table a statement reads or writes: the tables of FROM and JOIN, the target
// of INSERT, UPDATE and DELETE, and the tables named by LASTAUTOINC and
// IDENT_CURRENT. The parser names it; preparation opens its database and cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/support/expr_tree.h"
#include "platform/classes.h"

namespace varnok4 {

class TDataQuery;
class TDataDirectory;
class TDataCursor;
class TJoin;
class TSourceRows;
class TKeyRangeRows;
class TFilter;

class TSourceTable : public platform::TObject {
public:
    explicit TSourceTable(TDataQuery& query);
    ~TSourceTable() override;

    // Names the table: "/" becomes "\", a path part selects the database (a
    // folder, "Memory", or on a server session a database name), the engine's
    // data extension is dropped (any other stays part of the name). Without a
    // path part the table is in the statement's database. The correlation
    // name, while unset, becomes the table name. A table whose cursor is open
    // keeps its name.
    void SetTableName(const std::string& name);
    // Stores the name unless the cursor is open or the name is unchanged.
    void SetCorrelationName(const std::string& name);
    // How plans name the table: name + " table (" + correlation name + ")".
    std::string PlanText() const { return TableName + " table (" + CorrelationName + ")"; }

    TDataQuery& Query;
    TDataDirectory* Database = nullptr;   // opened with the cursor; released by the destructor
    TDataCursor* Cursor = nullptr;        // owned once opened
    uint16_t Level = 0;                   // position in the join order, 1 = driver
    int16_t DeclaredNumber = 0;           // 1-based order in which FROM and JOIN name it
    std::string DatabaseName;
    std::string TableName;                // base file name, no path, no data extension
    std::string CorrelationName;          // defaults to the table name
    bool Exclusive = false;
    int32_t Line = 0;                     // of the table reference in the statement
    int32_t Column = 0;

    // ----- opening and fields (source_table.cpp) -----
    // Opens the database (a folder or "Memory"; on a server session a
    // configured database through the resolve hook, with the read right
    // checked) and the table's cursor: read-only unless `liveRequested`,
    // exclusive when EXCLUSIVE was written, marked as a query source. Engine
    // errors of the open pass unchanged.
    void Open(bool liveRequested);
    int32_t FindField(const std::string& name) const;   // 0 when none
    void GetFirstField(int32_t& number, std::string& name) const;
    // The own record buffer: the cursor's record size, zero-filled.
    void AllocRecordBuffer();
    void FreeRecordBuffer();
    uint8_t* RecordBuffer() { return Buffer.get(); }
    int32_t RecordBufferSize = 0;

    // ----- stepping through the own records (run/source_table_rows.cpp) -----
    // The record read last is in the own record buffer (canned results) or
    // is the cursor's current record (live results read through the cursor).
    bool RowConditionTrue();
    void NextMatchingRecord();
    void PriorMatchingRecord();
    void FirstMatchingRecord();
    void LastMatchingRecord();
    // Joined-row steps over the table and the edges below it: each move of
    // the table positions the targets of its edges again; the edges advance
    // like an odometer, the last edge fastest.
    bool FirstJoinedRow();
    bool LastJoinedRow();
    bool NextJoinedRow();
    bool PriorJoinedRow();
    bool NextDriverRow();
    bool AdvanceJoinsFrom(int32_t edge);
    bool RetreatJoinsFrom(int32_t edge);
    // Positions the target of every edge, also after one failed; true when
    // all have a row.
    bool PositionEveryJoin(bool fromLast);
    // Positions the targets in edge order up to the first that has no row.
    bool PositionJoinsInOrder(bool fromLast);
    // Positions the targets of the edges from `first` on, the earlier ones
    // standing on their rows; an edge whose filter reads an earlier edge's
    // tables and finds no row moves those edges on (backwards when
    // `fromLast`) until it finds one or they run out. With `positionRest`, the
    // edges after one without a row are positioned too.
    bool PositionJoinsFrom(size_t first, bool fromLast, bool positionRest);
    bool AtBegin = false;
    bool AtEnd = false;
    // Rows read from an index in place of the cursor's view (key_range_rows.h):
    // those of a WHERE part that one key range answers, or one row per value
    // for a DISTINCT; nil while the view holds the rows.
    std::unique_ptr<TSourceRows> RangeRows;
    // The RangeRows of a WHERE part (nil when they are none) and that part.
    // When an execution ends they move to `KeptRange`, so that the next one
    // binds them to its parameter values instead of preparing the part again.
    TKeyRangeRows* WhereRange = nullptr;
    const TExpToken* WhereRangeSource = nullptr;
    std::unique_ptr<TKeyRangeRows> KeptRange;
    // A live result's WHERE filter, or a canned SELECT's filter of an
    // optimised WHERE part, and the part it stands for: it stays on the
    // cursor between executions, so that the next one only puts its parameter
    // values into it. Nil when the cursor holds no such filter. From the start
    // of an execution until the part is applied it waits in `PendingLiveFilter`.
    const TFilter* KeptLiveFilter = nullptr;
    const TFilter* PendingLiveFilter = nullptr;
    const TExpToken* KeptLiveSource = nullptr;
    // The rows the table steps through: those, else the view's count.
    int32_t RowCount() const;
    // The rows of a table that restarts once for every row above it while
    // depending on none of them (a cartesian target of a canned read): its
    // first full forward pass keeps every record the view hands out, and the
    // later passes step through those images instead of running the view's
    // filters again. Only while the table's change counters stay where the
    // pass found them; kept from the driver's first row to its last.
    struct TKeptPass {
        bool On = false;         // this read may keep the table's rows
        bool Recording = false;  // a forward pass from the first row is being kept
        bool Complete = false;   // Images hold a whole pass
        int64_t Current = -1;    // the image stood on: -1 before the first, the count after the last
        int32_t Counters[3] = {};
        size_t Width = 0;        // bytes of one image: the record buffer's size
        std::vector<uint8_t> Images;
        int64_t Count() const { return Width == 0 ? 0 : int64_t(Images.size() / Width); }
    };
    TKeptPass Kept;
    // Decides for every table below the driver whether its passes are kept
    // in this read, dropping what an earlier read kept.
    void StartKeptPasses();
    void DropKeptPasses();
    // Evaluated on every record of this table while rows are stepped.
    TExpressionPtr RowCondition;
    void AddRowCondition(TExpToken* tree);   // ANDed in; takes ownership

    // ----- join edges (join.cpp) -----
    // Outgoing edges in the order the plan lists them and the nested loops
    // position their targets, unless `Loops` says otherwise.
    std::vector<std::unique_ptr<TJoin>> Joins;
    // The order in which the nested loops step the edges, as indexes into
    // `Joins`: a cartesian edge steps after the edges with conditions where
    // neither branch reads the other, so that a target that filters is not
    // scanned again for every row of a table it does not depend on. Empty (or
    // stale, of another size) when the loops follow `Joins`.
    std::vector<uint16_t> Loops;
    TJoin& LoopEdge(size_t i) const { return *Joins[Loops.size() == Joins.size() ? Loops[i] : i]; }
    // The first edge to `target` of this kind or cartesian takes the
    // condition; else a new edge is appended. Takes ownership of `condition`.
    void AddJoin(uint8_t kind, TExpToken* condition, TSourceTable* target);
    bool HasJoinTo(uint8_t kind, const TSourceTable* target) const;
    // Level + 1 for the targets of the non-cartesian edges, recursively.
    void PropagateLevels();
    // Where an edge moved here by a reversal goes: after the last edge whose
    // target its condition (or an edge below its new target) references.
    size_t JoinInsertPosition(const TJoin& moved) const;
    // Type-checks the condition of every outgoing edge (run/join_execution.cpp).
    void VerifyJoinConditions();
    // The database of the table, through the resolve hook on a server session
    // (SELECT ... INTO opens its target's database this way too).
    void OpenDatabase();

private:
    bool CursorOpen() const;
    // One step of the view, or of the range rows when the table has them.
    uint16_t ViewNextRecord();
    uint16_t ViewPriorRecord();
    std::unique_ptr<uint8_t[]> Buffer;
};

}  // namespace varnok4
