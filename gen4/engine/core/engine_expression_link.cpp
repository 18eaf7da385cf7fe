/*
 * Connects the expression language to the engine below it and the SQL library above it. Errors,
 * custom functions and the table file extension go straight to the engine object the link was
 * built with. Sub-queries and argument tables go to the process-wide SQL services pointer, which
 * may be null, and then get a neutral answer instead of an error. Install makes one link current
 * for the process, and Uninstall withdraws it only while it is still the current one.
 */
#include "gen4/engine/core/engine_expression_link.h"

#include <atomic>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/field_values.h"

namespace varnok4 {

void TEngineExpressionLink::RaiseError(uint16_t code, const std::string& databaseName,
                                       const std::string& tableName, const std::string& messageText,
                                       int32_t line, int32_t column) {
    // Context members not named here take their defaults, so nothing from an earlier error is
    // carried in. The call must throw, since this method is declared noreturn.
    Engine.RaiseEngineError(code, {.DatabaseName = databaseName,
                                   .TableName = tableName,
                                   .MessageText = messageText,
                                   .Line = line,
                                   .Column = column});
}

bool TEngineExpressionLink::FindCustomFunction(const std::string& name,
                                               TCustomFunctionSignature& signature) {
    const TCustomFunctionDef* def = Engine.FindCustomFunction(name);
    // The signature is left untouched when the name is unknown, so callers must test the result
    // before reading it.
    if (def == nullptr) return false;
    signature.ResultType = def->ResultType;
    signature.ResultSubType = def->ResultSubType;
    // A definition gives only type and subtype, no length, so the largest size is reported: 513
    // for a plain string, 256 for a wide one, 4 for an integer.
    signature.ResultSize = MaxFieldValueSize(FieldTypeCode(def->ResultType),
                                             FieldSubtypeCode(def->ResultSubType));
    signature.ParameterCount = def->ParamCount;
    // A definition never holds more parameters than the signature can carry.
    for (size_t i = 0; i < def->ParamCount && i < signature.Parameters.size(); ++i) {
        signature.Parameters[i].DataType = def->Params[i].DataType;
        signature.Parameters[i].SubType = def->Params[i].SubType;
    }
    return true;
}

const TCustomFunctionDef* TEngineExpressionLink::FindCustomFunctionDef(const std::string& name) {
    return Engine.FindCustomFunction(name);
}

void TEngineExpressionLink::DoCustomFunction(const std::string& functionName, uint16_t parameterCount,
                                             const TFieldDescriptor* parameterDescriptors,
                                             uint16_t capacity, const uint8_t* parameterValues,
                                             uint8_t resultType, uint16_t& resultSize,
                                             std::unique_ptr<uint8_t[]>& resultData) {
    Engine.DoCustomFunction(functionName, parameterCount, parameterDescriptors, capacity,
                            parameterValues, resultType, resultSize, resultData);
}

namespace {

// Not owned: whoever registers the services keeps them alive until they are withdrawn and calls in
// progress have ended.
std::atomic<TSqlExpressionServices*> SqlServices{nullptr};

}  // namespace

void SetSqlExpressionServices(TSqlExpressionServices* services) { SqlServices.store(services); }

TSqlExpressionServices* GetSqlExpressionServices() { return SqlServices.load(); }

bool TEngineExpressionLink::CustomFunctionArgumentTable(void* functionReference, const TExpToken& argument,
                                                        std::string& tableName) {
    // One load serves both the test and the call, so a withdrawal in between cannot turn the
    // pointer null.
    TSqlExpressionServices* services = GetSqlExpressionServices();
    // Without services the answer is false and tableName keeps its old value.
    return services != nullptr && services->CustomFunctionArgumentTable(functionReference, argument, tableName);
}

int32_t TEngineExpressionLink::ExecuteSubQuery(void* subQuery, TExpToken* inNode) {
    TSqlExpressionServices* services = GetSqlExpressionServices();
    // Without services the result is 0 and inNode is not touched.
    return services != nullptr ? services->ExecuteSubQuery(subQuery, inNode) : 0;
}

std::string TEngineExpressionLink::TableDataExtension() { return Engine.TableDataExtension(); }

void TEngineExpressionLink::Install() { SetExpressionEngineLink(this); }

void TEngineExpressionLink::Uninstall() {
    // If a second engine has installed its link since, clearing unconditionally would cut the
    // parser off from that live engine.
    if (&GetExpressionEngineLink() == this) SetExpressionEngineLink(nullptr);
}

}  // namespace varnok4
