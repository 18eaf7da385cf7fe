/*
 * Judges file names by their text alone, without looking at the disk, and builds paths from those
 * that pass. `TransferFilePath` applies the test for a bare name to each request and the test for
 * engine files to writes. Extensions and the lock file name are asked of the engine, so the tests
 * follow its settings.
 */
#include "gen4/engine/tables/table_names.h"

#include <string_view>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    // An empty tail would match any name, so it counts as no match; the size test keeps the
    // subtraction from wrapping.
    return !tail.empty() && text.size() >= tail.size() &&
           platform::SameText(std::string_view(text).substr(text.size() - tail.size()), tail);
}

std::string WithoutTrailingBlanks(const std::string& name) {
    const size_t end = name.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

}  // namespace

bool IsConfinedTableName(const std::string& name) {
    return !name.empty() && name.find("..") == std::string::npos &&
           name.find_first_of("\\/:") == std::string::npos;
}

bool IsEngineFileName(const TDataEngine& engine, const std::string& name) {
    for (size_t which = 0; which < TableExtensionCount; ++which) {
        if (EndsWithNoCase(name, engine.TableExtension(TTableExtension(which)))) return true;
    }
    return platform::SameText(name, engine.LockFileName()) || platform::SameText(name, CommitJournalName(engine));
}

std::string CommitJournalName(const TDataEngine& engine) {
    std::string name = engine.LockFileName();
    // Only the last extension is replaced: "a.b.lck" gives "a.b.jnl". A name whose only dot comes
    // first keeps it all, so ".lck" gives ".lck.jnl", and "x.jnl" gives "x.jnl.jnl".
    const size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // A lock file that already bears the journal's extension keeps its own name.
    if (platform::SameText(stem + ".jnl", name)) stem = name;
    return stem + ".jnl";
}

std::string TransferFilePath(TDataEngine& engine, const std::string& folder, const std::string& databaseName,
                             const std::string& name, bool writing) {
    // Blanks are trimmed for this test only; the path and the error carry the name as given.
    const bool refused = !IsConfinedTableName(name) || folder.empty() ||
                         (writing && IsEngineFileName(engine, WithoutTrailingBlanks(name)));
    if (refused) engine.RaiseEngineError(VARNOK_OSEACCES, {.DatabaseName = databaseName, .TableName = name});
    return AddTrailingBackslash(folder) + name;
}

}  // namespace varnok4
