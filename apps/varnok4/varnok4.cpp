// varnok4: the one-window test program of the engine (see unit1.h).
#include "apps/varnok4/components_unit.h"
#include "apps/varnok4/unit1.h"
#include "platform/application.h"

using namespace platform;

int main() {
    varnok4::InitializeComponentsUnit();
    Application().Initialize();
    Application().SetMainFormOnTaskBar(true);
    Application().CreateForm<varnok4::TForm1>();
    Application().Run();
    // The engine goes first: it closes the form's table before the form is freed.
    varnok4::FinalizeComponentsUnit();
    DestroyApplication();
    return 0;
}
