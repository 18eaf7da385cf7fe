// Start and end of the engine components in a program.
//
// At start the program makes the one engine component of the process, with
// no owner, and then the default session "Default", which the engine
// component keeps with its other sessions. At the end it frees the engine
// component: the last release stops the engine (every session closes its
// databases, datasets and cursors; the engine then lets go of every shared
// file), frees every session component and the engine object. The end must
// come before the application frees its forms, so a form's datasets are
// already closed when the form goes.
#pragma once

namespace varnok4 {

// Makes the engine component and the default session; once per process run,
// a second call while they exist does nothing.
void InitializeComponentsUnit();
// Frees the engine component made at start; nothing when none was made.
void FinalizeComponentsUnit();

}  // namespace varnok4
