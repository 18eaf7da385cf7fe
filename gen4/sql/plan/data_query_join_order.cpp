// Join re-ordering at execution and the plan text of the join tree.
//
// The re-ordering runs after the first WHERE pass put its filters on the
// cursors, so the record counts it compares are those of the filtered views.
// It never uses costs: a smaller inner-joined table (any inner-joined table
// when the driver is joined to nothing) becomes the driver when the edges'
// conditions stay as well answered by the targets' indexes as before.
#include <algorithm>
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/join.h"
#include "gen4/sql/source_table.h"

namespace varnok4 {

namespace {

// Paragraphs of a plan text that the plan writes as one line.
constexpr const char* PlanParagraph = "\r\n\r\n";

const char* const AlreadyOptimal = "The joins are already in optimal order and cannot be optimized any further";

// The table that would drive better: the one with the fewest rows (filtered,
// or those of its WHERE key) among the inner-join targets that may become a
// root, the earlier one on equal counts; nil when there is none or it is not
// smaller than the driver.
TSourceTable* SmallestDriverCandidate(const TDataQuery& query) {
    if (query.NoJoinOptimize) return nullptr;
    for (const auto& table : query.SourceTables)
        if (table->RowCondition != nullptr) return nullptr;
    TSourceTable* driver = query.FirstSourceTable();
    if (driver == nullptr) return nullptr;
    TSourceTable* candidate = nullptr;
    int32_t candidateCount = 0;
    for (const auto& owned : query.SourceTables) {
        TSourceTable* table = owned.get();
        // A data change keeps the table it changes at the root, and every
        // table hangs below it: making another one the driver would reverse
        // the chain up to it.
        if (query.StatementKind != skSelect) return nullptr;
        const TSourceTable* innerDriver = query.FindEdgeDriver(jkInner, table);
        if (innerDriver == nullptr) continue;
        // Reversing an edge above an outer join would change what it keeps.
        if (query.IsJoinKindInChain(jkLeftOuter, innerDriver)) continue;
        if (std::find(query.TriedDrivers.begin(), query.TriedDrivers.end(), table) != query.TriedDrivers.end())
            continue;
        const int32_t count = table->RowCount();
        if (candidate == nullptr || count < candidateCount) {
            candidate = table;
            candidateCount = count;
        }
    }
    if (candidate == nullptr || candidate == driver) return nullptr;
    // A driver joined to nothing multiplies every lookup below it by its
    // rows: a joined table drives better whatever its size, the driver's
    // rows then taken once for each joined row.
    const bool joinedToNothing = std::none_of(driver->Joins.begin(), driver->Joins.end(),
                                              [](const auto& edge) { return edge->Kind != jkCartesian; });
    if (!joinedToNothing && candidateCount >= driver->RowCount()) return nullptr;
    return candidate;
}

}  // namespace

void TDataQuery::OptimizeJoinOrder() {
    const bool plan = WantPlan();
    // Grading folds each edge's condition on the current rows and looks its
    // columns up in the target's indexes, for a level that only a tried
    // driver is compared with. A tree graded before, with no driver to try
    // and no plan to write, is left as it is: the rows the execution steps
    // fold the conditions again.
    TriedDrivers.clear();
    bool better = HasBetterDriver();
    uint8_t level = olUnoptimized;
    if (better || plan || !JoinConditionsGraded) {
        level = JoinOptimizeLevel();
        JoinConditionsGraded = true;
    }
    if (plan) {
        std::string text;
        JoinPlanText(text);
        AddPlanLine("Join Ordering");
        AddPlanLine("-------------");
        AddPlanLine("");
        AddPlanLine(text);
        AddPlanLine("");
        if (!NoJoinOptimize) {
            AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
            AddPlanLine("Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to "
                        "leave the joins in their declared order");
            AddPlanLine("");
        }
    }

    bool tried = false;
    bool accepted = false;
    for (size_t attempt = 0; attempt < SourceTables.size() && better; ++attempt) {
        tried = true;
        TSourceTable* previous = MakeSmallestDriver();
        TriedDrivers.push_back(FirstSourceTable());
        const uint8_t newLevel = JoinOptimizeLevel();
        const bool fell = (level == olOptimized && newLevel != olOptimized) ||
                          (level == olPartiallyOptimized && newLevel == olUnoptimized);
        if (!fell && JoinConditionsValid()) {
            accepted = true;
            break;
        }
        RestoreDriver(previous);
        better = HasBetterDriver();
    }
    if (tried) {
        // The turned edges may now read tables of earlier edges, or ones the
        // loops position after their targets.
        const TExpToken* residual = JoinResidual.get();
        ConnectJoinTree();
        if (JoinResidual.get() != residual) VerifyJoinResidual();
    }

    if (!plan) return;
    if (accepted) {
        std::string text;
        JoinPlanText(text);
        AddPlanLine("Optimized Join Ordering");
        AddPlanLine("-----------------------");
        AddPlanLine("");
        AddPlanLine(text);
    } else if (!tried && NoJoinOptimize) {
        AddPlanLine("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE "
                    "clause");
    } else {
        AddPlanLine(AlreadyOptimal);
    }
    AddPlanLine("");
}

uint8_t TDataQuery::JoinOptimizeLevel() {
    bool allOptimized = true;
    bool allUnoptimized = true;
    for (const auto& table : SourceTables) {
        for (const auto& edge : table->Joins) {
            if (edge->Condition == nullptr) continue;
            TExpressionPtr tree = edge->BuildFilterTree(edge->Condition.get(), *this, LocaleId, ReadSourceColumn);
            edge->Level =
                tree != nullptr ? edge->Target->Cursor->OptimizeFilter(tree.get(), false) : uint8_t(olUnoptimized);
            allOptimized = allOptimized && edge->Level == olOptimized;
            allUnoptimized = allUnoptimized && edge->Level == olUnoptimized;
        }
    }
    if (allOptimized) return olOptimized;
    return allUnoptimized ? olUnoptimized : olPartiallyOptimized;
}

bool TDataQuery::HasBetterDriver() { return SmallestDriverCandidate(*this) != nullptr; }

TSourceTable* TDataQuery::MakeSmallestDriver() {
    TSourceTable* previous = FirstSourceTable();
    if (TSourceTable* candidate = SmallestDriverCandidate(*this)) {
        MakeDriver(jkInner, candidate);
        NumberSourceTables();
    }
    return previous;
}

void TDataQuery::RestoreDriver(TSourceTable* table) {
    MakeDriver(jkInner, table);
    NumberSourceTables();
}

bool TDataQuery::JoinConditionsValid() const {
    // The level check binds the columns it meets; the tree itself stays as it is.
    auto& query = const_cast<TDataQuery&>(*this);
    for (const auto& table : SourceTables)
        for (const auto& edge : table->Joins)
            if (edge->Condition != nullptr && !query.ConditionWithinLevel(edge->Condition.get(), edge->Target->Level))
                return false;
    return true;
}

void TDataQuery::JoinPlanText(std::string& text) const {
    text.clear();
    const TSourceTable* driver = FirstSourceTable();
    if (driver == nullptr) return;
    text = "The driver table is the " + driver->PlanText();
    for (const auto& table : SourceTables) {
        for (const auto& edge : table->Joins) {
            text += PlanParagraph;
            const std::string joined =
                "The " + edge->Driver->PlanText() + " is joined to the " + edge->Target->PlanText();
            const TExpToken* rowCondition = edge->Target->RowCondition.get();
            if (edge->Kind == jkCartesian) {
                text += joined + " with a " + JoinKindText(jkCartesian);
                continue;
            }
            if (edge->Condition == nullptr && rowCondition == nullptr) continue;
            text += joined + " with the " + JoinKindText(edge->Kind) + " expression:" + PlanParagraph;
            if (edge->Condition != nullptr) {
                text += ExpressionToText(edge->Condition.get());
                if (rowCondition != nullptr) text += " AND " + ExpressionToText(rowCondition);
            } else {
                text += ExpressionToText(rowCondition);
            }
        }
    }
}

}  // namespace varnok4
