// The password of an encrypted table, asked of the cursor's password hook.
#include "gen3/engine/cursor/table_password.h"

#include "gen3/engine/tables/data_session.h"

namespace varnok3 {

void RequireTablePassword(TDataSession& session, const std::string& password, const TPasswordHook& hook,
                          const TErrorInfo& context) {
    while (!session.PasswordExists(password)) {
        const size_t before = session.PasswordCount();
        if (!hook || !hook()) RaiseEngineError(VARNOK_NOTSUFFTABLERIGHTS, context);
        if (session.PasswordExists(password)) return;
        if (session.PasswordCount() == before) RaiseEngineError(VARNOK_NOTSUFFTABLERIGHTS, context);
    }
}

}  // namespace varnok3
