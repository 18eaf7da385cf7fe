// The expression language's link to table cursors.
//
// A filter or computed-field tree evaluated on a cursor finds the cursor in
// its column nodes' `Reference`. TEXTSEARCH and TEXTOCCURS ask the process's
// `TExpressionCursorLink` what such a reference is and hand the search to it;
// the link installed here recognises live table cursors (every cursor is
// registered from its creation to its destruction, so an address is trusted
// only while a cursor lives there) and answers through the cursor's full-text
// parameters.
#pragma once

namespace varnok4 {

class TDataCursor;

// Installs the cursors' link as the process's (once; later calls do nothing).
void InstallCursorExpressionLink();
// A cursor is known to the link from its creation to its destruction.
void RegisterExpressionCursor(const TDataCursor* cursor);
void UnregisterExpressionCursor(const TDataCursor* cursor);

}  // namespace varnok4
