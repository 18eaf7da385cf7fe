// Thread priorities the design asks for, as far as Linux grants them.
#pragma once

namespace platform {

// Lowers the calling thread's priority one step (nice + 1); ignored when the
// system refuses. Connection and event threads of a server run so.
void LowerThreadPriority();

}  // namespace platform
