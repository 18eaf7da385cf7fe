// Fuzz target: the readers of a table definition and of the full-text
// parameters as a create or alter request carries them. The first byte picks
// the block (full-text parameters, a create definition, an alter definition);
// the rest is the payload of fields. A reader may only succeed, report the
// message malformed or refuse a count with its limit error, and what it
// accepts must write again to bytes that read and write the same once more.
//
// VARNOK_CURSOR_WIRE_TABLES_SEEDS=<folder> writes the seed inputs (real
// blocks, built with the writers) into that folder when the target starts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/seed_files.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"
#include "gen4/engine/cursor/remote/wire_fields_support.h"
#include "gen4/engine/formats/table_file_test_support.h"

using namespace varnok4;
using testing_wire::MalformedMessage;
using testing_wire::PayloadReader;
using testing_wire::PayloadWriter;

namespace {

struct LimitRefused {};

// Reads one block and writes it again; false when the block was refused.
bool Reencode(uint8_t kind, std::span<const uint8_t> payload, std::vector<uint8_t>& written) {
    PayloadReader reader(payload);
    PayloadWriter again;
    try {
        if (kind % 3 == 0) {
            WriteTextIndexParams(again, ReadTextIndexParams(reader));
        } else {
            const TDefinitionForm form = kind % 3 == 1 ? TDefinitionForm::Create : TDefinitionForm::Alter;
            TWireTableDefinition definition;
            ReadTableDefinition(reader, form, definition, [](uint16_t code) {
                if (code != VARNOK_FLDLIMIT && code != VARNOK_INDEXLIMIT) std::abort();
                throw LimitRefused{};
            });
            const size_t fields = definition.Definition.Fields.size();
            if (fields < 1 || fields > size_t(WireMaxDefinitionFields)) std::abort();
            if (definition.Definition.IndexCount > WireMaxSecondaryIndexes) std::abort();
            WriteTableDefinition(again, form, definition);
        }
    } catch (const MalformedMessage&) {
        return false;
    } catch (const LimitRefused&) {
        return false;
    }
    written = std::move(again.Payload);
    return true;
}

void WriteSeeds(const std::string& folder) {
    varnok_fuzz::TSeeds seeds;
    auto seed = [&](const std::string& name, uint8_t kind, const PayloadWriter& payload) {
        std::vector<uint8_t> input{kind};
        input.insert(input.end(), payload.Payload.begin(), payload.Payload.end());
        seeds.push_back({name, input});
    };
    PayloadWriter params;
    WriteTextIndexParams(params, {std::vector<std::string>{"and", "the"}, {}, {}});
    seed("text_params", 0, params);
    PayloadWriter defaults;
    WriteTextIndexParams(defaults, {});
    seed("text_params_default", 0, defaults);

    TWireTableDefinition wire;
    TTableDefinition& definition = wire.Definition;
    definition.Description = "seed";
    definition.Fields = {varnok4_test::MakeField(1, "Id", dtInteger), varnok4_test::MakeField(2, "Title", dtString, 40)};
    definition.IndexCount = 1;
    definition.Indexes[1].SetName("ByTitle");
    definition.Indexes[1].SetFieldCount(1);
    definition.Indexes[1].SetFieldNumber(0, 2);
    definition.Indexes[size_t(TextIndexSlot)].SetFieldCount(1);
    definition.Indexes[size_t(TextIndexSlot)].SetFieldNumber(0, 2);
    definition.TextIndexStopWords = std::vector<std::string>{"a", "an"};
    PayloadWriter create;
    WriteTableDefinition(create, TDefinitionForm::Create, wire);
    seed("create", 1, create);
    wire.NoBackup = wire.WantProgress = wire.WantDataLost = true;
    PayloadWriter alter;
    WriteTableDefinition(alter, TDefinitionForm::Alter, wire);
    seed("alter", 2, alter);

    varnok_fuzz::WriteSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VARNOK_CURSOR_WIRE_TABLES_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> once, twice;
    if (!Reencode(data[0], {data + 1, size - 1}, once)) return 0;
    if (!Reencode(data[0], once, twice) || once != twice) std::abort();
    return 0;
}
