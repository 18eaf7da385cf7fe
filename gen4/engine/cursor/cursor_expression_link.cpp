// The cursors' link for the expression language: which references are table
// cursors, and the full-text functions answered by them.
#include "gen4/engine/cursor/cursor_expression_link.h"

#include <mutex>

#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/support/expr_cursor_link.h"

namespace varnok4 {

namespace {

// Lets the expression language work with table cursors that it holds only as untyped pointers.
// Registered cursors sit in one shared set, which `KindOfReference` consults; the full-text calls
// then cast the pointer to `TDataCursor` without looking again. A caller must therefore know that
// a pointer is a live cursor before passing it to them.
TLiveReferences& LiveCursors() {
    static TLiveReferences cursors;
    return cursors;
}

class TCursorExpressionLink final : public TExpressionCursorLink {
public:
    TReferenceKind KindOfReference(void* reference) override {
        if (reference == nullptr) return TReferenceKind::None;
        if (LiveCursors().Holds(reference)) return TReferenceKind::Cursor;
        TSqlExpressionServices* sql = GetSqlExpressionServices();
        // Without SQL services no reference can be a source table, so an unregistered pointer
        // counts as none.
        return sql != nullptr && sql->IsSourceTable(reference) ? TReferenceKind::SourceTable : TReferenceKind::None;
    }
    void* SourceTableCursor(void* sourceTable) override {
        TSqlExpressionServices* sql = GetSqlExpressionServices();
        return sql != nullptr ? sql->SourceTableCursor(sourceTable) : nullptr;
    }
    bool TextSearch(void* cursor, int16_t, const std::string& columnName, const char* text, int32_t textLength,
                    const char* words, int32_t wordsLength) override {
        // The link passes the text before the words and the cursor takes the words first. Both are
        // a character pointer with a length, so the compiler would not notice a mix-up.
        return static_cast<TDataCursor*>(cursor)->TextSearch(columnName, words, wordsLength, text, textLength);
    }
    int32_t TextOccurs(void* cursor, int16_t, const std::string& columnName, const char* text, int32_t textLength,
                       const char* words, int32_t wordsLength) override {
        return static_cast<TDataCursor*>(cursor)->TextOccurs(columnName, words, wordsLength, text, textLength);
    }
    int32_t GetLastAutoIncValue(void* cursor) override {
        return static_cast<TDataCursor*>(cursor)->GetLastAutoIncValue();
    }
};

}  // namespace

void InstallCursorExpressionLink() {
    // Static because the link is installed by address and must outlive this call.
    static TCursorExpressionLink link;
    static std::once_flag installed;
    std::call_once(installed, [] { SetExpressionCursorLink(&link); });
}

void RegisterExpressionCursor(const TDataCursor* cursor) { LiveCursors().Add(cursor); }

// Must happen before the cursor's memory is released, or a later object at the same address would
// be taken for a cursor.
void UnregisterExpressionCursor(const TDataCursor* cursor) { LiveCursors().Remove(cursor); }

}  // namespace varnok4
