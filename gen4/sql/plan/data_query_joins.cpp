// The join tree: construction at preparation, the reversal of edges that makes
// a table the root of its chain, and the graph queries.
//
// Every walk up or down the tree is bounded by the number of tables: the steps
// only ever build a tree, and a walk that goes further has met a cycle.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "gen4/sql/data_query.h"

namespace varnok4 {

namespace {

bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// A column of `query`, not the column token of a sub-select (whose Query is
// the sub-select).
bool IsOwnColumn(const TDataQuery& query, const TExpToken* node) {
    return node->TokenClass == tcColumnName && (node->Query == nullptr || node->Query == &query);
}

const char* const JoinOptimizationError = "Internal error: join optimization error";

size_t TablePosition(const std::vector<std::unique_ptr<TSourceTable>>& tables, const TSourceTable* table) {
    for (size_t i = 0; i < tables.size(); ++i)
        if (tables[i].get() == table) return i;
    return tables.size();
}

// The tables below an edge, its target first.
std::vector<TSourceTable*> BranchTables(TSourceTable* target) {
    std::vector<TSourceTable*> tables{target};
    for (size_t i = 0; i < tables.size(); ++i)
        for (const auto& edge : tables[i]->Joins) tables.push_back(edge->Target);
    return tables;
}

// Whether a condition of the branch (its edge's, the edges' below it, the
// row conditions of its tables) reads one of `tables`.
bool BranchReads(const TJoin& edge, const std::vector<TSourceTable*>& branch,
                 const std::vector<TSourceTable*>& tables) {
    for (TSourceTable* table : tables) {
        if (edge.Reads(*table)) return true;
        for (TSourceTable* member : branch) {
            if (ConditionReadsTable(member->RowCondition.get(), *table)) return true;
            for (const auto& inner : member->Joins)
                if (inner->Reads(*table)) return true;
        }
    }
    return false;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

void TDataQuery::ChainSourceTables() {
    for (size_t i = 1; i < SourceTables.size(); ++i)
        SourceTables[i - 1]->AddJoin(jkCartesian, nullptr, SourceTables[i].get());
}

void TDataQuery::AddJoinClauses() {
    for (auto& clause : JoinExpressions) {
        TSourceTable* target = clause->JoinedTable;
        TExpToken* condition = clause->Condition.get();
        if (target == nullptr || condition == nullptr) continue;
        TSourceTable* driver = FindJoinDriver(condition, target);
        if (driver == nullptr)
            Verifier().ErrorAtToken(condition, "JOIN clause expression for table " + target->CorrelationName +
                                                   " is invalid");
        if (driver->Level >= target->Level || !ConditionWithinLevel(condition, target->Level))
            Verifier().ErrorAtToken(condition, "Table correlation name " + driver->CorrelationName +
                                                   " in JOIN clause expression is invalid");
        driver->AddJoin(clause->Kind, clause->Condition.release(), target);
    }
}

void TDataQuery::ReverseRightJoins() {
    // Each pass turns at least one RIGHT OUTER edge into a LEFT OUTER one.
    for (size_t pass = 0; pass <= JoinExpressions.size(); ++pass) {
        TSourceTable* reached = nullptr;
        for (const auto& table : SourceTables) {
            if (IsJoinKindInChain(jkRightOuter, table.get())) {
                reached = table.get();
                break;
            }
        }
        if (reached == nullptr) {
            HangCartesianEdgesFromRoots();
            return;
        }
        TSourceTable* first = FirstSourceTable();
        // The table a data-change statement writes must stay its driver, and
        // every reversal reaches it: the tables after it hang below it.
        if (StatementKind != skSelect)
            Verifier().RaiseErrorAt(first->Line, first->Column,
                                    first->TableName + " table cannot be the target of a RIGHT OUTER JOIN");
        MakeDriver(jkRightOuter, reached);
        NumberSourceTables();
    }
    RaiseExecutionError(JoinOptimizationError);
}

void TDataQuery::HangCartesianEdgesFromRoots() {
    for (auto& table : SourceTables) {
        if (!IsJoinKindInChain(jkLeftOuter, table.get())) continue;
        TSourceTable* root = FindJoinRoot(table.get());
        if (root == table.get()) continue;
        auto& edges = table->Joins;
        for (size_t i = 0; i < edges.size();) {
            if (edges[i]->Kind != jkCartesian) {
                ++i;
                continue;
            }
            std::unique_ptr<TJoin> edge = std::move(edges[i]);
            edges.erase(edges.begin() + std::ptrdiff_t(i));
            edge->Driver = root;
            root->Joins.push_back(std::move(edge));
        }
    }
}

void TDataQuery::SortSourceTables() {
    const auto byLevel = [](const auto& a, const auto& b) { return a->Level < b->Level; };
    // Mostly they are in order already: the sort would only take a buffer.
    if (std::is_sorted(SourceTables.begin(), SourceTables.end(), byLevel)) return;
    std::stable_sort(SourceTables.begin(), SourceTables.end(), byLevel);
}

void TDataQuery::NumberSourceTables() {
    for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->Level = uint16_t(i + 1);
}

void TDataQuery::RemoveRedundantJoins() {
    for (const auto& table : SourceTables) {
        auto& joins = table->Joins;
        for (size_t i = joins.size(); i > 0; --i) {
            TJoin& edge = *joins[i - 1];
            bool redundant = false;
            if (IsJoinTargetElsewhere(edge, edge.Target)) {
                if (edge.Kind != jkCartesian) {
                    const std::string message = "Table correlation name " + edge.Target->CorrelationName +
                                                " is the target of multiple join conditions in the WHERE or " +
                                                "JOIN clause";
                    if (edge.Condition == nullptr)
                        Verifier().RaiseErrorAt(edge.Target->Line, edge.Target->Column, message);
                    Verifier().ErrorAtToken(edge.Condition.get(), message);
                }
                redundant = true;
            } else {
                redundant = edge.Kind == jkCartesian && edge.Target->Level == 1;
            }
            if (redundant) joins.erase(joins.begin() + std::ptrdiff_t(i - 1));
        }
    }
}

TSourceTable* TDataQuery::FindJoinDriver(TExpToken* condition, TSourceTable* target) {
    if (condition == nullptr) return nullptr;
    // The table of the first column of `tree` that belongs to this query.
    auto columnTable = [&](TExpToken* tree) -> TSourceTable* {
        TExpToken* column = FirstColumnToken(tree);
        if (column == nullptr || !IsOwnColumn(*this, column)) return nullptr;
        int32_t fieldNumber = 0;
        return FindSourceColumn(column->TableName, column->Name, fieldNumber, false);
    };
    auto otherTable = [&](TExpToken* tree) {
        TSourceTable* table = columnTable(tree);
        return table != target ? table : nullptr;
    };
    switch (condition->TokenClass) {
        case tcUnaryOperator:
            return FindJoinDriver(condition->Left, target);
        case tcBinaryOperator:
        case tcCompareOperator: {
            if (condition->Code == ocAnd || condition->Code == ocOr) {
                TSourceTable* left = FindJoinDriver(condition->Left, target);
                TSourceTable* right = FindJoinDriver(condition->Right, target);
                if (left == nullptr || right == nullptr) return left != nullptr ? left : right;
                return left->Level > right->Level ? left : right;
            }
            if (!IsComparison(condition->Code) || !ExpressionHasColumn(condition->Left) ||
                !ExpressionHasColumn(condition->Right))
                return nullptr;
            if (TSourceTable* left = otherTable(condition->Left)) return left;
            TSourceTable* right = otherTable(condition->Right);
            // The driver's side goes to the left.
            if (right != nullptr && columnTable(condition->Left) == target) ReverseJoinComparison(condition);
            return right;
        }
        case tcExtendedOperator:
        case tcFunctionName: {
            if (condition->Arguments.empty() || !ExpressionHasColumn(condition->Arguments.front())) return nullptr;
            for (TExpToken* argument : condition->Arguments)
                if (TSourceTable* table = otherTable(argument)) return table;
            return nullptr;
        }
        default:
            return nullptr;
    }
}

bool TDataQuery::ConditionWithinLevel(TExpToken* condition, uint16_t level) {
    if (condition == nullptr) return true;
    if (condition->TokenClass == tcColumnName) {
        // A sub-select's column token stands for its own rows.
        if (!IsOwnColumn(*this, condition)) return true;
        int32_t fieldNumber = 0;
        TSourceTable* table = FindSourceColumn(condition->TableName, condition->Name, fieldNumber, false);
        // An unknown column is the verifier's to name.
        if (table == nullptr) return true;
        condition->Reference = table;
        condition->TableName = table->CorrelationName;
        condition->ColumnNumber = int16_t(fieldNumber);
        return table->Level <= level;
    }
    if (!ConditionWithinLevel(condition->Left, level) || !ConditionWithinLevel(condition->Right, level))
        return false;
    for (TExpToken* argument : condition->Arguments)
        if (!ConditionWithinLevel(argument, level)) return false;
    return true;
}

// ---- Reversal -------------------------------------------------------------------

void TDataQuery::MakeDriver(uint8_t kind, TSourceTable* table) {
    // Reversed edges read their conditions the other way round.
    JoinConditionsGraded = false;
    // The chain above the table, each table with the kind of the edge that
    // reaches it from the next; the edges are then reversed from the top
    // down, as a recursion from the table would, with the depth bounded by
    // the tables there are.
    struct TStep {
        TSourceTable* Table;
        uint8_t Kind;   // of the edge from the next step's table to this one
    };
    std::vector<TStep> chain{{table, jkCartesian}};
    for (;;) {
        TStep& below = chain.back();
        uint8_t found = kind;
        TSourceTable* driver = FindEdgeDriver(found, below.Table);
        if (driver == nullptr && kind == jkRightOuter) driver = FindEdgeDriver(found = jkInner, below.Table);
        if (driver == nullptr) driver = FindEdgeDriver(found = jkCartesian, below.Table);
        if (driver == nullptr) break;
        if (chain.size() >= SourceTables.size()) RaiseExecutionError(JoinOptimizationError);
        below.Kind = found;
        chain.push_back({driver, jkCartesian});
    }
    for (size_t i = chain.size() - 1; i > 0; --i) {
        TSourceTable* driver = chain[i].Table;
        TSourceTable* target = chain[i - 1].Table;
        const uint8_t edgeKind = chain[i - 1].Kind;
        auto& edges = driver->Joins;
        const bool driverBranched = edges.size() > 1;
        const auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& edge) {
            return edge->Target == target && edge->Kind == edgeKind;
        });
        if (found == edges.end()) RaiseExecutionError(JoinOptimizationError);
        std::unique_ptr<TJoin> edge = std::move(*found);
        edges.erase(found);
        // A filter stays on the cursor it was made for.
        edge->DropFilter();
        edge->Driver = target;
        edge->Target = driver;
        edge->ReverseCondition();
        if (edge->Kind == jkRightOuter) edge->Kind = jkLeftOuter;
        const size_t position = target->JoinInsertPosition(*edge);
        target->Joins.insert(target->Joins.begin() + std::ptrdiff_t(position), std::move(edge));
        MoveSourceTable(target, driver, driverBranched);
        if (driverBranched)
            for (const auto& other : target->Joins)
                if (other->Target != driver) MoveSourceTable(other->Target, driver, true);
    }
}

bool TDataQuery::RerootInnerJoins(TSourceTable* table) {
    // The inner edges from the top down to the table, checked before any is turned.
    std::vector<TJoin*> path;
    for (TSourceTable* at = table; path.size() <= SourceTables.size();) {
        TSourceTable* driver = FindEdgeDriver(jkInner, at);
        if (driver == nullptr) break;
        const auto edge = std::find_if(driver->Joins.begin(), driver->Joins.end(), [&](const auto& join) {
            return join->Target == at && join->Kind == jkInner;
        });
        if (!(*edge)->ReadsOnlyItsTables()) return false;
        path.push_back(edge->get());
        at = driver;
    }
    if (path.size() > SourceTables.size()) RaiseExecutionError(JoinOptimizationError);
    for (TJoin* join : path) {
        TSourceTable* driver = join->Driver;
        TSourceTable* target = join->Target;
        auto& edges = driver->Joins;
        const auto found =
            std::find_if(edges.begin(), edges.end(), [&](const auto& edge) { return edge.get() == join; });
        std::unique_ptr<TJoin> edge = std::move(*found);
        edges.erase(found);
        edge->Driver = target;
        edge->Target = driver;
        edge->ReverseCondition();
        // The cartesian edge of the FROM order between the two says less
        // than the turned one: it goes, so that a later condition between
        // them joins the turned edge.
        auto& own = target->Joins;
        own.erase(std::remove_if(own.begin(), own.end(),
                                 [&](const auto& other) { return other->Target == driver && other->Kind == jkCartesian; }),
                  own.end());
        const size_t position = target->JoinInsertPosition(*edge);
        own.insert(own.begin() + std::ptrdiff_t(position), std::move(edge));
    }
    return true;
}

void TDataQuery::ConnectJoinTree() {
    TSourceTable* driver = FirstSourceTable();
    if (driver == nullptr) return;
    const size_t count = SourceTables.size();
    // A lone table without edges has no tree to connect, no order to change
    // and no side reads: only its loops are settled.
    if (count == 1 && driver->Joins.empty()) {
        OrderLoops();
        return;
    }
    // The table whose edge reaches each table; after RemoveRedundantJoins a
    // table is the target of one edge at most.
    std::unordered_map<const TSourceTable*, TSourceTable*> above;
    const auto findAbove = [&] {
        above.clear();
        for (const auto& table : SourceTables)
            for (const auto& edge : table->Joins) above[edge->Target] = table.get();
    };
    findAbove();

    std::vector<TSourceTable*> order;                       // as the nested loops position them
    std::unordered_map<const TSourceTable*, size_t> position;  // in `order`
    bool changed = false;
    // Depth first, edges in list order, as the nested loops go; an edge to a
    // table reached already closes a cycle.
    const auto walkFrom = [&](TSourceTable* root) {
        std::vector<TSourceTable*> stack{root};
        while (!stack.empty()) {
            TSourceTable* table = stack.back();
            stack.pop_back();
            position[table] = order.size();
            order.push_back(table);
            auto& edges = table->Joins;
            for (size_t i = 0; i < edges.size();) {
                if (position.count(edges[i]->Target) == 0) {
                    ++i;
                    continue;
                }
                if (edges[i]->Kind != jkCartesian) RaiseExecutionError(JoinOptimizationError);
                edges.erase(edges.begin() + std::ptrdiff_t(i));
                changed = true;
            }
            for (size_t i = edges.size(); i > 0; --i) stack.push_back(edges[i - 1]->Target);
        }
    };
    walkFrom(driver);

    // What the driver does not reach hangs in a cycle closed by a cartesian
    // edge: the cartesian edge into the earliest table of the cycle goes, and
    // that table hangs from the nearest table before it that is reached.
    for (size_t at = 0; at < count && order.size() < count; ++at) {
        TSourceTable* table = SourceTables[at].get();
        if (position.count(table) != 0) continue;
        std::vector<TSourceTable*> climbed{table};
        TSourceTable* root = table;
        for (auto up = above.find(root); up != above.end(); up = above.find(root)) {
            const auto seen = std::find(climbed.begin(), climbed.end(), up->second);
            if (seen == climbed.end()) {
                root = up->second;
                climbed.push_back(root);
                continue;
            }
            TSourceTable* cut = nullptr;
            for (auto member = seen; member != climbed.end(); ++member)
                if (above[*member]->HasJoinTo(jkCartesian, *member) && (cut == nullptr || (*member)->Level < cut->Level))
                    cut = *member;
            if (cut == nullptr) RaiseExecutionError(JoinOptimizationError);
            auto& edges = above[cut]->Joins;
            edges.erase(std::find_if(edges.begin(), edges.end(), [&](const auto& edge) { return edge->Target == cut; }));
            above.erase(cut);
            root = cut;
            break;
        }
        size_t before = size_t(std::find_if(SourceTables.begin(), SourceTables.end(),
                                            [&](const auto& item) { return item.get() == root; }) -
                               SourceTables.begin());
        while (before > 0 && position.count(SourceTables[before - 1].get()) == 0) --before;
        TSourceTable* hangFrom = before > 0 ? SourceTables[before - 1].get() : driver;
        // Below an outer join's target it would be stepped inside that
        // target's rows only: it hangs from the root of that chain.
        if (IsJoinKindInChain(jkLeftOuter, hangFrom)) hangFrom = FindJoinRoot(hangFrom);
        hangFrom->Joins.push_back(std::make_unique<TJoin>(hangFrom, root, nullptr, jkCartesian));
        above[root] = hangFrom;
        walkFrom(root);
        changed = true;
    }
    if (order.size() != count) RaiseExecutionError(JoinOptimizationError);
    if (OrderEdgesByReads()) {
        // The tables are positioned in another order now.
        order.clear();
        position.clear();
        walkFrom(driver);
        changed = true;
    }
    // A condition may still read a table the loops position after its
    // target (a tree turned below a table whose outer join reads a later
    // one). An inner edge's condition is then tested on the whole joined
    // row; any other reader takes the nearest plain inner edge above it out
    // of the tree, its condition to the whole row too, and the branch hangs
    // last from the driver, where every table it reads has its row.
    const auto readsLater = [&](TSourceTable* target, const TExpToken* condition) {
        for (const auto& other : SourceTables)
            if (other.get() != target && position[other.get()] > position[target] &&
                ConditionReadsTable(condition, *other))
                return true;
        return false;
    };
    // The walks dropped the edges that closed cycles.
    findAbove();
    const auto plainInner = [&](const TJoin& edge) {
        return edge.Kind == jkInner && !IsJoinKindInChain(jkLeftOuter, edge.Driver) && edge.ReadsOnlyItsTables();
    };
    for (size_t round = 0; round <= count; ++round) {
        TJoin* reader = nullptr;
        for (TSourceTable* table : order) {
            for (auto& edge : table->Joins) {
                if (edge->Condition == nullptr || !readsLater(edge->Target, edge->Condition.get())) continue;
                if (edge->Kind == jkInner && !IsJoinKindInChain(jkLeftOuter, edge->Driver)) {
                    AddJoinResidual(edge->Condition.release());
                    edge->Kind = jkCartesian;
                } else if (reader == nullptr) {
                    reader = edge.get();
                }
            }
        }
        if (reader == nullptr) break;
        TJoin* cut = nullptr;
        for (TSourceTable* at = reader->Driver; at != driver && above.count(at) != 0 && cut == nullptr;
             at = above[at]) {
            for (auto& edge : above[at]->Joins)
                if (edge->Target == at && plainInner(*edge)) cut = edge.get();
        }
        if (cut == nullptr) break;
        TSourceTable* from = cut->Driver;
        auto& edges = from->Joins;
        const auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& edge) { return edge.get() == cut; });
        std::unique_ptr<TJoin> moved = std::move(*found);
        edges.erase(found);
        AddJoinResidual(moved->Condition.release());
        moved->Kind = jkCartesian;
        moved->Driver = driver;
        driver->Joins.push_back(std::move(moved));
        order.clear();
        position.clear();
        walkFrom(driver);
        findAbove();
        changed = true;
    }

    if (changed) {
        for (size_t i = 0; i < count; ++i) order[i]->Level = uint16_t(i + 1);
        SortSourceTables();
    }

    // An edge's filter and its target's row condition read the tables above
    // the target, which stand still while it steps, and may read tables of an
    // earlier edge of a table above it, which move in between: the edge from
    // that table towards the target must then be positioned again whenever
    // they move, and may not give up before they ran out. A table the loops
    // position after the target has no row yet.
    const auto parentOf = [&](const TSourceTable* table) -> TSourceTable* {
        const auto up = above.find(table);
        return up != above.end() ? up->second : nullptr;
    };
    for (const auto& table : SourceTables)
        for (auto& edge : table->Joins) edge->ReadsSideTables = false;
    const auto markSideReads = [&](TSourceTable* target, const std::function<bool(const TSourceTable&)>& reads) {
        // The tables from the target up to the driver, each with the edge
        // that leads from it towards the target.
        std::unordered_map<const TSourceTable*, TSourceTable*> towards{{target, nullptr}};
        for (TSourceTable* at = target; parentOf(at) != nullptr && towards.size() <= count; at = parentOf(at))
            towards[parentOf(at)] = at;
        for (const auto& other : SourceTables) {
            if (other.get() == target || !reads(*other) || position[other.get()] > position[target]) continue;
            TSourceTable* meet = other.get();
            for (size_t step = 0; meet != nullptr && towards.count(meet) == 0 && step <= count; ++step)
                meet = parentOf(meet);
            if (meet == nullptr || meet == other.get()) continue;
            for (auto& edge : meet->Joins)
                if (edge->Target == towards[meet]) edge->ReadsSideTables = true;
        }
    };
    for (const auto& table : SourceTables) {
        for (auto& edge : table->Joins)
            if (edge->Condition != nullptr)
                markSideReads(edge->Target, [&](const TSourceTable& other) { return edge->Reads(other); });
        if (table->RowCondition != nullptr)
            markSideReads(table.get(), [&](const TSourceTable& other) {
                return ConditionReadsTable(table->RowCondition.get(), other);
            });
    }
    OrderLoops();
}

void TDataQuery::OrderLoops() {
    for (const auto& table : SourceTables) {
        table->Loops.clear();
        auto& edges = table->Joins;
        const size_t n = edges.size();
        if (NoJoinOptimize || n < 2 || n > UINT16_MAX) continue;
        // A target is positioned again for every row of the edges after it.
        // Restarting a cartesian target costs its own rows, which all belong
        // to the joined rows anyway; restarting a target that filters by the
        // rows above it costs a search (a scan, unless an index answers it)
        // whose rows are mostly refused. So the filtering edges loop first
        // and the cartesian ones inside them, wherever the two branches are
        // independent: then every table sees the same rows above it as in the
        // listed order, and only the order of the joined rows changes.
        const auto cartesian = [&](size_t i) { return edges[i]->Kind == jkCartesian; };
        std::vector<uint16_t> loops;
        for (size_t i = 0; i < n; ++i)
            if (!cartesian(i)) loops.push_back(uint16_t(i));
        if (loops.empty() || loops.size() == n) continue;
        for (size_t i = 0; i < n; ++i)
            if (cartesian(i)) loops.push_back(uint16_t(i));
        bool independent = true;
        std::vector<std::vector<TSourceTable*>> branches;
        for (const auto& edge : edges) branches.push_back(BranchTables(edge->Target));
        for (size_t c = 0; c < n && independent; ++c) {
            if (!cartesian(c)) continue;
            // Every filtering edge listed after `c` now loops before it.
            for (size_t f = c + 1; f < n && independent; ++f)
                independent = cartesian(f) || (!edges[f]->ReadsSideTables && !edges[c]->ReadsSideTables &&
                                               !BranchReads(*edges[f], branches[f], branches[c]) &&
                                               !BranchReads(*edges[c], branches[c], branches[f]));
        }
        if (independent) table->Loops = std::move(loops);
    }
}

bool TDataQuery::OrderEdgesByReads() {
    bool reordered = false;
    for (const auto& table : SourceTables) {
        auto& edges = table->Joins;
        const size_t n = edges.size();
        if (n < 2) continue;
        std::vector<std::vector<TSourceTable*>> branches;
        for (const auto& edge : edges) branches.push_back(BranchTables(edge->Target));
        // needs[i][j]: branch i reads a table of branch j, so j goes first.
        std::vector<std::vector<bool>> needs(n, std::vector<bool>(n, false));
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (i != j) needs[i][j] = BranchReads(*edges[i], branches[i], branches[j]);
        // The written order wherever no read says otherwise; branches that
        // read each other keep it too.
        std::vector<size_t> sorted;
        std::vector<bool> placed(n, false);
        while (sorted.size() < n) {
            size_t pick = n;
            for (size_t i = 0; i < n && pick == n; ++i) {
                if (placed[i]) continue;
                bool ready = true;
                for (size_t j = 0; j < n && ready; ++j) ready = placed[j] || j == i || !needs[i][j];
                if (ready) pick = i;
            }
            if (pick == n)
                for (size_t i = 0; i < n && pick == n; ++i)
                    if (!placed[i]) pick = i;
            placed[pick] = true;
            sorted.push_back(pick);
        }
        bool same = true;
        for (size_t i = 0; i < n; ++i) same = same && sorted[i] == i;
        if (same) continue;
        std::vector<std::unique_ptr<TJoin>> ordered;
        for (size_t i : sorted) ordered.push_back(std::move(edges[i]));
        edges = std::move(ordered);
        reordered = true;
    }
    return reordered;
}

void TDataQuery::MoveSourceTable(TSourceTable* table, TSourceTable* other, bool move) {
    const size_t from = TablePosition(SourceTables, table);
    const size_t to = TablePosition(SourceTables, other);
    if (from == SourceTables.size() || to == SourceTables.size()) RaiseExecutionError(JoinOptimizationError);
    if (!move) {
        std::swap(SourceTables[from], SourceTables[to]);
        return;
    }
    if (from > to)
        std::rotate(SourceTables.begin() + std::ptrdiff_t(to), SourceTables.begin() + std::ptrdiff_t(from),
                    SourceTables.begin() + std::ptrdiff_t(from + 1));
    else if (from < to)
        std::rotate(SourceTables.begin() + std::ptrdiff_t(from), SourceTables.begin() + std::ptrdiff_t(from + 1),
                    SourceTables.begin() + std::ptrdiff_t(to + 1));
}

void TDataQuery::AddJoinResidual(TExpToken* tree) {
    TExpToken* residual = JoinResidual.release();
    AppendAndCondition(residual, tree);
    JoinResidual.reset(residual);
}

void TDataQuery::AddWhereCondition(TExpToken* tree) {
    TExpToken* where = WhereCondition.release();
    AppendAndCondition(where, tree);
    WhereCondition.reset(where);
    HasWhere = true;
}

// ---- Graph queries --------------------------------------------------------------

TSourceTable* TDataQuery::FindEdgeDriver(uint8_t kind, const TSourceTable* table) const {
    for (const auto& driver : SourceTables)
        if (driver->HasJoinTo(kind, table)) return driver.get();
    return nullptr;
}

bool TDataQuery::IsInnerJoinTarget(const TSourceTable* table) const {
    return FindEdgeDriver(jkInner, table) != nullptr;
}

bool TDataQuery::IsJoinKindInChain(uint8_t kind, const TSourceTable* table) const {
    for (size_t step = 0; table != nullptr && step <= SourceTables.size(); ++step) {
        if (FindEdgeDriver(kind, table) != nullptr) return true;
        table = FindEdgeDriver(jkInner, table);
    }
    return false;
}

TSourceTable* TDataQuery::FindJoinRoot(TSourceTable* table) const {
    for (size_t step = 0; step <= SourceTables.size(); ++step) {
        TSourceTable* driver = FindEdgeDriver(jkInner, table);
        if (driver == nullptr) driver = FindEdgeDriver(jkLeftOuter, table);
        if (driver == nullptr) driver = FindEdgeDriver(jkRightOuter, table);
        if (driver == nullptr) return table;
        table = driver;
    }
    return table;
}

bool TDataQuery::IsJoinTargetElsewhere(const TJoin& edge, const TSourceTable* table) const {
    for (const auto& driver : SourceTables)
        for (const auto& other : driver->Joins)
            if (other.get() != &edge && other->Kind != jkCartesian && other->Target == table) return true;
    return false;
}

bool TDataQuery::IsJoinedBelow(const TSourceTable* table, const TSourceTable* other) const {
    // Breadth-first over the non-cartesian edges; no table is visited twice.
    std::vector<const TSourceTable*> reached{table};
    for (size_t i = 0; i < reached.size(); ++i) {
        for (const auto& edge : reached[i]->Joins) {
            if (edge->Kind == jkCartesian) continue;
            if (edge->Target == other) return true;
            if (std::find(reached.begin(), reached.end(), edge->Target) == reached.end())
                reached.push_back(edge->Target);
        }
    }
    return false;
}

}  // namespace varnok4
