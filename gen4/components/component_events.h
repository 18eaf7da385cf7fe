// The report events of the components: progress of long operations, stepped
// progress with the name of the step, log lines, and records about to be lost.
// The components call them with themselves as Sender.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gen4/engine/cursor/cursor_types.h"
#include "platform/classes.h"

namespace varnok4 {

using TProgressEvent = std::function<void(platform::TObject* Sender, uint16_t PercentDone)>;
using TSteppedProgressEvent = std::function<void(platform::TObject* Sender, const std::string& Step,
                                                 uint16_t PercentDone)>;
using TLogEvent = std::function<void(platform::TObject* Sender, const std::string& LogMessage)>;
// `Continue` starts true and `StopAsking` false.
using TDataLostEvent = std::function<void(platform::TObject* Sender, TDataLossCause Cause,
                                          const std::string& ContextInfo, bool& Continue, bool& StopAsking)>;

}  // namespace varnok4
