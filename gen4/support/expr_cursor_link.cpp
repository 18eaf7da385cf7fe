/*
 * Holds the process-wide link in an atomic pointer and falls back to a static base-class object,
 * whose virtual methods supply the defaults.
 */
#include "gen4/support/expr_cursor_link.h"

#include <atomic>

namespace varnok4 {

TReferenceKind TExpressionCursorLink::KindOfReference(void*) { return TReferenceKind::None; }

void* TExpressionCursorLink::SourceTableCursor(void*) { return nullptr; }

bool TExpressionCursorLink::TextSearch(void*, int16_t, const std::string&, const char*, int32_t,
                                       const char*, int32_t) {
    return false;
}

int32_t TExpressionCursorLink::TextOccurs(void*, int16_t, const std::string&, const char*, int32_t,
                                          const char*, int32_t) {
    return 0;
}

int32_t TExpressionCursorLink::GetLastAutoIncValue(void*) { return 0; }

namespace {

TExpressionCursorLink BuiltInLink;
// Not owned: replacing a link never deletes it, so it must outlive any reference already handed
// out.
std::atomic<TExpressionCursorLink*> InstalledLink{nullptr};

}  // namespace

void SetExpressionCursorLink(TExpressionCursorLink* link) { InstalledLink.store(link); }

TExpressionCursorLink& GetExpressionCursorLink() {
    // Loaded once, so a concurrent reset to null cannot fall between the test and the dereference.
    TExpressionCursorLink* link = InstalledLink.load();
    return link != nullptr ? *link : BuiltInLink;
}

}  // namespace varnok4
