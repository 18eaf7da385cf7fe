// A configuration over a file in a private folder, with its log records kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/server/configuration.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os_test_support.h"

namespace varnok4_test {

// The built-in defaults the server supplies from its settings.
inline constexpr const char* BuiltInConfigPassword = "mirtopaxund";
inline constexpr const char* AdminPassword = "Tolvrex";

class RecordingLog : public varnok4::TServerLog {
public:
    void WriteLogRecord(const varnok4::TLogFields& fields) override {
        std::lock_guard<std::mutex> guard(Mutex);
        Records.push_back(fields);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(Mutex);
        std::vector<std::string> texts;
        for (const auto& r : Records) texts.push_back(r.Text);
        return texts;
    }

    std::mutex Mutex;
    std::vector<varnok4::TLogFields> Records;
};

class ConfigurationFixture : public ::testing::Test {
protected:
    // A configuration keyed with `password` and loaded from `file` in the folder.
    std::unique_ptr<varnok4::TConfiguration> Open(const std::string& password = BuiltInConfigPassword,
                                                  const std::string& file = "server.scf") {
        auto configuration =
            std::make_unique<varnok4::TConfiguration>(Log, BuiltInConfigPassword, AdminPassword);
        configuration->SetFileName(Folder.Name(file));
        configuration->SetPassword(password);
        configuration->Load();
        return configuration;
    }

    InstalledEngine Engine;
    varnok4::testing::TempFolder Folder;
    RecordingLog Log;
};

}  // namespace varnok4_test
