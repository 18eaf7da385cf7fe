// Shared pieces of the table component tests: the components unit with a
// folder, table components owned by a stand-in form, the test program's table
// (one string field EvenOrOdd of size 4, the primary index on RecordID), and a
// second program in a forked child with an engine of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gen4/components/table.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/file_test_support.h"
#include "session_test_support.h"

namespace varnok4_test {

// The engine error code `action` raises; 0 when it raises none.
inline int EngineErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// What another program's open reports (a child's exit code carries it).
enum OtherProgramOpen { opOpened = 0, opAccessDenied = 13, opOtherEngineError = 2 };

// Another program, with an engine of its own, opens the table of the folder.
inline int OpenInOtherProgram(const std::string& folder, const std::string& table, bool exclusive) {
    return RunInChild([&] {
        TDataEngine engine;
        engine.Activate(DefaultLockFileName);
        InstallGlobalEngine(nullptr, &engine);
        try {
            TDataSession* session = engine.CreateSession();
            TDataDirectory* directory = session->OpenDatabase("other", folder, false, false, false);
            TDataCursor cursor(*directory);
            cursor.SetTableName(table);
            cursor.Exclusive = exclusive;
            cursor.OpenCursor();
        } catch (const EVARNOKEngineError& e) {
            return e.ErrorCode == VARNOK_OSEACCES ? int(opAccessDenied) : int(opOtherEngineError);
        }
        return int(opOpened);
    });
}

class TableComponents : public ComponentsUnit {
protected:
    // A table component on the folder, closed.
    TVARNOKTable* NewTable(const std::string& name = "varnok4table") {
        auto* table = CreateOwned<TVARNOKTable>(*form);
        table->SetTableName(EngineFolder() + "\\" + name);
        return table;
    }
    // The test program's definitions.
    static void DefineEvenOdd(TVARNOKTable& table) {
        table.TableFieldDefs().Add("EvenOrOdd", ftString, 4);
        table.IndexDefs().Add("", "RecordID", {ixPrimary, ixUnique});
    }
    // The test program's table, created and filled with `count` records that
    // alternate "ODD" and "EVEN"; returned closed.
    TVARNOKTable* EvenOddTable(int count = 20, const std::string& name = "varnok4table") {
        TVARNOKTable* table = NewTable(name);
        DefineEvenOdd(*table);
        table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
        table->Open();
        for (int i = 1; i <= count; ++i) {
            table->Append();
            table->FieldByName("EvenOrOdd")->SetAsString(i % 2 == 1 ? "ODD" : "EVEN");
            table->Post();
        }
        table->Close();
        return table;
    }
    bool FileExists(const std::string& name) const { return std::filesystem::exists(folder + "/" + name); }
};

}  // namespace varnok4_test
