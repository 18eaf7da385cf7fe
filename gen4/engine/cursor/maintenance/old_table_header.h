// Headers of tables written by an older table version.
//
// A closed table's data header is read straight from its data file. A file of
// an older table version (below the current 6) keeps a shorter header of its
// own, whose password is scrambled; converting it is the table upgrade's work,
// which installs a reader here. Without one, such a table is refused as a
// table of the wrong version.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gen4/engine/formats/data_file_format.h"

namespace varnok4 {

class TDataCursor;

class TOldDataHeaderReader {
public:
    virtual ~TOldDataHeaderReader() = default;
    // `image` holds the first bytes of the old data file (at most 512). Fills
    // `header` as the current layout states it and gives the password the old
    // header stores (empty when the table is not encrypted).
    virtual void Convert(TDataCursor& cursor, std::span<const uint8_t> image,
                         std::array<uint8_t, TDataFileLayout::HeaderSize>& header, std::string& password) = 0;
};

// Installs the reader (nullptr removes it) and returns the one it replaces.
TOldDataHeaderReader* RegisterOldDataHeaderReader(TOldDataHeaderReader* reader);

// The table upgrade's reader (data_cursor_upgrade.cpp): the converted header
// and the password the old header stores. The engine component installs it.
TOldDataHeaderReader& OldTableHeaderReader();

}  // namespace varnok4
