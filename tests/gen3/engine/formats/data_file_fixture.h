// A data file on disk for the format tests: a small table's fields, a fake owner
// and ways to damage the file as another program or a fault would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_table_owner.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"

namespace varnok3::testing {

using varnok4::testing::TempFolder;

inline TFieldDescriptor Field(int16_t number, const std::string& name, uint8_t type, uint8_t length, uint16_t offset,
                       uint8_t subtype = 0) {
    TFieldDescriptor field;
    field.FieldNumber = number;
    field.Name = name;
    field.Type = type;
    field.Subtype = subtype;
    field.Length = length;
    field.RecordOffset = offset;
    SetFieldStoredSize(field);
    return field;
}

// ID (autoinc), NAME string[10], N integer: records of 9 + 12 + 5 = 26 bytes.
inline std::vector<TFieldDescriptor> CustomerFields() {
    return {Field(1, "ID", ftInteger, 0, 5, fstAutoInc), Field(2, "NAME", ftString, 10, 9),
            Field(3, "N", ftInteger, 0, 21)};
}
constexpr int32_t CustomerRecordSize = 26;

template <class Call>
uint16_t ErrorOf(Call call) {
    try {
        call();
    } catch (const EVARNOKEngineError& error) {
        return error.ErrorCode;
    }
    return 0;
}

class TDataFileTest : public ::testing::Test {
public:
    void SetUp() override { CreateFileList(); }
    void TearDown() override { FreeFileList(); }

    // A new table written to disk and closed.
    void CreateTable(const std::vector<TFieldDescriptor>& fields, bool encrypted = false,
                     const std::string& password = "") {
        TDataFile file(Owner);
        file.SetFileName(Name);
        file.CreateHeader(0, 0, 1, 0, encrypted, password, "Customers", 0, fields);
        file.WriteHeader(true);
        file.WriteFieldDescriptors();
        file.Close();
    }
    std::string Bytes() const { return Folder.Get("CUSTOMER.DAT"); }
    static int32_t Int32At(const std::string& bytes, size_t offset) {
        return GetInt32(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
    }
    // Changes bytes of the file on disk, as damage or another program would.
    void Patch(size_t offset, const std::string& bytes) {
        std::string contents = Bytes();
        contents.replace(offset, bytes.size(), bytes);
        Folder.Put("CUSTOMER.DAT", contents);
    }
    void PatchInt32(size_t offset, int32_t value) {
        uint8_t raw[4];
        PutInt32(raw, value);
        Patch(offset, std::string(reinterpret_cast<char*>(raw), 4));
    }

    TempFolder Folder;
    std::string Name = Folder.Name("CUSTOMER.DAT");
    TFakeTableOwner Owner;
};

}  // namespace varnok3::testing
