#include "apps/varnok4/components_unit.h"

#include "gen4/components/engine_component.h"
#include "gen4/components/session_component.h"

namespace varnok4 {

using namespace platform;

namespace {

// The engine component the program holds from start to end.
ComponentPtr<TVARNOKEngine>& HeldEngine() {
    static ComponentPtr<TVARNOKEngine> engine;
    return engine;
}

}  // namespace

void InitializeComponentsUnit() {
    ComponentPtr<TVARNOKEngine>& engine = HeldEngine();
    if (engine) return;
    engine = CreateComponent<TVARNOKEngine>();
    CreateDefaultSession();
}

void FinalizeComponentsUnit() { HeldEngine().reset(); }

}  // namespace varnok4
