// The header checks of the data file: `VerifyHeader`, which raises at the first
// fault, and `VerifyAndRepair`, which reports every fault as a log line through
// the cursor and, when repairing, mends it. Both walk one list of checks so that
// they can never disagree about what a sound header is.
#include <algorithm>
#include <climits>
#include <functional>
#include <string>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

using L = TDataFileLayout;

namespace {

// Blanks and control characters off both ends.
std::string TrimText(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && uint8_t(text[first]) <= ' ') ++first;
    while (last > first && uint8_t(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

bool HasSizedType(uint8_t type) { return type == dtString || type == dtBytes || type == dtVarBytes; }

uint16_t SizeLimit(const TFieldDescriptor& field) { return field.Subtype() == dstWideChar ? 256 : 512; }

}  // namespace

void TDataFile::VerifyHeader() { CheckHeader(CheckMode::Raise, nullptr); }

bool TDataFile::VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) {
    return CheckHeader(verifyOnly ? CheckMode::Verify : CheckMode::Repair, cursor);
}

bool TDataFile::CheckHeader(CheckMode mode, TDataCursor* cursor) {
    const bool repairing = mode == CheckMode::Repair;
    bool sound = true;

    // One fault: raise, log it, or mend and log it. `fixable` false logs
    // ", error cannot be fixed" when repairing.
    auto fault = [&](const std::string& message, bool fixable, const std::function<void()>& mend) {
        sound = false;
        if (mode == CheckMode::Raise) RaiseTableError(VARNOK_HEADERCORRUPT);
        if (!repairing) {
            TableOwner->LogMessage(cursor, message);
            return;
        }
        if (fixable) mend();
        TableOwner->LogMessage(cursor, message + (fixable ? ", error fixed" : ", error cannot be fixed"));
    };
    auto nothing = [] {};

    if (mode == CheckMode::Raise && Values.LocaleId != 0 &&
        !GetDataEngine()->IsValidLocaleId(Values.LocaleId)) {
        RaiseTableError(VARNOK_CANNOTLOADLDDRV);
    }

    int64_t running = L::RecordHeaderSize;
    for (size_t i = 0; i < Fields.size(); ++i) {
        TFieldDescriptor& field = Fields[i];
        const int32_t position = int32_t(i + 1);
        SetFieldPhysicalSize(field);
        SetFieldPhysicalScale(field);
        const std::string number = std::to_string(field.Number());

        // Name: present, a proper first character, at most 60 characters, unique.
        if (field.Name().empty()) {
            fault("Invalid field name (blank) for field # " + number + " in table header", true,
                  [&] { field.SetName("Repaired_Fld" + number); });
        }
        if (!field.Name().empty()) {
            if (!IsIdentifierStart(field.Name()[0])) {
                fault("Invalid field name (first character) for field " + field.Name() + " in table header",
                      true, [&] { field.SetName("_" + field.Name()); });
            }
            if (field.Bytes[TFieldDescriptor::OffsetName] > TFieldDescriptor::MaxNameLength) {
                fault("Invalid field name (too long) for field " + field.Name() + " in table header", true,
                      [&] { field.SetName(field.Name()); });
            }
            bool duplicate = false;
            for (size_t j = 0; j < Fields.size() && !duplicate; ++j) {
                duplicate = j != i && platform::SameText(field.Name(), TrimText(Fields[j].Name()));
            }
            if (duplicate) {
                // The number in front makes the name unique; the "_" before it keeps
                // the name's first character one that a name may begin with.
                fault("Invalid field name (duplicate) for field " + field.Name() + " in table header", true,
                      [&] { field.SetName("_" + number + field.Name()); });
            }
        }
        const std::string name = field.Name();

        if (mode == CheckMode::Raise) {
            for (size_t j = 0; j < Fields.size(); ++j) {
                if (j != i && Fields[j].Number() == field.Number()) RaiseTableError(VARNOK_HEADERCORRUPT);
            }
        }

        if (field.Type() == dtNull) {
            fault("Invalid field data type (Unknown) for field " + name + " in table header", false, nothing);
        }

        // Size: strings and bytes within their limit, every other type without one.
        if (HasSizedType(field.Type())) {
            const uint16_t size = field.DeclaredSize();
            const std::string message =
                "Invalid field length for field " + name + " in table header (" + std::to_string(size) + ")";
            if (size > SizeLimit(field)) {
                fault(message, true, [&] {
                    field.SetDeclaredSize(SizeLimit(field));
                    SetFieldPhysicalSize(field);
                });
            } else if (size == 0 && mode != CheckMode::Raise) {
                fault(message, false, nothing);
            }
        } else if (field.DeclaredSize() != 0) {
            fault("Invalid field length for field " + name + " in table header", true, [&] {
                field.SetDeclaredSize(0);
                SetFieldPhysicalSize(field);
            });
        }

        const auto type = FieldTypeCode(field.Type());
        if (!IsValidDefaultValue(field.DefaultText(), type)) {
            fault("Invalid default value for field " + name + " in table header", true,
                  [&] { field.SetDefaultText(""); });
        }
        if (!IsValidDefaultValue(field.MinimumText(), type)) {
            fault("Invalid minimum value for field " + name + " in table header", true,
                  [&] { field.SetMinimumText(""); });
        }
        if (!IsValidDefaultValue(field.MaximumText(), type)) {
            fault("Invalid maximum value for field " + name + " in table header", true,
                  [&] { field.SetMaximumText(""); });
        }
        if (field.Decimals() != 0 && field.Type() != dtBCD) {
            fault("Invalid field decimals for field " + name + " in table header", true, [&] {
                field.SetDecimals(0);
                SetFieldPhysicalScale(field);
            });
        }
        if (field.NullOffset() != running) {
            // An offset past 16 bits cannot be stored; such a table is beyond mending here.
            fault("Invalid field offset for field " + name + " in table header", running <= UINT16_MAX,
                  [&] { field.SetNullOffset(uint16_t(running)); });
        }
        if (field.Number() != position) {
            fault("Invalid field number for field " + name + " in table header", true,
                  [&] { field.SetNumber(int16_t(position)); });
        }
        running += int64_t(field.PhysicalSize()) + 1;
    }

    const int64_t alignment = L::RecordSizeAlignment;
    const int64_t rounded = (running + alignment - 1) / alignment * alignment;
    if (rounded != Values.RecordSize) {
        fault("Invalid physical record length in table header", rounded <= L::MaxRecordSize,
              [&] { Values.RecordSize = uint16_t(rounded); });
    }

    // The records on disk against the header: the file's own size, never the
    // header's count, says how many there are. Without a record size nothing
    // can be counted; that fault was reported above.
    const int64_t recordSize = Values.RecordSize;
    if (recordSize > 0) {
        const TUnitsOnDisk onDisk = UnitsOnDisk();
        const int64_t records = onDisk.Whole;
        if (onDisk.PartialTail) {
            fault("Physical records not aligned on even record size boundaries", true, [&] { CutAfterUnits(records); });
            // The whole records before the cut stay; the one it cut is gone.
            if (repairing) {
                TableOwner->LogMessage(cursor, "Incomplete physical record # " + std::to_string(records + 1) +
                                                   " removed from the end of the file, its data is lost");
            }
        }
        if (Values.NextRecord != records + 1) {
            // A count beyond the file is named as such: nothing is sized by it.
            if (mode != CheckMode::Raise && Values.NextRecord - 1 > records) {
                TableOwner->LogMessage(cursor, "Physical record count of " + std::to_string(Values.NextRecord - 1) +
                                                   " larger than the file of " + std::to_string(records) +
                                                   " records");
            }
            fault("Physical record count not correct", records < INT32_MAX,
                  [&] { Values.NextRecord = int32_t(records + 1); });
        }
        if (Values.FreeRecord < 0 || Values.FreeRecord > records) {
            fault("Invalid next free record pointer", true, [&] { Values.FreeRecord = 0; });
        }
        // A verify or repair counts the live records itself and reports the
        // count when it differs; an open refuses a count no file could hold.
        if (mode == CheckMode::Raise && Values.RecordCount > records) RaiseTableError(VARNOK_HEADERCORRUPT);
    }

    // The BLOB fields decide whether the BLOB file is used at all: a header
    // that counts none for a table with memos would hide every chain.
    if (BlobFields != Values.BlobFieldCount) {
        fault("Invalid BLOB field count in table header", true,
              [&] { Values.BlobFieldCount = uint16_t(BlobFields); });
    }

    if (repairing) {
        // The table repair rebuilds the free list from the records themselves.
        Values.Version = L::CurrentVersion;
        Values.FreeRecord = 0;
        SetHeaderModified();
        FieldsModified = true;
    }
    return sound;
}

}  // namespace varnok4
