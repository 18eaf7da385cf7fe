// The password of an encrypted table, asked of the cursor's password hook.
//
// Opening an encrypted table and reading a closed one's header both need the
// table's password in the session's list (compared exactly). While it is not
// there the hook is asked; its answer "try again" is believed only when the
// hook changed the session's list meanwhile: a hook that answers yes and adds
// nothing would otherwise be asked for ever. The password is never logged and
// never put into an error's context.
#pragma once

#include <functional>
#include <string>

#include "gen3/support/engine_errors.h"

namespace varnok3 {

class TDataSession;

// The cursor's password hook: true asks to test again.
using TPasswordHook = std::function<bool()>;

// Returns once the session holds `password`. Raises 10498 with `context`
// when the hook is missing, answers no, or answers yes without a change to
// the number of passwords the session holds.
void RequireTablePassword(TDataSession& session, const std::string& password, const TPasswordHook& hook,
                          const TErrorInfo& context);

}  // namespace varnok3
