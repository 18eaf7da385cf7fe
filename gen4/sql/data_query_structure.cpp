// CREATE TABLE, ALTER TABLE and CREATE INDEX: the parsed definitions as the
// descriptors the table operations take.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::PrepareCreateTable() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::PrepareAlterTable() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::PrepareCreateIndex() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::FreeFieldBuffers() { Structure.Fields.clear(); }
void TDataQuery::FreeIndexBuffers() {
    Structure.IndexCount = 0;
    Structure.Indexes = {};
    NewIndex = {};
}
void TDataQuery::BuildIndexDescriptor(const TCreateIndex&, std::span<const TFieldDescriptor>, TIndexDescriptor&) {}

}  // namespace varnok4
