/*
 * Gives the expression code one process-wide way to reach the engine, replaceable at run time.
 * GetExpressionEngineLink answers the installed link or, while none is set, a static built-in one
 * whose methods are the defaults below: errors are thrown, lookups find nothing, custom functions
 * give no value and sub-queries give no rows.
 */
#include "gen4/support/expr_services.h"

#include <atomic>

namespace varnok4 {

void TExpressionEngineLink::RaiseError(uint16_t code, const std::string& databaseName,
                                       const std::string& tableName,
                                       const std::string& messageText, int32_t line,
                                       int32_t column) {
    throw EExpressionError(code, databaseName, tableName, messageText, line, column);
}

bool TExpressionEngineLink::FindCustomFunction(const std::string&, TCustomFunctionSignature&) {
    return false;
}

std::string TExpressionEngineLink::TableDataExtension() { return ".dat"; }

const TCustomFunctionDef* TExpressionEngineLink::FindCustomFunctionDef(const std::string&) {
    return nullptr;
}

void TExpressionEngineLink::DoCustomFunction(const std::string&, uint16_t, const TFieldDescriptor*,
                                             uint16_t, const uint8_t*, uint8_t, uint16_t& resultSize,
                                             std::unique_ptr<uint8_t[]>& resultData) {
    resultSize = 0;
    resultData.reset();
}

bool TExpressionEngineLink::CustomFunctionArgumentTable(void*, const TExpToken&, std::string&) {
    return false;
}

int32_t TExpressionEngineLink::ExecuteSubQuery(void*, TExpToken*) { return 0; }

namespace {

TExpressionEngineLink BuiltInLink;
// Not owned: an installed link must outlive its use, or be replaced by null first. It is atomic so
// that installing and fetching on different threads do not race on the pointer.
std::atomic<TExpressionEngineLink*> InstalledLink{nullptr};

}  // namespace

void SetExpressionEngineLink(TExpressionEngineLink* link) { InstalledLink.store(link); }

TExpressionEngineLink& GetExpressionEngineLink() {
    TExpressionEngineLink* link = InstalledLink.load();
    return link != nullptr ? *link : BuiltInLink;
}

}  // namespace varnok4
