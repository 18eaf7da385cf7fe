// The engine object: settings and their rules, activation and the lock layout,
// custom functions, triggers and error events, server hooks and the server seam.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/md5.h"
#include "platform/exceptions.h"

namespace varnok4 {
namespace {

// A session that counts its local-access flag changes.
class FakeSession : public TDataSession {
public:
    // The base setter is called by its qualified name so the starting value does not count: a
    // plain call here would reach the override below and leave Changes at 1 before a test begins.
    FakeSession(TDataEngine& engine, bool localAccess) : TDataSession(engine) {
        TDataSession::SetLocalAccess(localAccess);
    }
    // Counts calls, not differences, so setting the flag to the value it already has still adds
    // one. A count of 0 therefore proves that the engine left the flag alone altogether.
    void SetLocalAccess(bool value) override {
        TDataSession::SetLocalAccess(value);
        ++Changes;
    }
    bool Local() const { return GetLocalAccess(); }
    int Changes = 0;
};

// Passes when the change throws EDatabaseError with exactly this message. A change that goes
// through is recorded with the non-fatal ADD_FAILURE, so a loop over many setters carries on and
// reports each one that was accepted. An exception of another type is not caught here and fails
// the calling test.
void ExpectEngineActiveError(const std::function<void()>& change) {
    try {
        change();
        ADD_FAILURE() << "change accepted while active";
    } catch (const platform::EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Cannot perform this operation when the engine is active");
    }
}

TEST(DataEngineSettings, Defaults) {
    TDataEngine engine;
    EXPECT_FALSE(engine.Active());
    EXPECT_FALSE(engine.IsServer());
    EXPECT_FALSE(engine.LargeFileSupport());
    EXPECT_EQ(engine.EngineSignature(), "VARNOK_SIG");
    TMD5Digest digest;
    // The expected digest is worked out from the literal text, not from EngineSignature(), so the
    // text and its digest are checked independently of each other.
    MD5DigestOfText("VARNOK_SIG", digest);
    EXPECT_EQ(engine.EngineSignatureDigest(), digest);
    EXPECT_EQ(engine.LockFileName(), "varnok.lck");
    EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768);
    EXPECT_EQ(engine.MaxTableDataBufferCount(), 8192);
    EXPECT_EQ(engine.MaxTableIndexBufferSize(), 65536);
    EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8192);
    EXPECT_EQ(engine.MaxTableBlobBufferSize(), 32768);
    EXPECT_EQ(engine.MaxTableBlobBufferCount(), 8192);
    // Entries stand in the numeric order of TTableExtension, because the loop casts its index
    // straight to that type. A new or moved enumerator needs the same change here, and there must
    // be an entry for each index below TableExtensionCount.
    const char* extensions[] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
    for (size_t i = 0; i < TableExtensionCount; ++i)
        EXPECT_EQ(engine.TableExtension(TTableExtension(i)), extensions[i]) << i;
    EXPECT_FALSE(engine.CreateTempTablesInDatabase());
    EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
    EXPECT_EQ(engine.TableReadLockWaitTime(), 3);
    EXPECT_EQ(engine.TableWriteLockWaitTime(), 3);
    EXPECT_EQ(engine.TableTransLockWaitTime(), 3);
    EXPECT_EQ(engine.TableReadLockRetryCount(), 32768);
    EXPECT_EQ(engine.TableWriteLockRetryCount(), 32768);
    EXPECT_EQ(engine.TableTransLockRetryCount(), 32768);
    EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
    EXPECT_EQ(engine.CustomFunctionCount(), 0);
    EXPECT_EQ(engine.Server(), nullptr);
}

// Too small a buffer limit is not refused but replaced by the minimum for that setting, and even a
// negative size is accepted this way: -5 for the blob buffer size is stored as 8192.
TEST(DataEngineSettings, BufferLimitsAreRaisedToTheirMinimums) {
    struct Case {
        void (TDataEngine::*Set)(int32_t);
        int32_t (TDataEngine::*Get)() const;
        int32_t Value, Stored;
    };
    // Values just under, on and over a minimum show that it is a floor and not a rounding step. A
    // data buffer count of 15 becomes 16 and a blob buffer count of 32 stays 32, while a data
    // buffer size of 8193 is kept as it is instead of moving to a multiple of 8192.
    const Case cases[] = {
        {&TDataEngine::SetMaxTableDataBufferSize, &TDataEngine::MaxTableDataBufferSize, 100, 8192},
        {&TDataEngine::SetMaxTableDataBufferSize, &TDataEngine::MaxTableDataBufferSize, 8193, 8193},
        {&TDataEngine::SetMaxTableDataBufferCount, &TDataEngine::MaxTableDataBufferCount, 15, 16},
        {&TDataEngine::SetMaxTableIndexBufferSize, &TDataEngine::MaxTableIndexBufferSize, 10000, 32768},
        {&TDataEngine::SetMaxTableIndexBufferSize, &TDataEngine::MaxTableIndexBufferSize, 131072, 131072},
        {&TDataEngine::SetMaxTableIndexBufferCount, &TDataEngine::MaxTableIndexBufferCount, 1, 8},
        {&TDataEngine::SetMaxTableBlobBufferSize, &TDataEngine::MaxTableBlobBufferSize, -5, 8192},
        {&TDataEngine::SetMaxTableBlobBufferCount, &TDataEngine::MaxTableBlobBufferCount, 0, 32},
        {&TDataEngine::SetMaxTableBlobBufferCount, &TDataEngine::MaxTableBlobBufferCount, 32, 32},
    };
    for (const Case& c : cases) {
        // A new engine for each case keeps a value stored by an earlier case from making a later
        // one pass.
        TDataEngine engine;
        (engine.*c.Set)(c.Value);
        EXPECT_EQ((engine.*c.Get)(), c.Stored) << c.Value;
    }
}

// Unlike the buffer limits, these two settings drop a bad value silently instead of moving it to
// the nearest bound. The threshold takes 0 to 100 with both ends included, so 101 after 50 leaves
// 50, not 100.
TEST(DataEngineSettings, IgnoredValuesKeepTheOldOne) {
    TDataEngine engine;
    engine.SetTableFilterIndexThreshhold(50);
    engine.SetTableFilterIndexThreshhold(101);
    EXPECT_EQ(engine.TableFilterIndexThreshhold(), 50);
    engine.SetTableFilterIndexThreshhold(100);
    EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
    engine.SetTableFilterIndexThreshhold(0);
    EXPECT_EQ(engine.TableFilterIndexThreshhold(), 0);

    // Zero read locks is ignored, so the default of 100 remains. The later 7 shows that the setter
    // does store a usable value.
    engine.SetTableMaxReadLockCount(0);
    EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
    engine.SetTableMaxReadLockCount(7);
    EXPECT_EQ(engine.TableMaxReadLockCount(), 7);
}

// A full stop is put in front only when the text does not already start with one, so "tbl" becomes
// ".tbl" and ".tmp" is left alone.
TEST(DataEngineSettings, ExtensionsGetALeadingFullStop) {
    TDataEngine engine;
    engine.SetTableDataExtension("tbl");
    EXPECT_EQ(engine.TableDataExtension(), ".tbl");
    engine.SetTableBlobTempExtension(".tmp");
    EXPECT_EQ(engine.TableBlobTempExtension(), ".tmp");
    // Empty text is not refused: it gets the full stop as well and is stored as a single ".".
    engine.SetTableIndexBackupExtension("");
    EXPECT_EQ(engine.TableIndexBackupExtension(), ".");
    // The added full stop counts towards the 255 characters that are kept, so of 300 letters just
    // 254 survive behind it.
    engine.SetTableIndexExtension(std::string(300, 'x'));
    EXPECT_EQ(engine.TableIndexExtension(), "." + std::string(254, 'x'));
    // The others keep their defaults.
    EXPECT_EQ(engine.TableBlobExtension(), ".blb");
}

// Setting the signature must also renew the digest, since the two are read through separate
// getters and would otherwise disagree.
TEST(DataEngineSettings, SignatureKeepsItsDigest) {
    TDataEngine engine;
    engine.SetEngineSignature("other");
    TMD5Digest digest;
    MD5DigestOfText("other", digest);
    EXPECT_EQ(engine.EngineSignature(), "other");
    EXPECT_EQ(engine.EngineSignatureDigest(), digest);
    // The text is cut to 255 characters before it is hashed. A digest of all 300 would not match
    // the signature that the engine hands back.
    engine.SetEngineSignature(std::string(300, 's'));
    MD5DigestOfText(std::string(255, 's'), digest);
    EXPECT_EQ(engine.EngineSignature().size(), 255u);
    EXPECT_EQ(engine.EngineSignatureDigest(), digest);
}

TEST(DataEngineSettings, NoSettingChangesWhileActive) {
    TDataEngine engine;
    engine.Activate("varnok.lck");
    ASSERT_TRUE(engine.Active());
    // Each entry is a separate closure over the same active engine, so one refused setter cannot
    // hide the next. A new setting that must be fixed during activity belongs in this list.
    const std::vector<std::function<void()>> changes = {
        [&] { engine.SetIsServer(true); },
        [&] { engine.SetLargeFileSupport(true); },
        [&] { engine.SetEngineSignature("x"); },
        [&] { engine.SetMaxTableDataBufferSize(65536); },
        [&] { engine.SetMaxTableDataBufferCount(100); },
        [&] { engine.SetMaxTableIndexBufferSize(65536 * 2); },
        [&] { engine.SetMaxTableIndexBufferCount(100); },
        [&] { engine.SetMaxTableBlobBufferSize(65536); },
        [&] { engine.SetMaxTableBlobBufferCount(100); },
        [&] { engine.SetTableDataExtension(".x"); },
        [&] { engine.SetTableBlobTempExtension(".x"); },
        [&] { engine.SetCreateTempTablesInDatabase(true); },
        // Even values that would be ignored are refused.
        [&] { engine.SetTableFilterIndexThreshhold(150); },
        [&] { engine.SetTableReadLockWaitTime(9); },
        [&] { engine.SetTableReadLockRetryCount(9); },
        [&] { engine.SetTableWriteLockWaitTime(9); },
        [&] { engine.SetTableWriteLockRetryCount(9); },
        [&] { engine.SetTableTransLockWaitTime(9); },
        [&] { engine.SetTableTransLockRetryCount(9); },
        [&] { engine.SetTableMaxReadLockCount(0); },
    };
    for (const auto& change : changes) ExpectEngineActiveError(change);
    // A refused setter must throw before it stores anything. These getters still return the
    // defaults, although the calls above asked for other values such as a data buffer size of
    // 65536.
    EXPECT_FALSE(engine.IsServer());
    EXPECT_EQ(engine.EngineSignature(), "VARNOK_SIG");
    EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768);
    EXPECT_EQ(engine.TableDataExtension(), ".dat");
    EXPECT_EQ(engine.TableReadLockWaitTime(), 3);

    // Hooks may change while active.
    engine.SetOnServerStart(nullptr, [](void*) {});
    // The hook was set with a null context, so being installed depends on the function and not on
    // the context pointer.
    EXPECT_TRUE(engine.Hooks().OnServerStart.Installed());

    // Deactivation lifts the refusal: the same call that threw above, with 65536, is now stored.
    engine.Deactivate();
    EXPECT_FALSE(engine.Active());
    engine.SetMaxTableDataBufferSize(65536);
    EXPECT_EQ(engine.MaxTableDataBufferSize(), 65536);
}

// The layout is built downwards from the end of the lock region. With the end at 4294967295,
// taking off the 65535 header bytes gives 4294901760 (0xFFFF0000), and 4096 less gives the table
// lock base 4294897664 (0xFFFEF000). A change to one length moves all the ranges below it, and
// programs sharing the files must agree on these offsets for their locks to meet.
TEST(DataEngineActivation, LockLayoutOfFourGigabyteFiles) {
    TDataEngine engine;
    engine.Activate("db.lck");
    EXPECT_EQ(engine.LockFileName(), "db.lck");
    const TLockLayout& l = engine.LockLayout();
    EXPECT_EQ(l.MaxTableFileSize, 4'000'000'000LL);
    EXPECT_EQ(l.MaxTableRecords, 200'000'000);
    EXPECT_EQ(l.LockRegionEnd, 0xFFFFFFFFLL);
    EXPECT_EQ(l.DataFileLockRegionEnd, 0xFFFFFFFFLL);
    EXPECT_EQ(l.HeaderLockLength, 65535);
    EXPECT_EQ(l.TableSlotCount, 4096);
    EXPECT_EQ(l.TableReadLockLength, 65535);
    EXPECT_EQ(l.TableWriteLockLength, 65535);
    // This is the slot count times the length of one slot, 4096 * 65535 = 268431360, so one lock
    // of this length covers the ranges of all table slots at once.
    EXPECT_EQ(l.DatabaseWriteLockLength, 268'431'360);
    EXPECT_EQ(l.RecordLockRegionLength, 200'000'000);
    EXPECT_EQ(l.HeaderLockStart, 0xFFFF0000LL);
    EXPECT_EQ(l.TableReadLockBase, 0xFFFEF000LL);
    EXPECT_EQ(l.TableWriteLockBase, 0xFFFEF000LL);
    // The semaphore base is the region end less the record limit: 4294967295 - 200000000 =
    // 4094967295, which is 0xF4143DFF.
    EXPECT_EQ(l.SemaphoreLockBase, 0xF4143DFFLL);
    EXPECT_EQ(l.SemaphoreCount, 1024);

    // The byte ranges the lock file and the data files use.
    const int64_t E = l.LockRegionEnd, T = l.HeaderLockStart, M = l.MaxTableRecords;
    const int64_t base = l.TableReadLockBase, len = l.TableReadLockLength;
    EXPECT_EQ(T, 4'294'901'760LL);                 // header range start
    EXPECT_EQ(E - 1, 4'294'967'294LL);             // header range end
    EXPECT_EQ(T - 4096, 4'294'897'664LL);          // transaction region
    // Slots count from 1 and grow downwards: slot n starts at base - n * len and covers len bytes.
    // Slot 1 therefore ends at 4294897663, one byte below the base, and neighbouring slots touch
    // without sharing a byte. A slot number of 0 would start at the base itself and run into the
    // region above.
    EXPECT_EQ(base - 1 * len, 4'294'832'129LL);    // slot 1
    EXPECT_EQ(base - 1 * len + 65534, 4'294'897'663LL);
    EXPECT_EQ(base - 4096 * len, 4'026'466'304LL);  // slot 4096
    EXPECT_EQ(base - 4096 * len + 65534, 4'026'531'838LL);
    // The database write range starts exactly where slot 4096 does and ends where slot 1 does, so
    // it conflicts with a lock held on whichever slot.
    EXPECT_EQ(T - 4096 - l.DatabaseWriteLockLength, 4'026'466'304LL);  // database write range
    EXPECT_EQ(E - M, 4'094'967'295LL);             // record region
    // Semaphores also count from 1 downwards, one byte each. Number 1 sits just under the first
    // byte of the record region, so the 1024 of them stay clear of the record locks.
    EXPECT_EQ(l.SemaphoreLockBase - 1, 4'094'967'294LL);     // semaphore 1
    EXPECT_EQ(l.SemaphoreLockBase - 1024, 4'094'966'271LL);  // semaphore 1024
}

TEST(DataEngineActivation, LockLayoutOfLargeFiles) {
    TDataEngine engine;
    // This has to come before Activate, because an active engine refuses the change.
    engine.SetLargeFileSupport(true);
    engine.Activate("varnok.lck");
    const TLockLayout& l = engine.LockLayout();
    EXPECT_EQ(l.MaxTableFileSize, 128'000'000'000LL);
    EXPECT_EQ(l.MaxTableRecords, 1'000'000'000);
    // Large files move the end of the region to the highest signed 64-bit value, while the header,
    // slot and database lengths stay the same. The header start is again the end less 65535, and
    // the semaphore base the end less the record limit, here 1000000000. Both are also written in
    // hexadecimal as a cross-check of the decimal digits.
    EXPECT_EQ(l.LockRegionEnd, INT64_MAX);
    EXPECT_EQ(l.DataFileLockRegionEnd, INT64_MAX);
    EXPECT_EQ(l.DatabaseWriteLockLength, 268'431'360);
    EXPECT_EQ(l.RecordLockRegionLength, 1'000'000'000);
    EXPECT_EQ(l.HeaderLockStart, 9'223'372'036'854'710'272LL);
    EXPECT_EQ(l.HeaderLockStart, 0x7FFFFFFFFFFF0000LL);
    EXPECT_EQ(l.TableReadLockBase, 0x7FFFFFFFFFFEF000LL);
    EXPECT_EQ(l.TableWriteLockBase, 0x7FFFFFFFFFFEF000LL);
    EXPECT_EQ(l.SemaphoreLockBase, 9'223'372'035'854'775'807LL);
    EXPECT_EQ(l.SemaphoreLockBase, 0x7FFFFFFFC46535FFLL);
    EXPECT_EQ(l.SemaphoreCount, 1024);
}

// A name that is too long is cut to 255 characters without an error, so activation succeeds and
// the getter returns the shortened name.
TEST(DataEngineActivation, LockFileNameIsACountedString) {
    TDataEngine engine;
    engine.Activate(std::string(300, 'n'));
    EXPECT_EQ(engine.LockFileName(), std::string(255, 'n'));
}

// ---- Custom functions -------------------------------------------------------

std::unique_ptr<TCustomFunctionDef> MakeFunction(const std::string& name, uint8_t resultType) {
    auto def = std::make_unique<TCustomFunctionDef>();
    def->Name = name;
    def->ResultType = resultType;
    return def;
}

struct LoaderState {
    std::vector<std::string> Names;
    uint16_t ClaimedCount = 0;  // count the loader reports; 0 for Names.size()
    uint16_t CapacitySeen = 0;
    int Calls = 0;
};

// Shows the contract of a loader: fill the slots from index 0, stay below the capacity, and report
// the number through count. The reported number can be made larger than the number of slots
// filled, which lets a test check what the engine does with a false claim.
void TestLoader(void* context, uint16_t& count, TCustomFunctionSlot* slots, uint16_t capacity) {
    auto* state = static_cast<LoaderState*>(context);
    ++state->Calls;
    state->CapacitySeen = capacity;
    for (size_t i = 0; i < state->Names.size() && i < capacity; ++i)
        slots[i] = MakeFunction(state->Names[i], dtInteger);
    count = state->ClaimedCount ? state->ClaimedCount : uint16_t(state->Names.size());
}

TEST(DataEngineCustomFunctions, LoadedAtActivationAndFoundWithoutCase) {
    TDataEngine engine;
    // The third name differs from the first in case alone, which makes it a duplicate for a lookup
    // that ignores case. It is still counted, but the first entry hides it.
    LoaderState state{.Names = {"DOUBLEIT", "Other", "doubleit"}};
    engine.SetFunctionsLoader(&state, TestLoader);
    // Setting the loader does not run it, so nothing can be found until the engine is activated.
    EXPECT_EQ(engine.FindCustomFunction("DOUBLEIT"), nullptr);

    engine.Activate("varnok.lck");
    EXPECT_EQ(state.Calls, 1);
    EXPECT_EQ(state.CapacitySeen, 1023);
    ASSERT_EQ(engine.CustomFunctionCount(), 3);
    const TCustomFunctionDef* def = engine.FindCustomFunction("doubleit");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Name, "DOUBLEIT");  // the first match wins
    EXPECT_EQ(engine.FindCustomFunction("OTHER")->Name, "Other");
    EXPECT_EQ(engine.FindCustomFunction("missing"), nullptr);
    // Only case is ignored. The trailing space is not trimmed, so this name does not match.
    EXPECT_EQ(engine.FindCustomFunction("doubleit "), nullptr);

    // Deactivation empties the catalogue, so def is not used after this line and a lookup returns
    // null again.
    engine.Deactivate();
    EXPECT_EQ(engine.CustomFunctionCount(), 0);
    EXPECT_EQ(engine.FindCustomFunction("doubleit"), nullptr);
}

TEST(DataEngineCustomFunctions, CatalogueNeverExceedsItsRoom) {
    TDataEngine engine;
    // The loader fills two slots but claims 5000. The engine must cut the claim to its own limit,
    // or later walks over the catalogue would run past the slots.
    LoaderState state{.Names = {"A", "B"}, .ClaimedCount = 5000};
    engine.SetFunctionsLoader(&state, TestLoader);
    // Loading can be called directly, without activation, and uses whichever loader is set at that
    // moment.
    engine.LoadCustomFunctions();
    EXPECT_EQ(engine.CustomFunctionCount(), MaxCustomFunctions);
    EXPECT_NE(engine.FindCustomFunction("b"), nullptr);
    // Reloading replaces the catalogue.
    state.Names = {"C"};
    state.ClaimedCount = 0;
    engine.LoadCustomFunctions();
    EXPECT_EQ(engine.CustomFunctionCount(), 1);
    // "A" was in the first load, so finding it here would mean that old entries outlived the
    // reload.
    EXPECT_EQ(engine.FindCustomFunction("a"), nullptr);
    // Without a loader there are none.
    engine.SetFunctionsLoader(nullptr, nullptr);
    engine.LoadCustomFunctions();
    EXPECT_EQ(engine.CustomFunctionCount(), 0);
}

// The first function is valid and the second has one parameter more than the 64 allowed. This
// order tests whether a good entry read before the bad one is kept.
void LoadWideFunction(void*, uint16_t& count, TCustomFunctionSlot* slots, uint16_t) {
    slots[0] = MakeFunction("NARROW", dtInteger);
    slots[1] = MakeFunction("WIDE", dtInteger);
    slots[1]->ParamCount = 65;
    count = 2;
}

TEST(DataEngineCustomFunctions, MoreThanSixtyFourParametersAreRefused) {
    TDataEngine engine;
    engine.SetFunctionsLoader(nullptr, LoadWideFunction);
    try {
        engine.LoadCustomFunctions();
        FAIL() << "a 65-parameter function was accepted";
    } catch (const platform::EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Too many parameters for function 'WIDE'");
    }
    // Loading is all or nothing: NARROW was acceptable, yet the refusal of WIDE leaves no
    // functions at all.
    EXPECT_EQ(engine.CustomFunctionCount(), 0);
}

// Holds the arguments of one hook call. The pointers are kept to compare addresses, which shows
// that the engine passes the descriptors and the record through without copying them.
struct CallSeen {
    std::string Name;
    uint16_t Count = 0, Capacity = 0;
    const TFieldDescriptor* Descriptors = nullptr;
    const uint8_t* Values = nullptr;
    uint8_t ResultType = 0;
    void* Context = nullptr;
};

// The hook allocates the result and passes ownership back through resultData, so the size it
// reports must match what it allocated. The array starts zeroed, so the four bytes are 42, 0, 0,
// 0.
void AnswerFortyTwo(void* context, const std::string& name, uint16_t count,
                    const TFieldDescriptor* descriptors, uint16_t capacity, const uint8_t* values,
                    uint8_t resultType, uint16_t& resultSize, std::unique_ptr<uint8_t[]>& resultData) {
    auto* seen = static_cast<CallSeen*>(context);
    *seen = {name, count, capacity, descriptors, values, resultType, context};
    resultData = std::make_unique<uint8_t[]>(4);
    resultData[0] = 42;
    resultSize = 4;
}

TEST(DataEngineCustomFunctions, DoCustomFunctionClearsThenAsksTheHook) {
    TDataEngine engine;
    // Both outputs start with stale contents, 99 and a one-byte buffer. With no hook set, the
    // engine must still reset them, or the caller would take old data for a result.
    uint16_t size = 99;
    auto data = std::make_unique<uint8_t[]>(1);
    TFieldDescriptor descriptors[2];
    uint8_t record[16] = {};
    engine.DoCustomFunction("F", 2, descriptors, 1023, record, dtInteger, size, data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);

    CallSeen seen;
    engine.SetOnCustomFunction(&seen, AnswerFortyTwo);
    engine.DoCustomFunction("DOUBLEIT", 2, descriptors, 1023, record, dtInteger, size, data);
    EXPECT_EQ(seen.Context, &seen);
    EXPECT_EQ(seen.Name, "DOUBLEIT");
    EXPECT_EQ(seen.Count, 2);
    EXPECT_EQ(seen.Capacity, 1023);
    EXPECT_EQ(seen.Descriptors, descriptors);
    EXPECT_EQ(seen.Values, record);
    EXPECT_EQ(seen.ResultType, dtInteger);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(data[0], 42);
}

// ---- Triggers and error events ---------------------------------------------

struct TriggerProbe {
    bool Raise = false;
    bool LocalDuringHook = false;
    int Calls = 0;
    uint8_t Kind = 0;
    int32_t RecordNumber = 0;
    uint8_t* Buffer1 = nullptr;
    uint8_t* Buffer2 = nullptr;
    TDataCursor* Cursor = nullptr;
};

// Everything is recorded before the optional throw, so a test can check the arguments and the
// access flag in the failing runs too.
void TriggerHook(void* context, uint8_t kind, TDataSession* session, TDataDirectory*,
                 TDataCursor* cursor, int32_t recordNumber, uint8_t* b1, uint8_t* b2) {
    auto* probe = static_cast<TriggerProbe*>(context);
    ++probe->Calls;
    probe->LocalDuringHook = session->GetLocalAccess();
    probe->Kind = kind;
    probe->RecordNumber = recordNumber;
    probe->Buffer1 = b1;
    probe->Buffer2 = b2;
    probe->Cursor = cursor;
    if (probe->Raise) throw std::runtime_error("trigger failed");
}

TEST(DataEngineTriggers, LocalAccessIsOnDuringTheHookAndRestoredAfter) {
    // The four combinations are needed to tell restoring from switching off. A session that began
    // with local access must get it back, and the same must hold when the hook throws.
    for (bool initially : {false, true}) {
        for (bool raise : {false, true}) {
            TDataEngine engine;
            TriggerProbe probe{.Raise = raise};
            engine.SetTriggerHook(&probe, TriggerHook);
            FakeSession session(engine, initially);
            // The buffers are left unfilled because the hook stores their addresses and does not
            // read them. The cursor is likewise just a recognisable pointer and not a real object.
            uint8_t current[8], old[8];
            auto fire = [&] {
                engine.DoTrigger(4, &session, nullptr, reinterpret_cast<TDataCursor*>(&probe), -1,
                                 current, old);
            };
            // The exception from the hook has to reach the caller, so the flag must be put back
            // while the stack unwinds and not by a statement after the call.
            if (raise)
                EXPECT_THROW(fire(), std::runtime_error);
            else
                fire();
            EXPECT_EQ(probe.Calls, 1);
            EXPECT_TRUE(probe.LocalDuringHook);
            EXPECT_EQ(session.Local(), initially) << "initially " << initially << " raise " << raise;
            EXPECT_EQ(probe.Kind, 4);
            EXPECT_EQ(probe.RecordNumber, -1);
            EXPECT_EQ(probe.Buffer1, current);
            EXPECT_EQ(probe.Buffer2, old);
        }
    }
}

TEST(DataEngineTriggers, NothingHappensWithoutAHook) {
    TDataEngine engine;
    FakeSession session(engine, false);
    engine.DoTrigger(0, &session, nullptr, nullptr, 1, nullptr, nullptr);
    // Starts as daRetry so that daFail afterwards must come from the engine. Without a hook, an
    // error event answers with failure whatever the caller passed in.
    platform::TDataAction action = platform::daRetry;
    engine.DoErrorEvent(0, &session, nullptr, nullptr, 1, nullptr, std::runtime_error("x"), action);
    EXPECT_EQ(action, platform::daFail);
    // With no hook there is nothing to run with extra rights, so the access flag is not switched
    // even briefly.
    EXPECT_EQ(session.Changes, 0);
}

struct ErrorProbe {
    platform::TDataAction Answer = platform::daFail;
    // Starts at a value the engine is not expected to pass, so that finding daFail here proves
    // both that the hook ran and that the action was reset first.
    platform::TDataAction ActionOnEntry = platform::daRetry;
    std::string Message{};
    uint8_t Kind = 0;
    bool LocalDuringHook = false;
    bool Raise = false;
};

void ErrorEventHook(void* context, uint8_t kind, TDataSession* session, TDataDirectory*,
                    TDataCursor*, int32_t, uint8_t*, const std::exception& error,
                    platform::TDataAction& action) {
    auto* probe = static_cast<ErrorProbe*>(context);
    probe->ActionOnEntry = action;
    probe->Message = error.what();
    probe->Kind = kind;
    probe->LocalDuringHook = session->GetLocalAccess();
    // The throw comes before the answer is written, so a failing handler gives no action of its
    // own.
    if (probe->Raise) throw std::runtime_error("handler failed");
    action = probe->Answer;
}

TEST(DataEngineTriggers, ErrorEventAnswersAndRestoresLocalAccess) {
    TDataEngine engine;
    ErrorProbe probe{.Answer = platform::daRetry};
    engine.SetErrorEventHook(&probe, ErrorEventHook);
    FakeSession session(engine, false);
    // Three different values trace the action: the caller passes daAbort, the hook finds daFail,
    // and the hook's daRetry is what comes back.
    platform::TDataAction action = platform::daAbort;
    engine.DoErrorEvent(3, &session, nullptr, nullptr, 7, nullptr,
                        platform::EDatabaseError("key violation"), action);
    EXPECT_EQ(action, platform::daRetry);
    EXPECT_EQ(probe.ActionOnEntry, platform::daFail);
    EXPECT_EQ(probe.Message, "key violation");
    EXPECT_EQ(probe.Kind, 3);
    EXPECT_TRUE(probe.LocalDuringHook);
    EXPECT_FALSE(session.Local());

    // A handler that fails itself is not swallowed or turned into an action. Its exception reaches
    // the caller, and the access flag is still restored.
    probe.Raise = true;
    EXPECT_THROW(engine.DoErrorEvent(0, &session, nullptr, nullptr, 7, nullptr,
                                     std::runtime_error("x"), action),
                 std::runtime_error);
    EXPECT_FALSE(session.Local());
}

// ---- Server hooks -----------------------------------------------------------

struct ServerProbe {
    int Starts = 0, Stops = 0;
    const TLogRecord* LogSeen = nullptr;
    uint8_t LogFirstByte = 0;
    // A marker that differs from both a cleared byte (0) and the test fill (0xAB), so an unchanged
    // value means that the hook was not called.
    uint8_t RecordByteOnEntry = 0xEE;
    std::string Address, UserName, EventName;
    TServerUserData UserDataSeen = nullptr;
    bool LocalDuringProcedure = false;
    bool RaiseInProcedure = false;
};

// The lambdas capture nothing and reach the probe through the context pointer alone. The probe
// must therefore outlive each call that can fire a hook.
void InstallServerHooks(TDataEngine& engine, ServerProbe& p) {
    engine.SetOnServerStart(&p, [](void* c) { ++static_cast<ServerProbe*>(c)->Starts; });
    engine.SetOnServerStop(&p, [](void* c) { ++static_cast<ServerProbe*>(c)->Stops; });
    // The first byte is read inside the hook because the record may not exist after the call. The
    // address is kept for comparison and is not followed later.
    engine.SetOnServerLogEvent(&p, [](void* c, const TLogRecord& r) {
        static_cast<ServerProbe*>(c)->LogSeen = &r;
        static_cast<ServerProbe*>(c)->LogFirstByte = r.Bytes[0];
    });
    engine.SetOnServerLogCount(&p, [](void*, int32_t& count) { count = 12; });
    // Byte 100 is sampled before anything is written, to show what the engine put into the record.
    // The requested number then goes into byte 0, to show that the hook's changes reach the
    // caller.
    engine.SetOnServerLogRecord(&p, [](void* c, int32_t number, TLogRecord& r) {
        static_cast<ServerProbe*>(c)->RecordByteOnEntry = r.Bytes[100];
        r.Bytes[0] = uint8_t(number);
    });
    // Connecting hands the user data out by reference, and here it is the probe itself.
    // Reconnecting receives it by value, while logout below gets a reference again so that it can
    // clear the caller's pointer.
    engine.SetOnServerConnect(&p, [](void* c, bool, const std::string& address, TServerUserData& data) {
        static_cast<ServerProbe*>(c)->Address = address;
        data = c;
    });
    engine.SetOnServerReconnect(&p, [](void* c, bool, const std::string& address, TServerUserData data) {
        static_cast<ServerProbe*>(c)->Address = address;
        static_cast<ServerProbe*>(c)->UserDataSeen = data;
    });
    engine.SetOnServerLogin(&p, [](void* c, const std::string& user, TServerUserData) {
        static_cast<ServerProbe*>(c)->UserName = user;
    });
    engine.SetOnServerLogout(&p, [](void*, TServerUserData& data) { data = nullptr; });
    engine.SetOnServerDisconnect(&p, [](void* c, TServerUserData, const std::string& address) {
        static_cast<ServerProbe*>(c)->Address = address;
    });
    engine.SetOnServerScheduledEvent(&p, [](void* c, const std::string& name, bool& completed) {
        static_cast<ServerProbe*>(c)->EventName = name;
        completed = true;
    });
    // Echoes the request with a 9 added, so {1, 2} gives {1, 2, 9}. The optional throw comes
    // before the reply or the result is touched.
    engine.SetOnServerProcedure(&p, [](void* c, TDataSession* session, const std::string&,
                                       std::span<const uint8_t> request, uint16_t& result,
                                       std::vector<uint8_t>& reply) {
        auto* probe = static_cast<ServerProbe*>(c);
        probe->LocalDuringProcedure = session->GetLocalAccess();
        if (probe->RaiseInProcedure) throw std::runtime_error("procedure failed");
        reply.assign(request.begin(), request.end());
        reply.push_back(9);
        result = 5;
    });
}

// All hooks are installed, yet none may fire, because the engine is not set up as a server. Each
// call must still give its outputs a neutral value, so the variables start with something else:
// completed is true, result is 7 and reply holds two bytes.
TEST(DataEngineServerHooks, ClientEngineFiresNone) {
    TDataEngine engine;
    ServerProbe probe;
    InstallServerHooks(engine, probe);
    engine.DoServerStart();
    engine.DoServerStop();
    EXPECT_EQ(engine.DoServerLogCount(), 0);
    EXPECT_EQ(engine.DoServerConnect(true, "1.2.3.4"), nullptr);
    bool completed = true;
    engine.DoServerScheduledEvent("nightly", completed);
    EXPECT_FALSE(completed);
    TLogRecord record;
    record.Bytes.fill(0xAB);
    engine.DoServerLogRecord(3, record);
    EXPECT_EQ(record.Bytes[0], 0);  // cleared, never handed back stale
    EXPECT_EQ(probe.Starts + probe.Stops, 0);
    EXPECT_EQ(probe.RecordByteOnEntry, 0xEE);

    FakeSession session(engine, true);
    uint16_t result = 7;
    std::vector<uint8_t> reply{1, 2};
    engine.DoServerProcedure(&session, "p", {}, result, reply);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(reply.empty());
    // The session began with local access on. A count of 0 shows that the skipped procedure did
    // not switch it off, as a procedure that runs would.
    EXPECT_EQ(session.Changes, 0);
}

TEST(DataEngineServerHooks, ServerEngineFiresEach) {
    TDataEngine engine;
    // The server setting is enough for the hooks to fire; the engine is not activated in this
    // test.
    engine.SetIsServer(true);
    ServerProbe probe;
    InstallServerHooks(engine, probe);

    engine.DoServerStart();
    engine.DoServerStop();
    EXPECT_EQ(probe.Starts, 1);
    EXPECT_EQ(probe.Stops, 1);

    TLogRecord log;
    log.Bytes[0] = 77;
    engine.DoServerLogEvent(log);
    EXPECT_NE(probe.LogSeen, &log);  // a copy
    EXPECT_EQ(probe.LogFirstByte, 77);

    EXPECT_EQ(engine.DoServerLogCount(), 12);
    TLogRecord record;
    record.Bytes.fill(0xAB);
    engine.DoServerLogRecord(3, record);
    // The record was filled with 0xAB, so 0 here shows that it is cleared before the hook runs,
    // not just when there is no hook.
    EXPECT_EQ(probe.RecordByteOnEntry, 0);
    EXPECT_EQ(record.Bytes[0], 3);

    // The returned value is the user data that the connect hook stored, which is its own context
    // pointer.
    EXPECT_EQ(engine.DoServerConnect(false, "10.1.1.1"), &probe);
    EXPECT_EQ(probe.Address, "10.1.1.1");
    engine.DoServerReconnect(false, "10.1.1.2", &probe);
    EXPECT_EQ(probe.Address, "10.1.1.2");
    EXPECT_EQ(probe.UserDataSeen, &probe);
    engine.DoServerLogin("ann", nullptr);
    EXPECT_EQ(probe.UserName, "ann");
    TServerUserData data = &probe;
    engine.DoServerLogout(data);
    EXPECT_EQ(data, nullptr);
    engine.DoServerDisconnect(nullptr, "10.1.1.3");
    EXPECT_EQ(probe.Address, "10.1.1.3");
    // Starts false, the opposite of the client test, so true can only come from the hook.
    bool completed = false;
    engine.DoServerScheduledEvent("nightly", completed);
    EXPECT_TRUE(completed);
    EXPECT_EQ(probe.EventName, "nightly");
}

// This differs from a trigger, which restores the earlier state: after a procedure, local access
// is off even if the session had it on before. Code that needs it afterwards must switch it on
// again.
TEST(DataEngineServerHooks, ProcedureRunsWithLocalAccessThenLeavesItOff) {
    TDataEngine engine;
    engine.SetIsServer(true);
    ServerProbe probe;
    InstallServerHooks(engine, probe);
    for (bool initially : {false, true}) {
        FakeSession session(engine, initially);
        const uint8_t request[] = {1, 2};
        uint16_t result = 99;
        std::vector<uint8_t> reply{7};
        engine.DoServerProcedure(&session, "proc", request, result, reply);
        EXPECT_TRUE(probe.LocalDuringProcedure);
        EXPECT_EQ(result, 5);
        EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2, 9}));
        EXPECT_FALSE(session.Local());
    }
    // The flag must also be cleared when the procedure throws, and the exception still reaches the
    // caller.
    probe.RaiseInProcedure = true;
    FakeSession session(engine, false);
    uint16_t result = 0;
    std::vector<uint8_t> reply;
    EXPECT_THROW(engine.DoServerProcedure(&session, "proc", {}, result, reply), std::runtime_error);
    EXPECT_FALSE(session.Local());
}

// ---- The server seam --------------------------------------------------------

struct ServerLog {
    std::vector<std::string> Events;
    TDataServerSettings Settings;
};
// The factory is registered as a free function without a context argument, so the fake server
// finds its log through this pointer. Its destructor writes there too, so a fake server must be
// destroyed before the pointer is reset.
ServerLog* CurrentServerLog = nullptr;

class FakeServer : public TDataServer {
public:
    ~FakeServer() override { CurrentServerLog->Events.push_back("freed"); }
    void StartAdminServer() override { CurrentServerLog->Events.push_back("admin"); }
    void StartMainServer() override { CurrentServerLog->Events.push_back("main"); }
};

// Copies the settings, because the tests pass a temporary to Activate and read the values after
// that call has ended.
std::unique_ptr<TDataServer> MakeFakeServer(TDataEngine&, const TDataServerSettings& settings) {
    CurrentServerLog->Settings = settings;
    CurrentServerLog->Events.push_back("created");
    return std::make_unique<FakeServer>();
}

// The factory registration is shared by the whole program. SetUp keeps the one it replaces and
// TearDown puts it back, so other tests are not affected. Engines are local to the test bodies and
// so are gone before TearDown clears the log pointer.
class DataEngineServer : public ::testing::Test {
protected:
    void SetUp() override {
        CurrentServerLog = &Log;
        Previous = RegisterDataServerFactory(MakeFakeServer);
    }
    void TearDown() override {
        RegisterDataServerFactory(Previous);
        CurrentServerLog = nullptr;
    }
    ServerLog Log;
    TDataServerFactory Previous = nullptr;
};

TEST_F(DataEngineServer, ServerEngineCreatesStartsAndFreesItsServer) {
    TDataEngine engine;
    engine.SetIsServer(true);
    engine.Activate("varnok.lck", {.ServerName = "main", .ServerMainPort = 12005, .ServerAdminPort = 12006});
    ASSERT_NE(engine.Server(), nullptr);
    EXPECT_EQ(Log.Settings.ServerName, "main");
    EXPECT_EQ(Log.Settings.ServerMainPort, 12005);
    EXPECT_EQ(Log.Settings.ServerAdminPort, 12006);
    engine.StartAdminServer();
    engine.StartMainServer();
    engine.Deactivate();
    // Checked while the engine still exists, so it is deactivation that frees the server and not
    // the engine's destructor. Creating the server does not start it; the two start calls are
    // separate and appear in the order they were made.
    EXPECT_EQ(engine.Server(), nullptr);
    EXPECT_EQ(Log.Events, (std::vector<std::string>{"created", "admin", "main", "freed"}));
}

// A factory is registered, but a client engine does not call it. The start calls do nothing when
// there is no server, so callers need not check the mode first.
TEST_F(DataEngineServer, ClientEngineHasNoServer) {
    TDataEngine engine;
    engine.Activate("varnok.lck");
    engine.StartAdminServer();
    engine.StartMainServer();
    EXPECT_EQ(engine.Server(), nullptr);
    EXPECT_TRUE(Log.Events.empty());
}

TEST_F(DataEngineServer, MissingServerLeavesTheEngineInactive) {
    // Replaces the factory set by the fixture. TearDown still restores the right one, because the
    // earlier factory was saved in SetUp.
    RegisterDataServerFactory(nullptr);
    TDataEngine engine;
    LoaderState state{.Names = {"F"}};
    engine.SetFunctionsLoader(&state, TestLoader);
    engine.SetIsServer(true);
    // Activation can fail partway, and then it must leave nothing behind: the engine is inactive
    // and has no custom functions, although a loader with one function was set.
    EXPECT_THROW(engine.Activate("varnok.lck"), platform::EDatabaseError);
    EXPECT_FALSE(engine.Active());
    EXPECT_EQ(engine.CustomFunctionCount(), 0);
    // Settings stay open to change.
    engine.SetIsServer(false);
    // The same engine can be activated after the failure. As a client it needs no factory, so the
    // missing one no longer matters.
    engine.Activate("varnok.lck");
    EXPECT_TRUE(engine.Active());
}

}  // namespace
}  // namespace varnok4

TEST(DataEngineLocales, TheEngineOwnsAndServesTheLocaleList) {
    using varnok4::TDataEngine;
    TDataEngine engine;
    EXPECT_EQ(engine.Locales().Count(), 0);
    // Locales are loaded by this explicit call; a new engine has none, and activation is not
    // needed.
    engine.LoadLocales();
    // Fatal on purpose, since the next line reads item 0 and needs a list that is not empty.
    ASSERT_GT(engine.Locales().Count(), 1);
    EXPECT_EQ(engine.Locales().Items(0).Name, "ANSI Standard");
    EXPECT_TRUE(engine.LocaleNameExists("ANSI Standard"));
    EXPECT_EQ(engine.GetLocaleId("ANSI Standard"), 0u);
    EXPECT_TRUE(engine.IsValidLocaleId(1033));
    // In the table for locale 0, the byte 65 maps to itself.
    EXPECT_EQ(engine.GetCollationTable(0)[65], 65);
    engine.FreeLocales();
    EXPECT_EQ(engine.Locales().Count(), 0);
}
