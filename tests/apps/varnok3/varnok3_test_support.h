// varnok3 as the shared program suites (program_form_tests.h,
// program_window_tests.h) see it.
#pragma once

#include <string>
#include <vector>

#include "apps/program_support.h"
#include "apps/varnok3/unit1.h"
#include "gen3/components/dialogs/password_dialog.h"
#include "gen3/components/session_component.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"

namespace varnok3_test {

using varnok_apps_test::TempFolder;

struct Varnok3Program {
    using Form1 = varnok3::TForm1;
    using EngineError = varnok3::EVARNOKEngineError;
    static void Start() {
        varnok3::ComponentsStartup();
        varnok3::InstallSessionDialogs();
    }
    static void Stop() { varnok3::ComponentsShutdown(); }

    static constexpr const char* Caption = "VARNOK 3.27 TEST";
    static constexpr const char* Version = "3.27";
    static constexpr const char* TableName = "varnok3table";
    static constexpr int IndexCount = 0;  // records stay in the order appended
    // As the engine names them; no BLOB file, and no backups of the restructure.
    static inline const std::vector<std::string> TableFiles = {"varnok3table.DAT", "varnok3table.IDX"};
    static constexpr int AccessDenied = varnok3::VARNOK_OSEACCES;
    // Without an index a filtered view numbers its records 1 to its count.
    static constexpr bool FilteredPlaces = false;
#ifdef VARNOK3_PROGRAM
    static constexpr const char* ProgramFile = VARNOK3_PROGRAM;
    static constexpr const char* ProgramName = "varnok3";
    static constexpr const char* Screenshot = VARNOK3_SCREENSHOT;
#endif
};

}  // namespace varnok3_test
