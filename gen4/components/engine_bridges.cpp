// Bridges from engine hooks to the engine component's events.
#include "gen4/components/engine_bridges.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/components/function_entry.h"
#include "gen4/components/functions.h"
#include "gen4/components/params.h"
#include "gen4/engine/field_values.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace varnok4 {

using namespace platform;

namespace {

// Room for any converted value but a BLOB: the longest text and its terminator.
constexpr uint16_t ResultBufferSize = 513;
constexpr uint8_t CurrencyScale = 4;

// The engine form of a handler's value before conversion: its type and size
// in Buffer; false for a Variant type that has none.
bool StoreVariant(const Variant& value, std::span<uint8_t, ResultBufferSize> buffer,
                  TValueShape& shape) {
    auto put = [&](FieldTypeCode type, const auto& binary) {
        std::memcpy(buffer.data(), &binary, sizeof binary);
        shape = {type, uint16_t(sizeof binary), 0};
        return true;
    };
    switch (value.Type()) {
        case varSmallint:
        case varByte: return put(dtSmallInt, int16_t(value.ToInteger()));
        case varInteger: return put(dtInteger, int32_t(value.ToInteger()));
        case varSingle:
        case varDouble: return put(dtFloat, value.ToDouble());
        case varCurrency:
            WriteBcd(CurrencyToBCD(value.ToCurrency(), {CurrencyScale}), buffer.data());
            shape = {dtBCD, uint16_t(BcdValueSize), CurrencyScale};
            return true;
        case varDate:
            return put(dtTimestamp, TimeStampToMSecs(DateTimeToTimeStamp(value.ToDateTime())));
        case varBoolean: return put(dtBoolean, int16_t(value.ToBool() ? 1 : 0));
        case varString: {
            const std::string text = value.ToString();
            if (text.size() + 1 > buffer.size()) return false;  // no room: no value
            std::memcpy(buffer.data(), text.data(), text.size());
            shape = {dtString, uint16_t(text.size() + 1), 0};
            return true;
        }
        default: return false;
    }
}

// The handler's value as a value of the declared result type; no data for none.
void ConvertResult(const Variant& value, uint8_t resultType, uint16_t& resultSize,
                   std::unique_ptr<uint8_t[]>& resultData) {
    resultSize = 0;
    resultData.reset();
    if (value.IsClear()) return;
    if (resultType == dtBlob) {
        if (!value.IsString()) return;
        const std::string text = value.ToString();
        // The engine's result size is 16-bit: a longer text cannot be handed over whole.
        if (text.size() + 1 > UINT16_MAX) return;
        resultData = std::make_unique<uint8_t[]>(text.size() + 1);  // zero-filled
        std::memcpy(resultData.get(), text.data(), text.size());
        resultSize = uint16_t(text.size() + 1);
        return;
    }
    auto buffer = std::make_unique<uint8_t[]>(ResultBufferSize);  // zero-filled
    std::span<uint8_t, ResultBufferSize> area(buffer.get(), ResultBufferSize);
    TValueShape from;
    try {
        if (!StoreVariant(value, area, from)) return;
    } catch (const EConvertError&) {
        return;  // a date outside the calendar has no time stamp
    }
    const auto target = FieldTypeCode(resultType);
    const TValueShape to{target, MaxFieldValueSize(target, dstNone),
                         uint8_t(target == dtBCD ? CurrencyScale : 0)};
    if (to.Size == 0 || to.Size > ResultBufferSize) return;
    if (!ConvertFieldValue({.From = from, .To = to}, area)) return;
    resultSize = to.Size;
    resultData = std::move(buffer);
}

}  // namespace

void FunctionsLoaderBridge(void* context, uint16_t& count, TCustomFunctionSlot* slots,
                           uint16_t capacity) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    count = 0;
    std::vector<TCustomFunctionEntry> entries;
    const uint16_t exported = engine->Functions().Export(entries, capacity);
    for (uint16_t i = 0; i < exported; ++i)
        slots[i] = std::make_unique<TCustomFunctionDef>(DecodeCustomFunctionEntry(entries[i]));
    count = exported;
}

void CustomFunctionBridge(void* context, const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType, uint16_t& resultSize,
                          std::unique_ptr<uint8_t[]>& resultData) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    // A copy: the handler may replace the engine's handler while it runs.
    const TCustomFunctionEvent handler = engine->OnCustomFunction();
    if (!handler) return;
    // The descriptor array ends at index `capacity`; nothing beyond it is read.
    const uint16_t count =
        parameterDescriptors == nullptr ? 0 : std::min<uint32_t>(parameterCount, uint32_t(capacity) + 1);
    TVARNOKParams params(engine);
    if (count > 0) params.SetFromDescriptors(count, parameterDescriptors, parameterValues);
    Variant result;
    handler(engine, functionName, params, result);
    ConvertResult(result, resultType, resultSize, resultData);
}

}  // namespace varnok4
