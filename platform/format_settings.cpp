/*
 * Gives the shared format settings their storage, filled from the struct's member initialisers.
 */
#include "platform/format_settings.h"

namespace platform {

TFormatSettings FormatSettings;

}  // namespace platform
