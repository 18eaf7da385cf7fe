// The query's provider operations, the provider statement runner and the
// database component's Execute.
#include <stdexcept>

#include "gen4/components/database_component.h"
#include "gen4/components/query.h"
#include "platform/field_defs.h"
#include "platform/params.h"

namespace varnok4 {

using namespace platform;

std::unique_ptr<TIndexDef> TVARNOKQuery::PSGetDefaultOrder() { return nullptr; }
TParams* TVARNOKQuery::PSGetParams() { return nullptr; }
void TVARNOKQuery::PSSetParams(TParams*) {}
std::string TVARNOKQuery::PSGetTableName() { return std::string(); }
void TVARNOKQuery::PSExecute() {}
void TVARNOKQuery::PSSetCommandText(const std::string&) {}

int TVARNOKDatabase::Execute(const std::string&, const TVARNOKParams*, TVARNOKQuery*) {
    throw std::logic_error("Execute");
}

TProviderStatementRunner& QueryStatementRunner() { throw std::logic_error("QueryStatementRunner"); }

}  // namespace varnok4
