// Bridges: the routines the engine component installs as engine hooks.
//
// The engine calls hooks with its own types (counted strings, field
// descriptors, record buffers); each bridge turns them into the types of the
// engine component's events, runs the event with the component as Sender and
// hands the answer back in the engine's form. The context of every bridge here
// is the engine component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gen4/engine/engine_hooks.h"

namespace varnok4 {

struct TFieldDescriptor;

// Fills the engine's custom-function table from the component's `Functions`
// (one definition per exported entry) and sets the count. A catalogue that
// does not export (a missing type, too many functions or parameters) raises
// and leaves the table empty.
void FunctionsLoaderBridge(void* context, uint16_t& count, TCustomFunctionSlot* slots,
                           uint16_t capacity);

// Runs `OnCustomFunction` for a call: the arguments become parameters named and
// typed after their descriptors, and the handler's Variant becomes a value of
// the declared result type. No handler, no value, a value that does not
// convert, or one too long for the engine's result leaves the result empty
// (NULL).
void CustomFunctionBridge(void* context, const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType, uint16_t& resultSize,
                          std::unique_ptr<uint8_t[]>& resultData);

}  // namespace varnok4
