// varnok4 as the shared program suites (program_form_tests.h,
// program_window_tests.h) see it.
#pragma once

#include <string>
#include <vector>

#include "apps/program_support.h"
#include "apps/varnok4/components_unit.h"
#include "apps/varnok4/unit1.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {

using varnok_apps_test::TempFolder;

struct Varnok4Program {
    using Form1 = varnok4::TForm1;
    using EngineError = varnok4::EVARNOKEngineError;
    static void Start() { varnok4::InitializeComponentsUnit(); }
    static void Stop() { varnok4::FinalizeComponentsUnit(); }

    static constexpr const char* Caption = "VARNOK 4.26 TEST";
    static constexpr const char* Version = "4.26 Build 3";
    static constexpr const char* TableName = "varnok4table";
    static constexpr int IndexCount = 0;  // as the open table lists them
    static inline const std::vector<std::string> TableFiles = {"varnok4table.dat", "varnok4table.idx"};
    static constexpr int AccessDenied = varnok4::VARNOK_OSEACCES;
    // A filtered view keeps each record's place in the index: the first even
    // record is number 2 of a count of 10.
    static constexpr bool FilteredPlaces = true;
#ifdef VARNOK4_PROGRAM
    static constexpr const char* ProgramFile = VARNOK4_PROGRAM;
    static constexpr const char* ProgramName = "varnok4";
    static constexpr const char* Screenshot = VARNOK4_SCREENSHOT;
#endif
};

}  // namespace varnok4_test
