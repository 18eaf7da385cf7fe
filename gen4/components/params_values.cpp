// Parameter values: record and engine forms out, typed access, assignment,
// comparison and the older binary form.
#include <stdexcept>

#include "gen4/components/params.h"

namespace varnok4 {

using namespace platform;

namespace {
[[noreturn]] void Unbuilt() { throw std::logic_error("unbuilt"); }
}  // namespace

int TVARNOKParam::GetDataSize() const { Unbuilt(); }
void TVARNOKParam::GetData(uint8_t*) const { Unbuilt(); }
int TVARNOKParam::EngineDataSize() const { Unbuilt(); }
void TVARNOKParam::GetEngineData(uint8_t*) const { Unbuilt(); }
uint8_t TVARNOKParam::EngineDataType() const { Unbuilt(); }
uint8_t TVARNOKParam::EngineSubType() const { Unbuilt(); }
void TVARNOKParam::SetAsSmallInt(int16_t) { Unbuilt(); }
void TVARNOKParam::SetAsInteger(int32_t) { Unbuilt(); }
void TVARNOKParam::SetAsWord(uint16_t) { Unbuilt(); }
void TVARNOKParam::SetAsBoolean(bool) { Unbuilt(); }
void TVARNOKParam::SetAsFloat(double) { Unbuilt(); }
void TVARNOKParam::SetAsCurrency(int64_t) { Unbuilt(); }
void TVARNOKParam::SetAsBCD(int64_t) { Unbuilt(); }
void TVARNOKParam::SetAsDate(double) { Unbuilt(); }
void TVARNOKParam::SetAsTime(double) { Unbuilt(); }
void TVARNOKParam::SetAsDateTime(double) { Unbuilt(); }
void TVARNOKParam::SetAsLargeInt(int64_t) { Unbuilt(); }
void TVARNOKParam::SetAsMemo(const std::string&) { Unbuilt(); }
void TVARNOKParam::SetAsBlob(const std::string&) { Unbuilt(); }
int16_t TVARNOKParam::AsSmallInt() const { Unbuilt(); }
int32_t TVARNOKParam::AsInteger() const { Unbuilt(); }
uint16_t TVARNOKParam::AsWord() const { Unbuilt(); }
bool TVARNOKParam::AsBoolean() const { Unbuilt(); }
double TVARNOKParam::AsFloat() const { Unbuilt(); }
int64_t TVARNOKParam::AsCurrency() const { Unbuilt(); }
int64_t TVARNOKParam::AsBCD() const { Unbuilt(); }
double TVARNOKParam::AsDate() const { Unbuilt(); }
double TVARNOKParam::AsTime() const { Unbuilt(); }
double TVARNOKParam::AsDateTime() const { Unbuilt(); }
int64_t TVARNOKParam::AsLargeInt() const { Unbuilt(); }
std::string TVARNOKParam::AsMemo() const { Unbuilt(); }
std::string TVARNOKParam::AsBlob() const { Unbuilt(); }
std::string TVARNOKParam::AsString() const { Unbuilt(); }
void TVARNOKParam::AssignField(const TField*) { Unbuilt(); }
void TVARNOKParam::Assign(const TPersistent* Source) { TCollectionItem::Assign(Source); }
void TVARNOKParam::AssignTo(TPersistent& Dest) const { TCollectionItem::AssignTo(Dest); }

void TVARNOKParams::AssignValues(const TVARNOKParams&) { Unbuilt(); }
bool TVARNOKParams::IsEqual(const TVARNOKParams&) const { Unbuilt(); }
void TVARNOKParams::AssignTo(TPersistent& Dest) const { TCollection::AssignTo(Dest); }
bool TVARNOKParams::ShouldStore(const TVARNOKParams*) const { Unbuilt(); }
void TVARNOKParams::ReadBinaryData(TStream&) { Unbuilt(); }

}  // namespace varnok4
