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

namespace {

TExpressionEngineLink BuiltInLink;
std::atomic<TExpressionEngineLink*> InstalledLink{nullptr};

}  // namespace

void SetExpressionEngineLink(TExpressionEngineLink* link) { InstalledLink.store(link); }

TExpressionEngineLink& GetExpressionEngineLink() {
    TExpressionEngineLink* link = InstalledLink.load();
    return link != nullptr ? *link : BuiltInLink;
}

}  // namespace varnok4
