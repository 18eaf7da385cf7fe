#include "gen4/engine/tables/table_names.h"

#include <string_view>

#include "gen4/engine/core/data_engine.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return !tail.empty() && text.size() >= tail.size() &&
           platform::SameText(std::string_view(text).substr(text.size() - tail.size()), tail);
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
    return platform::SameText(name, engine.LockFileName());
}

}  // namespace varnok4
