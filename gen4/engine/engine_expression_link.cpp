/*
 * Answers what expression code asks of its engine link by passing each request to `Engine`: errors
 * to raise, custom functions to look up, the table data extension. Requests arrive here once
 * `Install` has registered this object as the current link, and `Uninstall` withdraws it.
 */
#include "gen4/engine/engine_expression_link.h"

#include "gen4/engine/data_engine.h"
#include "gen4/engine/field_values.h"

namespace varnok4 {

void TEngineExpressionLink::RaiseError(uint16_t code, const std::string& databaseName,
                                       const std::string& tableName, const std::string& messageText,
                                       int32_t line, int32_t column) {
    Engine.RaiseEngineError(code, {.DatabaseName = databaseName,
                                   .TableName = tableName,
                                   .MessageText = messageText,
                                   .Line = line,
                                   .Column = column});
}

bool TEngineExpressionLink::FindCustomFunction(const std::string& name,
                                               TCustomFunctionSignature& signature) {
    const TCustomFunctionDef* def = Engine.FindCustomFunction(name);
    // An unknown name leaves `signature` untouched, so its contents count only after true.
    if (def == nullptr) return false;
    signature.ResultType = def->ResultType;
    signature.ResultSubType = def->ResultSubType;
    // The size is worked out from the result type and subtype, not taken from the definition.
    signature.ResultSize = MaxFieldValueSize(FieldTypeCode(def->ResultType),
                                             FieldSubtypeCode(def->ResultSubType));
    signature.ParameterCount = def->ParamCount;
    return true;
}

std::string TEngineExpressionLink::TableDataExtension() { return Engine.TableDataExtension(); }

void TEngineExpressionLink::Install() { SetExpressionEngineLink(this); }

void TEngineExpressionLink::Uninstall() {
    // Compared by address: if another link has been installed since, it stays in place.
    if (&GetExpressionEngineLink() == this) SetExpressionEngineLink(nullptr);
}

}  // namespace varnok4
