// An engine object installed as the process's engine for the length of a test,
// and a check for the engine error a statement raises.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {

class InstalledEngine {
public:
    InstalledEngine() { varnok4::InstallGlobalEngine(nullptr, &Engine); }
    ~InstalledEngine() { varnok4::InstallGlobalEngine(nullptr, nullptr); }
    InstalledEngine(const InstalledEngine&) = delete;
    InstalledEngine& operator=(const InstalledEngine&) = delete;

    varnok4::TDataEngine Engine;
};

// Runs `body`, which must raise the engine error `code`; returns the error.
inline varnok4::EVARNOKEngineError ExpectEngineError(uint16_t code, const std::function<void()>& body) {
    try {
        body();
    } catch (const varnok4::EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, code) << e.what();
        return e;
    }
    ADD_FAILURE() << "no engine error " << code;
    return varnok4::EVARNOKEngineError(0, *varnok4::GetDataEngine());
}

}  // namespace varnok4_test
