// The engine's side of the expression language's link to the layers above it.
//
// The parser sits in the support library, below the engine, yet raises engine
// errors, looks up custom functions and strips the engine's data-file extension
// from table names. The engine object creates one `TEngineExpressionLink` when it
// is created, installs it with `SetExpressionEngineLink`, and removes it when it
// is destroyed, so the parser always reaches the live engine or the built-in link.
#pragma once

#include <string>

#include "gen4/support/expr_services.h"

namespace varnok4 {

class TDataEngine;

// What the SQL library answers for the expression language: the engine sits
// below it, so the library registers these once (`SetSqlExpressionServices`)
// and the engine's link and the cursors' link hand the questions on.
class TSqlExpressionServices {
public:
    virtual ~TSqlExpressionServices() = default;
    // True when `reference` is a live source table of an SQL query.
    virtual bool IsSourceTable(void* reference) = 0;
    // The cursor a source table reads through; nil when it has none.
    virtual void* SourceTableCursor(void* sourceTable) = 0;
    // As `TExpressionEngineLink::CustomFunctionArgumentTable`, for source tables.
    virtual bool CustomFunctionArgumentTable(void* functionReference, const TExpToken& argument,
                                             std::string& tableName) = 0;
    // As `TExpressionEngineLink::ExecuteSubQuery`.
    virtual int32_t ExecuteSubQuery(void* subQuery, TExpToken* inNode) = 0;
};

// Registers the SQL library's services for the process (nil withdraws them).
void SetSqlExpressionServices(TSqlExpressionServices* services);
TSqlExpressionServices* GetSqlExpressionServices();

class TEngineExpressionLink : public TExpressionEngineLink {
public:
    // The engine outlives its link.
    explicit TEngineExpressionLink(TDataEngine& engine) : Engine(engine) {}
    TEngineExpressionLink(const TEngineExpressionLink&) = delete;
    TEngineExpressionLink& operator=(const TEngineExpressionLink&) = delete;

    // An engine error with the database, table, message, line and column as its context.
    [[noreturn]] void RaiseError(uint16_t code, const std::string& databaseName,
                                 const std::string& tableName, const std::string& messageText,
                                 int32_t line, int32_t column) override;
    // The engine's custom function of that name (without case); the result size is
    // the largest value of the result type.
    bool FindCustomFunction(const std::string& name, TCustomFunctionSignature& signature) override;
    std::string TableDataExtension() override;
    // The engine's definition of that name, and the call through its hook.
    const TCustomFunctionDef* FindCustomFunctionDef(const std::string& name) override;
    void DoCustomFunction(const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType,
                          uint16_t& resultSize, std::unique_ptr<uint8_t[]>& resultData) override;
    // Handed on to the SQL library's services when they are registered.
    bool CustomFunctionArgumentTable(void* functionReference, const TExpToken& argument,
                                     std::string& tableName) override;
    int32_t ExecuteSubQuery(void* subQuery, TExpToken* inNode) override;

    // Make this link the process's, and withdraw it again; withdrawing leaves a
    // link another engine installed meanwhile in place.
    void Install();
    void Uninstall();

private:
    TDataEngine& Engine;
};

}  // namespace varnok4
