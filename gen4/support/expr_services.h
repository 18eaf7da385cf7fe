// Services the expression language takes from the layers above it.
//
// The support library sits below the engine and the SQL engine, yet the
// expression parser must raise engine errors, look up custom functions, strip
// the engine's data-file extension from table names, create sub-queries and
// collect parameter markers. It reaches them through two small interfaces:
//
// - `TExpressionEngineLink`, one per process, installed by the engine object
//   when it is created (`SetExpressionEngineLink`). Until then a built-in link
//   raises `EExpressionError`, knows no custom functions and uses the default
//   data-file extension ".dat".
// - `TExpressionStatementLink`, implemented by an SQL statement and handed to
//   the parser that parses the statement's expressions. A cursor's filter
//   parser has none.
//
// The evaluator reaches the same engine link for custom functions (their
// definitions and the component hook that computes them), for the table names
// of custom-function arguments and for sub-selects, which the engine hands on
// to the SQL engine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/exceptions.h"

namespace varnok4 {

class TExpressionParser;
class TExpToken;
struct TCustomFunctionDef;  // custom_function_def.h
struct TFieldDescriptor;    // field_descriptor.h

// What the parser and the verifier need to know of a registered custom function.
struct TCustomFunctionSignature {
    struct Parameter {
        uint8_t DataType = 0;  // FieldTypeCode
        uint8_t SubType = 0;   // FieldSubtypeCode
    };
    uint8_t ResultType = 0;       // FieldTypeCode of the result
    uint8_t ResultSubType = 0;    // FieldSubtypeCode of the result
    int32_t ResultSize = 0;       // largest value size of the result type
    int32_t ParameterCount = 0;   // number of arguments a call takes
    // Types of the first ParameterCount parameters; a function never takes more
    // parameters than this holds.
    std::array<Parameter, 64> Parameters{};
};

// The error an expression raises while no engine is installed. It carries the
// same context an engine error would.
class EExpressionError : public platform::EDatabaseError {
public:
    EExpressionError(uint16_t code, std::string databaseName, std::string tableName,
                     std::string messageText, int32_t line, int32_t column)
        : platform::EDatabaseError(messageText),
          Code(code),
          DatabaseName(std::move(databaseName)),
          TableName(std::move(tableName)),
          MessageText(std::move(messageText)),
          Line(line),
          Column(column) {}

    uint16_t Code;
    std::string DatabaseName;
    std::string TableName;
    std::string MessageText;
    int32_t Line;
    int32_t Column;
};

class TExpressionEngineLink {
public:
    virtual ~TExpressionEngineLink() = default;

    // Raises engine error `code` with the given context; never returns.
    [[noreturn]] virtual void RaiseError(uint16_t code, const std::string& databaseName,
                                         const std::string& tableName,
                                         const std::string& messageText, int32_t line,
                                         int32_t column);
    // Looks a custom function up by name (without case); false when none is registered.
    virtual bool FindCustomFunction(const std::string& name, TCustomFunctionSignature& signature);
    // The engine's `TableDataExtension` setting.
    virtual std::string TableDataExtension();

    // The registered definition of a custom function (name without case); nil
    // when none is registered.
    virtual const TCustomFunctionDef* FindCustomFunctionDef(const std::string& name);
    // Computes a custom function through the engine's hook, with the arguments
    // of `TDataEngine.DoCustomFunction`: `parameterCount` descriptors (numbered
    // 1..count; `capacity` is the last index of the array) describe the
    // arguments, whose NULL bytes and values lie in `parameterValues` at the
    // descriptors' offsets. `resultData` receives the value, already converted
    // to `resultType`, with its size; no block means no result (no hook, or the
    // hook answered NULL).
    virtual void DoCustomFunction(const std::string& functionName, uint16_t parameterCount,
                                  const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                                  const uint8_t* parameterValues, uint8_t resultType,
                                  uint16_t& resultSize, std::unique_ptr<uint8_t[]>& resultData);
    // The table part of a custom-function column argument's name: true with the
    // name of the argument's source table when `functionReference` is a source
    // table of a query, or with the `TableName` of the argument's cursor when it
    // is a cursor; false otherwise (the argument's own `TableName` is used).
    virtual bool CustomFunctionArgumentTable(void* functionReference, const TExpToken& argument,
                                             std::string& tableName);
    // Restricts the result cursor of `subQuery` (the query a sub-select node
    // owns) to the rows whose result column equals the value of argument 0 of
    // `inNode` (an IN or NOT IN sub-select node) for the current outer row, and
    // answers the number of those rows. Without an SQL engine there are none.
    virtual int32_t ExecuteSubQuery(void* subQuery, TExpToken* inNode);
};

// Installs the process-wide link; nil restores the built-in one. The engine
// installs its link once, before any expression is parsed.
void SetExpressionEngineLink(TExpressionEngineLink* link);
TExpressionEngineLink& GetExpressionEngineLink();

// What an SQL statement does for the parser of its expressions.
class TExpressionStatementLink {
public:
    virtual ~TExpressionStatementLink() = default;

    // Creates a query owned by the statement, appends it to `outerQuery`'s
    // sub-queries (which free it) and marks it as the sub-select of an expression.
    virtual void* CreateSubQuery(void* outerQuery) = 0;
    // Parses one SELECT from the parser's current token into `subQuery`, stopping
    // at the first token that does not belong to it and leaving that token
    // current; returns the sub-select's source text.
    virtual std::string ParseSubQuery(TExpressionParser& parser, void* subQuery,
                                      void* outerQuery) = 0;
    // Appends a parameter marker to the statement's parameter list; the tree
    // keeps owning the node.
    virtual void AddParameter(TExpToken* node) = 0;
};

}  // namespace varnok4
