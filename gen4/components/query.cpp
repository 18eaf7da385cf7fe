// The query component: settings, preparing, the data link and master-detail.
#include "gen4/components/query.h"

#include <stdexcept>

#include "gen4/sql/query_statement.h"
#include "platform/params.h"

namespace varnok4 {

using namespace platform;

TVARNOKQuery::TVARNOKQuery(TComponent* AOwner)
    : TVARNOKDBDataSet(AOwner),
      FPlan(std::make_unique<TStringList>()),
      FSQL(std::make_unique<TStringList>()),
      FParams(std::make_unique<TVARNOKParams>(this)),
      FProviderParams(std::make_unique<TParams>()),
      FDataLink(std::make_unique<TVARNOKQueryDataLink>(*this)) {}

TVARNOKQuery::~TVARNOKQuery() = default;

void TVARNOKQuery::SetSQL(const TStrings& Value) { FSQL->Assign(&Value); }
void TVARNOKQuery::SetParams(const TVARNOKParams& Value) { FParams->AssignValues(Value); }
bool TVARNOKQuery::ParamDataStored(const TVARNOKQuery* Ancestor) const { return false; }
void TVARNOKQuery::SetMaxRowCount(int32_t Value) { FMaxRowCount = Value; }
void TVARNOKQuery::SetReadOnly(bool Value) { FReadOnly = Value; }
TDataSource* TVARNOKQuery::DataSource() const { return nullptr; }
void TVARNOKQuery::SetDataSource(TDataSource* Value) {}
void TVARNOKQuery::SetPrepared(bool Value) { throw std::logic_error("SetPrepared"); }
TDataCursor* TVARNOKQuery::CreateHandle() { return nullptr; }
void TVARNOKQuery::DestroyHandle() {}
void TVARNOKQuery::CloseDataSet() { Close(); }
bool TVARNOKQuery::SetInUse(int Reason, bool Value) { return TVARNOKDBDataSet::SetInUse(Reason, Value); }
void TVARNOKQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {}
void TVARNOKQuery::RefreshFromMaster() {}
void TVARNOKQuery::SetParamsFromMaster() {}
bool TVARNOKQuery::GetCanModify() { return false; }
void TVARNOKQuery::SQLChanged(TObject* Sender) {}

void TVARNOKQueryDataLink::ActiveChanged() {}
void TVARNOKQueryDataLink::RecordChanged(TField* Field) {}
void TVARNOKQueryDataLink::CheckBrowseMode() {}
TDataSet* TVARNOKQueryDataLink::GetDetailDataSet() const { return &FQuery; }

}  // namespace varnok4
