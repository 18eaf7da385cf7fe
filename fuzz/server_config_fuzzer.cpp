// Fuzz target: the server configuration file. The input is the file's bytes.
// They are read three ways: as a whole file (version, then a body deciphered
// and inflated with the built-in key, or the plain oldest layout); as the
// plain body of the version the first 8 bytes name, so that the record
// readers are reached without a valid cipher stream; and as a file that a
// configuration loads, which must end either with what it read or with the
// defaults and one log record. Only engine errors of deciphering and
// inflating may leave the readers. What a reader accepts must write again in
// the current layout and read back the same.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/server/configuration.h"
#include "gen4/server/configuration_format.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os.h"

using namespace varnok4;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "server configuration finding: %s\n", what);
    std::abort();
}

class CountingLog : public TServerLog {
public:
    void WriteLogRecord(const TLogFields& fields) override {
        ++Count;
        if (fields.EventType != ltError || fields.Category != lcConfiguration) Finding("an unexpected log record");
    }
    int Count = 0;
};

struct Fixture {
    TDataEngine Engine;
    TCipherContext Cipher;
    std::string Folder;
    CountingLog Log;

    Fixture() {
        InstallGlobalEngine(nullptr, &Engine);
        TMD5Digest digest{};
        MD5DigestOfText("mirtopaxund", digest);
        Cipher = Engine.CryptoInit(digest);
        Folder = MakePrivateDirectory(TempDirectory(), "config_fuzz_");
        if (Folder.empty()) Finding("no private folder");
    }
    ~Fixture() {
        if (!Folder.empty()) RemovePrivateDirectory(Folder);
    }
};

Fixture* gFixture = nullptr;

// What a reader accepted writes again and reads back the same.
void CheckRoundTrip(const TConfigurationData& data) {
    const std::vector<uint8_t> body = EncodeConfigurationBody(data);
    TConfigurationData again;
    if (!DecodeConfigurationBody(body, ConfigFileLayout::CurrentVersion, again)) Finding("a written body is refused");
    if (EncodeConfigurationBody(again) != body) Finding("a written body reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gFixture = new Fixture();
    // Every replay would otherwise leave its folder behind in the temporary directory.
    std::atexit([] { delete gFixture; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = *gFixture;
    const std::span<const uint8_t> image(data, size);

    TConfigurationData read;
    try {
        if (DecodeConfigurationFile(image, f.Cipher, read)) CheckRoundTrip(read);
    } catch (const EVARNOKEngineError&) {
    }
    if (size >= ConfigFileLayout::VersionSize) {
        const int64_t version = int64_t(GetUInt64LE(data));
        TConfigurationData plain;
        if (DecodeConfigurationBody(image.subspan(ConfigFileLayout::VersionSize), version, plain))
            CheckRoundTrip(plain);
    }

    const std::string name = f.Folder + "fuzz.scf";
    {
        std::ofstream out(OsPathFromEnginePath(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    f.Log.Count = 0;
    TConfiguration configuration(f.Log, "mirtopaxund", "Tolvrex");
    configuration.SetFileName(name);
    configuration.Load();
    if (f.Log.Count > 1) Finding("more than one log record for one load");
    if (configuration.Modified()) Finding("a load left the configuration modified");
    if (f.Log.Count == 1) {
        std::vector<std::string> users;
        configuration.GetUserNames(users);
        if (users != std::vector<std::string>{"Admin"}) Finding("a corrupt file did not give the defaults");
    }
    return 0;
}
