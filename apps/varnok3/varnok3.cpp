// varnok3: the one-window test program of engine generation 3 (see unit1.h).
#include "apps/varnok3/unit1.h"
#include "gen3/components/dialogs/password_dialog.h"
#include "gen3/components/session_component.h"
#include "platform/application.h"

using namespace platform;

int main() {
    // The session list and the default session "Default", and the dialogs
    // that ask for a table password or a remote login.
    varnok3::ComponentsStartup();
    varnok3::InstallSessionDialogs();
    Application().Initialize();
    Application().CreateForm<varnok3::TForm1>();
    Application().Run();
    // The sessions go first: they close the form's table before the form is freed.
    varnok3::ComponentsShutdown();
    DestroyApplication();
    return 0;
}
