// The engine component's cipher and compression events: with them set, the
// engine's BLOB compression, file copies and table encryption run through the
// handlers' buffers; cleared, the engine's own zlib and Blowfish come back.
// Failing handlers and unusable answers are engine errors, never crashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/files/file_copy_format.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

// The stand-in compressor stores the bytes as they are behind this marker.
const std::string StoreMarker = "RAW:";

// A malloc'd copy of `bytes`, as the engine takes handlers' blocks over.
void* HeapCopy(const std::string& bytes) {
    // An empty body still gets a one-byte block, because malloc(0) may return null and a null
    // block is one of the answers the tests below use as unusable. The memcpy then copies zero
    // bytes.
    void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

std::string FileBytes(const std::string& path) {
    // Binary mode keeps the stream from translating line ends, so the string matches the file byte
    // for byte. A path that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Googletest builds a new fixture object per test, so the counters restart from their initial
// values. The handlers capture `this` and report into those counters while the engine drives them.
class EngineEvents : public TableComponents {
protected:
    // Handlers that store data raw behind the marker and count their calls.
    void SetStoringCompressor() {
        engine->SetOnCompress([this](TObject* sender, const void* in, int32_t inBytes, uint8_t level,
                                     void*& out, int32_t& outBytes) {
            EXPECT_EQ(sender, engine.get());
            lastLevel = level;
            ++compressions;
            // The marker counts towards the answer: 12 bytes of input become an image of 16, and
            // outBytes must say 16. The image is therefore larger than its input, which lets the
            // tests tell it from zlib output.
            const std::string image = StoreMarker + std::string(static_cast<const char*>(in), size_t(inBytes));
            out = HeapCopy(image);
            outBytes = int32_t(image.size());
        });
        engine->SetOnDecompress([this](TObject* sender, const void* in, int32_t inBytes, void*& out,
                                       int32_t& outBytes) {
            EXPECT_EQ(sender, engine.get());
            ++decompressions;
            const std::string image(static_cast<const char*>(in), size_t(inBytes));
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The throw is how a foreign image is refused; the engine turns it into
            // VARNOK_UNCOMPRESS. The call has already been counted by then.
            if (image.rfind(StoreMarker, 0) != 0) throw std::runtime_error("not stored by this handler");
            // An image that is nothing but the marker gives an empty string here; HeapCopy still
            // supplies a block, and the reported size is 0.
            out = HeapCopy(image.substr(StoreMarker.size()));
            outBytes = int32_t(image.size() - StoreMarker.size());
        });
    }

    // A table of a text and a compressed memo, created and closed.
    TVARNOKTable* DocsTable() {
        // The closing 6 in the Body definition is the compression level. It travels through the
        // field definition to the handler's `level`, where lastLevel picks it up.
        TVARNOKTable* table = NewTable("Docs");
        table->TableFieldDefs().Add("Title", ftString, 20);
        table->TableFieldDefs().Add("Body", ftMemo, 0, false, "", "", "", "", fcNoChange, 6);
        table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
        return table;
    }

    // The table must be open. If compressing the body fails, the error leaves this helper with the
    // appended record still pending, and the caller has to Cancel it.
    static void AddDoc(TVARNOKTable& table, const std::string& title, const std::string& body) {
        table.Append();
        table.FieldByName("Title")->SetAsString(title);
        table.FieldByName("Body")->SetAsString(body);
        table.Post();
    }

    // The body of the document of that title; the table is open.
    static std::string BodyOf(TVARNOKTable& table, const std::string& title) {
        // Body is read on the matching record alone. The tests rely on this, since one table can
        // hold bodies that the installed handlers cannot decode beside the one asked for.
        for (table.First(); !table.Eof(); table.Next())
            if (table.FieldByName("Title")->AsString() == title) return table.FieldByName("Body")->AsString();
        // ADD_FAILURE marks the test as failed without ending it, so an empty string goes back and
        // the caller's cleanup still runs.
        ADD_FAILURE() << "no document " << title;
        return {};
    }

    int compressions = 0;
    int decompressions = 0;
    // -1 lies outside the uint8_t range of `level`, so it can only mean that no compression has
    // run yet.
    int lastLevel = -1;
};

// One table passes through three phases: zlib, handlers, zlib. The BLOB file ends up holding
// images of both kinds, and a read goes to whichever decompressor is installed at that moment,
// whatever wrote the body.
TEST_F(EngineEvents, CompressedBlobsUseTheHandlersAndZlibAgainWhenCleared) {
    const std::string zlibBody = std::string(3000, 'z') + " written by zlib";
    const std::string storedBody = "stored by the handler " + std::string(3000, 's');
    const std::string laterBody = std::string(3000, 'l') + " zlib again";

    TVARNOKTable* table = DocsTable();
    table->Open();
    AddDoc(*table, "zlib", zlibBody);
    table->Close();
    // Repeated bytes shrink under zlib: the file never holds the long run.
    EXPECT_FALSE(Contains(FileBytes(folder + "/Docs.blb"), std::string(3000, 'z')));

    // The handlers go in while the table is closed, between two openings, so the same file is
    // first written by zlib and then by the handlers.
    SetStoringCompressor();
    EXPECT_TRUE(Core().Hooks().OnCompress.Installed());
    EXPECT_TRUE(Core().Hooks().OnDecompress.Installed());
    table->Open();
    AddDoc(*table, "stored", storedBody);
    table->Close();
    EXPECT_GT(compressions, 0);
    EXPECT_EQ(lastLevel, 6);
    // Looking for the marker with the first 200 characters is enough to show a raw image. It
    // avoids depending on the whole 3022-character body lying in the file as one unbroken run.
    EXPECT_TRUE(Contains(FileBytes(folder + "/Docs.blb"), StoreMarker + storedBody.substr(0, 200)));

    table->Open();
    EXPECT_EQ(BodyOf(*table, "stored"), storedBody);
    EXPECT_GT(decompressions, 0);
    // zlib data does not pass the handler: it is the program's to read.
    EXPECT_EQ(EngineErrorOf([&] { BodyOf(*table, "zlib"); }), VARNOK_UNCOMPRESS);
    table->Close();

    // The two events are set and cleared separately; clearing one would leave the other installed,
    // so both go before the zlib phase.
    engine->SetOnCompress(nullptr);
    engine->SetOnDecompress(nullptr);
    EXPECT_FALSE(Core().Hooks().OnCompress.Installed());
    EXPECT_FALSE(Core().Hooks().OnDecompress.Installed());
    table->Open();
    AddDoc(*table, "later", laterBody);
    EXPECT_EQ(BodyOf(*table, "zlib"), zlibBody);
    EXPECT_EQ(BodyOf(*table, "later"), laterBody);
    // The stored image begins with 'R', 0x52, whose low four bits are 2, while a zlib header needs
    // 8 there for deflate. The mismatch must surface as an engine error, as in the opposite
    // direction above.
    EXPECT_EQ(EngineErrorOf([&] { BodyOf(*table, "stored"); }), VARNOK_UNCOMPRESS);
    table->Close();
}

// Both directions are failed in turn, with the other event left unset. The body "kept" is written
// by the engine's own compressor first, so it can show that failures around it do no harm.
TEST_F(EngineEvents, AFailingCompressionHandlerIsACompressionError) {
    TVARNOKTable* table = DocsTable();
    table->Open();
    AddDoc(*table, "kept", "a body before the handlers");

    engine->SetOnCompress([](TObject*, const void*, int32_t, uint8_t, void*& out, int32_t& outBytes) {
        // A block already made does not leak when the handler raises afterwards.
        out = std::malloc(16);
        outBytes = 16;
        throw std::runtime_error("compressor down");
    });
    // The caller sees the engine's code, not the std::runtime_error thrown by the handler:
    // exceptions from compression events are converted.
    EXPECT_EQ(EngineErrorOf([&] { AddDoc(*table, "lost", "never stored"); }), VARNOK_COMPRESS);
    // Cancel drops the record whose body could not be compressed. The RecordCount of 1 at the end
    // confirms that "lost" did not get in.
    table->Cancel();

    engine->SetOnCompress(nullptr);
    engine->SetOnDecompress([](TObject*, const void*, int32_t, void*&, int32_t&) {
        throw std::runtime_error("decompressor down");
    });
    // Closing and reopening makes the read of "kept" start from a fresh opening instead of the one
    // that wrote it.
    table->Close();
    table->Open();
    EXPECT_EQ(EngineErrorOf([&] { BodyOf(*table, "kept"); }), VARNOK_UNCOMPRESS);
    engine->SetOnDecompress(nullptr);
    // The same open table reads the body once the handler is gone, so a failed decompression
    // leaves both the stored data and the table usable.
    EXPECT_EQ(BodyOf(*table, "kept"), "a body before the handlers");
    EXPECT_EQ(table->RecordCount(), 1);
    table->Close();
}

TEST_F(EngineEvents, UnusableHandlerAnswersAreCompressionErrors) {
    struct Case {
        const char* What;
        bool NullBlock;
        int32_t Bytes;  // beside a block of 8 bytes, or none
    };
    // A block and its size are judged together. The second case has a real block, so its size
    // alone must cause the refusal; the third is wrong in both respects.
    const std::vector<Case> cases = {
        {"no block for a size", true, 8},
        {"a negative size", false, -1},
        {"a negative size without a block", true, -5},
    };
    const std::string data = "twelve bytes";
    for (const Case& c : cases) {
        auto answer = [&c](void*& out, int32_t& outBytes) {
            out = c.NullBlock ? nullptr : HeapCopy("8 bytes!");
            outBytes = c.Bytes;
        };
        // These lambdas refer to `answer` and `c`, which end with the iteration. That holds
        // because both events are set anew, here or after the loop, before the engine calls them
        // again.
        engine->SetOnCompress([&](TObject*, const void*, int32_t, uint8_t, void*& out, int32_t& outBytes) {
            answer(out, outBytes);
        });
        engine->SetOnDecompress(
            [&](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) { answer(out, outBytes); });
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        // One answer serves both directions, and the direction decides the code: VARNOK_COMPRESS
        // here, VARNOK_UNCOMPRESS on the next line. c.What names the case in a failure message.
        EXPECT_EQ(EngineErrorOf([&] { CompressBuffer(bytes, 6); }), VARNOK_COMPRESS) << c.What;
        EXPECT_EQ(EngineErrorOf([&] { DecompressBuffer(bytes); }), VARNOK_UNCOMPRESS) << c.What;
    }

    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    // An empty image of data would read back as no data.
    engine->SetOnCompress([](TObject*, const void*, int32_t, uint8_t, void*& out, int32_t& outBytes) {
        // Null with size 0 is consistent in itself, unlike the cases above. It is refused because
        // the input has 12 bytes.
        out = nullptr;
        outBytes = 0;
    });
    EXPECT_EQ(EngineErrorOf([&] { CompressBuffer(bytes, 6); }), VARNOK_COMPRESS);
    // Decompressed data past the caller's limit is refused, whoever inflates it.
    engine->SetOnDecompress([](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) {
        out = HeapCopy(std::string(100, 'x'));
        outBytes = 100;
    });
    // The limit is inclusive: 100 bytes against a limit of 99 raise the error, and against a limit
    // of 100 they pass with Length 100.
    EXPECT_EQ(EngineErrorOf([&] { DecompressBuffer(bytes, 99); }), VARNOK_UNCOMPRESS);
    EXPECT_EQ(DecompressBuffer(bytes, 100).Length, 100);
}

TEST_F(EngineEvents, ACompressedFileCopyUsesTheHandlers) {
    // Two chunks of the copy format: one whole, one short.
    std::string contents;
    // The lines add up to exactly 70000 bytes: 70 + 720 + 8100 for numbers of one to three digits,
    // then 6111 lines of 10. The first chunk takes 65536 bytes and leaves 4464 for the second,
    // hence the two handler calls expected below.
    for (int i = 0; contents.size() < 70000; ++i) contents += "line " + std::to_string(i) + "\n";
    TEngineFile source;
    source.FileName = folder + "/source.bin";
    source.CreateFile();
    source.Write(contents.data(), int32_t(contents.size()));

    SetStoringCompressor();
    source.CopyToFile(folder + "/copy.bin", 6, 0, nullptr, nullptr);
    EXPECT_EQ(compressions, 2);
    const std::string copy = FileBytes(folder + "/copy.bin");
    EXPECT_TRUE(Contains(copy, StoreMarker + contents.substr(0, 100)));
    // Finding a marker directly before byte 65536 of the contents shows that the second chunk was
    // compressed on its own, not as part of one long image.
    EXPECT_TRUE(Contains(copy, StoreMarker + contents.substr(65536, 100)));

    TEngineFile restored;
    restored.FileName = folder + "/restored.bin";
    restored.CreateFile();
    restored.CopyFromFile(folder + "/copy.bin", 0, nullptr, nullptr);
    EXPECT_EQ(decompressions, 2);
    // The file is closed before FileBytes opens it by path, so the comparison is made on what was
    // written out.
    restored.Close();
    EXPECT_EQ(FileBytes(folder + "/restored.bin"), contents);

    // A chunk the copy readers would refuse is refused when it is written.
    engine->SetOnCompress([](TObject*, const void*, int32_t, uint8_t, void*& out, int32_t& outBytes) {
        // The answer is well formed, with block and size agreeing, and is just one byte over the
        // chunk buffer. The refusal therefore tests the size limit and nothing else.
        out = HeapCopy(std::string(TCopyFormat::ChunkBufferSize + 1, 'x'));
        outBytes = TCopyFormat::ChunkBufferSize + 1;
    });
    EXPECT_EQ(EngineErrorOf([&] { source.CopyToFile(folder + "/big.bin", 6, 0, nullptr, nullptr); }),
              VARNOK_COMPRESS);

    // Cleared: zlib again, and the copy shrinks.
    engine->SetOnCompress(nullptr);
    engine->SetOnDecompress(nullptr);
    source.CopyToFile(folder + "/zlib.bin", 6, 0, nullptr, nullptr);
    // Half of the contents is 35000 bytes. A copy still made by the storing handler would exceed
    // 70000, so this also proves that the handler is out of use.
    EXPECT_LT(FileBytes(folder + "/zlib.bin").size(), contents.size() / 2);
    restored.Open();
    restored.CopyFromFile(folder + "/zlib.bin", 0, nullptr, nullptr);
    restored.Close();
    EXPECT_EQ(FileBytes(folder + "/restored.bin"), contents);
    source.Close();
}

// A toy cipher: every byte of a block XOR 0x5A.
constexpr uint8_t ToyKey = 0x5A;

// XOR with one key undoes itself: 'S' is 0x53, becomes 0x09, and a second pass gives 0x53 again.
// The same function therefore encodes and decodes.
std::string Xored(std::string bytes) {
    for (char& c : bytes) c = char(uint8_t(c) ^ ToyKey);
    return bytes;
}

TEST_F(EngineEvents, TheCryptoEventsEncryptATablesBlocksAndBlowfishReturnsWhenCleared) {
    // The handlers hold these locals by reference, so they must be cleared before the test
    // returns; that happens ahead of the Blowfish half.
    int inits = 0, encrypts = 0, decrypts = 0, resets = 0;
    int32_t keyLength = 0;
    // Blocks are 8 bytes, changed in place. One lambda serves both block events because the toy
    // cipher is its own inverse.
    auto xorBlock = [](void* block) {
        auto* bytes = static_cast<uint8_t*>(block);
        for (int i = 0; i < 8; ++i) bytes[i] ^= ToyKey;
    };
    engine->SetOnCryptoInit([&](TObject* sender, const void* key, int32_t length, void*& out, int32_t& outBytes) {
        EXPECT_EQ(sender, engine.get());
        ++inits;
        keyLength = length;
        // The context is a plain copy of the key. The block handlers do not read it; they only
        // check that a context reaches them.
        out = HeapCopy(std::string(static_cast<const char*>(key), size_t(length)));
        outBytes = length;
    });
    engine->SetOnEncryptBlock([&](TObject*, void* data, void* block) {
        EXPECT_NE(data, nullptr);
        ++encrypts;
        xorBlock(block);
    });
    engine->SetOnDecryptBlock([&](TObject*, void* data, void* block) {
        EXPECT_NE(data, nullptr);
        ++decrypts;
        xorBlock(block);
    });
    engine->SetOnCryptoReset([&](TObject*, void* data) {
        EXPECT_NE(data, nullptr);
        ++resets;
    });

    const std::string marker = "SECRET-VALUE-0123456789-SECRET-VALUE";
    // Creates an encrypted table, fills it with three records and hands it back closed, so its
    // file can be inspected and readSecret can open it again. The marker plus one digit is 37
    // characters, within the field's 60.
    auto writeSecret = [&](const std::string& name, const std::string& password) {
        TVARNOKTable* table = NewTable(name);
        table->TableFieldDefs().Add("Text", ftString, 60);
        table->CreateTable(0, 1, 0, true, password, "", 4096, 512, 0, "", nullptr, "", "");
        table->Open();
        for (int i = 0; i < 3; ++i) {
            table->Append();
            table->FieldByName("Text")->SetAsString(marker + std::to_string(i));
            table->Post();
        }
        table->Close();
        return table;
    };
    auto readSecret = [&](TVARNOKTable& table) {
        std::vector<std::string> values;
        table.Open();
        for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName("Text")->AsString());
        table.Close();
        return values;
    };
    const std::vector<std::string> expected = {marker + "0", marker + "1", marker + "2"};

    TVARNOKTable* toy = writeSecret("Toy", "toy password");
    EXPECT_GT(inits, 0);
    EXPECT_GT(keyLength, 0);
    EXPECT_GT(encrypts, 0);
    EXPECT_GT(resets, 0);
    const std::string toyFile = FileBytes(folder + "/Toy.dat");
    EXPECT_FALSE(Contains(toyFile, marker));
    // The toy cipher treats every byte alike, so the whole file can be decoded at once without
    // knowing where blocks start. Finding the marker shows that the text passed through the
    // handler's XOR and no other cipher.
    EXPECT_TRUE(Contains(Xored(toyFile), marker));
    EXPECT_EQ(readSecret(*toy), expected);
    EXPECT_GT(decrypts, 0);

    // Cleared: Blowfish again. The session forgets the password whose context
    // the handler made: Blowfish cannot try it on a table.
    defaultSession->RemovePassword("toy password");
    engine->SetOnCryptoInit(nullptr);
    engine->SetOnEncryptBlock(nullptr);
    engine->SetOnDecryptBlock(nullptr);
    engine->SetOnCryptoReset(nullptr);
    EXPECT_FALSE(Core().Hooks().OnCryptoInit.Installed());
    EXPECT_FALSE(Core().Hooks().OnEncryptBlock.Installed());
    EXPECT_FALSE(Core().Hooks().OnDecryptBlock.Installed());
    EXPECT_FALSE(Core().Hooks().OnCryptoReset.Installed());
    // The counters only grow, so an unchanged sum after the second table has been written and read
    // proves that none of the four handlers ran.
    const int toyCalls = inits + encrypts + decrypts + resets;
    TVARNOKTable* blowfish = writeSecret("Fish", "fish password");
    EXPECT_EQ(readSecret(*blowfish), expected);
    EXPECT_EQ(inits + encrypts + decrypts + resets, toyCalls);
    const std::string fishFile = FileBytes(folder + "/Fish.dat");
    EXPECT_FALSE(Contains(fishFile, marker));
    // The plain search alone would also pass for a table still encrypted by the toy cipher;
    // decoding with its key rules that out.
    EXPECT_FALSE(Contains(Xored(fishFile), marker));
}

TEST_F(EngineEvents, UnusableCipherAnswersAreInvalidPasswords) {
    const std::vector<uint8_t> key(16, 7);
    engine->SetOnCryptoInit([](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) {
        out = nullptr;
        outBytes = 16;
    });
    EXPECT_EQ(EngineErrorOf([&] { Core().CryptoInit(key); }), VARNOK_INVALIDPASSWORD);
    engine->SetOnCryptoInit([](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) {
        // The block is real this time, so the negative size alone has to make the answer unusable.
        out = std::malloc(8);
        outBytes = -8;
    });
    EXPECT_EQ(EngineErrorOf([&] { Core().CryptoInit(key); }), VARNOK_INVALIDPASSWORD);
    // A handler that raises passes its error on, and its context does not leak.
    engine->SetOnCryptoInit([](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) {
        out = std::malloc(8);
        outBytes = 8;
        throw std::runtime_error("no cipher");
    });
    // Unlike the compression events, this one does not convert the exception: the handler's own
    // std::runtime_error reaches the caller.
    EXPECT_THROW(Core().CryptoInit(key), std::runtime_error);

    // A context of the handler's but no block handler: the engine will not run
    // Blowfish over a layout it does not know.
    engine->SetOnCryptoInit([](TObject*, const void*, int32_t, void*& out, int32_t& outBytes) {
        out = HeapCopy("context!");
        outBytes = 8;
    });
    // CryptoInit accepts this context, since block and size agree. The refusal comes later, when a
    // block is to be encrypted and no handler is there for it.
    TCipherContext context = Core().CryptoInit(key);
    uint8_t block[8] = {};
    EXPECT_EQ(EngineErrorOf([&] { Core().EncryptBlock(context, block); }), VARNOK_INVALIDPASSWORD);
}

TEST_F(EngineEvents, DefaultSettingsClearTheEventsAndTheirHooks) {
    SetStoringCompressor();
    // Empty bodies are enough here, because the test asks whether the events are installed and
    // does not run a cipher.
    engine->SetOnCryptoInit([](TObject*, const void*, int32_t, void*&, int32_t&) {});
    engine->SetOnEncryptBlock([](TObject*, void*, void*) {});
    engine->SetOnDecryptBlock([](TObject*, void*, void*) {});
    engine->SetOnCryptoReset([](TObject*, void*) {});
    engine->ApplyDefaultSettings();
    // An event shows in two places, the component's own property and the core's hook. Both are
    // checked, since clearing one side alone would leave them out of step.
    EXPECT_FALSE(engine->OnCompress());
    EXPECT_FALSE(engine->OnCryptoInit());
    const TEngineHooks& hooks = Core().Hooks();
    for (bool installed : {hooks.OnCryptoInit.Installed(), hooks.OnEncryptBlock.Installed(),
                           hooks.OnDecryptBlock.Installed(), hooks.OnCryptoReset.Installed(),
                           hooks.OnCompress.Installed(), hooks.OnDecompress.Installed()})
        EXPECT_FALSE(installed);
}

}  // namespace
}  // namespace varnok4_test
