// Scanning and running a query's script.
#include <stdexcept>

#include "gen4/components/query.h"
#include "gen4/sql/query_statement.h"

namespace varnok4 {

using namespace platform;

void TVARNOKQuery::ExecSQL() { throw std::logic_error("ExecSQL"); }
void TVARNOKQuery::ScanNextStatement(bool CreateParams) {}
TDataCursor* TVARNOKQuery::ExecuteScript() { return nullptr; }
void TVARNOKQuery::QueryProgressCallback(void* Query, uint16_t Percent, bool& Abort) {}
void TVARNOKQuery::ImportTable(const std::string&, char, bool, const std::vector<std::string>*,
                               const std::string&, const std::string&, char) {}
void TVARNOKQuery::ExportTable(const std::string&, char, bool, const std::vector<std::string>*,
                               const std::string&, const std::string&, char) {}
void TVARNOKQuery::LoadFromStream(TStream&) {}
void TVARNOKQuery::SaveToStream(TStream&) {}

}  // namespace varnok4
