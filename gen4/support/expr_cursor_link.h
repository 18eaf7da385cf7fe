// What expression evaluation asks of cursors and query source tables.
//
// A node's `Reference` is an opaque back-link that a resolver or a column
// reader set: a table cursor (filters), a source table of an SQL query, a
// result field. The support library cannot look inside those objects; the
// engine installs one `TExpressionCursorLink` per process that can
// (`SetExpressionCursorLink`). Until then a built-in link knows no cursors, so
// text searches find nothing and the last auto-increment value is 0.
//
// The link is called from the evaluating thread and must not keep state of
// its own between calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace varnok4 {

// The addresses at which objects of one kind live, so that a link takes a
// reference for such an object only while one lives there. Any thread may ask.
class TLiveReferences {
public:
    void Add(const void* object) {
        std::lock_guard<std::mutex> guard(Lock);
        Objects.insert(object);
    }
    void Remove(const void* object) {
        std::lock_guard<std::mutex> guard(Lock);
        Objects.erase(object);
    }
    bool Holds(const void* object) {
        std::lock_guard<std::mutex> guard(Lock);
        return Objects.count(object) != 0;
    }

private:
    std::mutex Lock;
    std::unordered_set<const void*> Objects;
};

// What a node's `Reference` stands for.
enum class TReferenceKind : uint8_t {
    None,         // nil, or an object that is neither of the two below
    Cursor,       // a table cursor
    SourceTable,  // a source table of an SQL query (it reads through a cursor of its own)
};

class TExpressionCursorLink {
public:
    virtual ~TExpressionCursorLink() = default;

    // What `reference` is.
    virtual TReferenceKind KindOfReference(void* reference);
    // The cursor through which a query's source table reads; nil when it has none.
    virtual void* SourceTableCursor(void* sourceTable);

    // Full-text search in one column value of the cursor's table: true when the
    // text holds the words (the table's full-text parameters, '*' as a prefix
    // wildcard, stop words).
    virtual bool TextSearch(void* cursor, int16_t columnNumber, const std::string& columnName,
                            const char* text, int32_t textLength, const char* words,
                            int32_t wordsLength);
    // The number of occurrences of the words in the column value.
    virtual int32_t TextOccurs(void* cursor, int16_t columnNumber, const std::string& columnName,
                               const char* text, int32_t textLength, const char* words,
                               int32_t wordsLength);
    // The last auto-increment value the cursor's table handed out.
    virtual int32_t GetLastAutoIncValue(void* cursor);
};

// Installs the process-wide link; nil restores the built-in one.
void SetExpressionCursorLink(TExpressionCursorLink* link);
TExpressionCursorLink& GetExpressionCursorLink();

}  // namespace varnok4
