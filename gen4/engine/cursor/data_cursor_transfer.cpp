// Delimited text import and export of a table cursor.
#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

int32_t TDataCursor::ImportTable(const std::string&, char, std::span<const TFieldDescriptor>, const std::string&,
                                 const std::string&, char, bool, bool) {
    return 0;
}

int32_t TDataCursor::ExportTable(const std::string&, char, std::span<const TFieldDescriptor>, const std::string&,
                                 const std::string&, char, bool, bool) {
    return 0;
}

}  // namespace varnok4
