// Starting and stopping generation 3's engine, its sessions and its locale list.
#include <gtest/gtest.h>

#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/locale_list.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/os_files.h"
#include "gen3/support/support_routines.h"

namespace varnok3 {
namespace {

// What the registry hooks saw, in order; 'C' create, 'F' free, with the library's
// state at that moment ('+' started, '-' stopped).
std::string RegistryCalls;

void RecordCreate() { RegistryCalls += LibraryStarted() ? "C+" : "C-"; }
void RecordFree() { RegistryCalls += LibraryStarted() ? "F+" : "F-"; }

class Gen3EngineStartup : public ::testing::Test {
protected:
    void SetUp() override {
        RegistryCalls.clear();
        SetFileRegistryHooks({.Create = RecordCreate, .Free = RecordFree});
    }
    void TearDown() override {
        StopEngine();
        SetFileRegistryHooks({});
    }
};

uint16_t CurrentSessionError() {
    try {
        GetCurrentSession();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.Message, "VARNOK Engine Error # 10758 The database engine is not initialized");
        return error.ErrorCode;
    }
    return 0;
}

TEST_F(Gen3EngineStartup, StartsAndStopsInOrderOnce) {
    EXPECT_EQ(CurrentSessionError(), 10758);
    StartEngine();
    EXPECT_TRUE(EngineStarted());
    EXPECT_TRUE(LibraryStarted());
    TDataSession* first = &GetCurrentSession();
    EXPECT_EQ(first, DefaultSession());
    EXPECT_EQ(first->SessionId(), 0);

    StartEngine();  // a second start makes no second default session
    EXPECT_EQ(&GetCurrentSession(), first);
    // The registry is made after the library, and freed before it stops.
    StopEngine();
    StopEngine();  // a second stop frees nothing twice
    EXPECT_EQ(RegistryCalls, "C+F+");
    EXPECT_FALSE(EngineStarted());
    EXPECT_FALSE(LibraryStarted());
    EXPECT_EQ(DefaultSession(), nullptr);
    EXPECT_EQ(CurrentSessionError(), 10758);

    StartEngine();  // and it starts again
    EXPECT_EQ(GetCurrentSession().SessionId(), 0);
}

TEST_F(Gen3EngineStartup, OtherSessionsStayTheirOwnersAndEndSafely) {
    StartEngine();
    std::unique_ptr<TDataSession> own = CreateSession(7);
    EXPECT_EQ(own->SessionId(), 7);
    SetCurrentSession(own.get());
    EXPECT_EQ(&GetCurrentSession(), own.get());
    // Freeing the current session hands the role back to the default session.
    FreeSession(own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(&GetCurrentSession(), DefaultSession());
    FreeSession(own);  // none: nothing

    // A stop while another session is current frees only the engine's own one.
    std::unique_ptr<TDataSession> kept = CreateSession(0);
    kept->AddPassword("secret");
    SetCurrentSession(kept.get());
    StopEngine();
    EXPECT_EQ(CurrentSessionError(), 10758);
    EXPECT_TRUE(kept->PasswordExists("secret"));
}

TEST_F(Gen3EngineStartup, AFailedRegistryStartLeavesTheEngineStopped) {
    SetFileRegistryHooks({.Create = [] { throw std::runtime_error("no registry"); }, .Free = RecordFree});
    EXPECT_THROW(StartEngine(), std::runtime_error);
    EXPECT_FALSE(EngineStarted());
    EXPECT_FALSE(LibraryStarted());
    EXPECT_EQ(CurrentSessionError(), 10758);
}

TEST_F(Gen3EngineStartup, TheEngineMakesItsOwnFileRegistry) {
    SetFileRegistryHooks({});
    EXPECT_EQ(FileList(), nullptr);
    StartEngine();
    ASSERT_NE(FileList(), nullptr);
    // The library layer now asks the registry: a memory file exists once created.
    TFileHandler file;
    file.SetFileName("Memory\\KEPT.DAT");
    file.SetInMemory(true);
    file.CreateFile();
    EXPECT_TRUE(EngineFileExists("memory\\kept.dat", true));
    StopEngine();
    EXPECT_EQ(FileList(), nullptr);
    EXPECT_FALSE(EngineFileExists("memory\\kept.dat", true));
}

TEST(Gen3LocaleList, NamesIdsAndPositions) {
    const auto list = LocaleList();
    ASSERT_EQ(list.size(), 99u);
    EXPECT_STREQ(list[0].Name, "ANSI Standard");
    EXPECT_EQ(list[0].LanguageId, 0);
    EXPECT_STREQ(list[98].Name, "Vietnamese");
    for (int i = 48; i <= 52; ++i) EXPECT_EQ(std::string(list[size_t(i)].Name).substr(0, 6), "German") << i;
    EXPECT_STREQ(list[47].Name, "French (Luxembourg)");
    EXPECT_STREQ(list[53].Name, "Greek");

    struct Case {
        const char* name;
        uint16_t id;
    };
    for (const Case& c : {Case{"Spanish (Castilian)", 0x040A}, Case{"Spanish (Modern)", 0x0C0A},
                          Case{"Portuguese (Standard)", 0x0816}, Case{"Portuguese (Brazilian)", 0x0416},
                          Case{"Croatian", 0x041A}, Case{"Serbian (Latin)", 0x081A},
                          Case{"Serbian (Cyrillic)", 0x0C1A}, Case{"Spanish (Puerto Rico)", 0x500A},
                          Case{"english (usa)", 0x0409}, Case{"ANSI Standard", 0}, Case{"Klingon", 0}}) {
        EXPECT_EQ(LocaleIdOfName(c.name), c.id) << c.name;
    }
    // Every id is there once.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(LocaleIndexOfId(list[i].LanguageId), int32_t(i)) << list[i].Name;
    EXPECT_EQ(LocaleIndexOfId(0x0411), -1);
    EXPECT_TRUE(LocaleNameExists("GERMAN (SWISS)"));
    EXPECT_FALSE(LocaleNameExists("German"));
}

TEST(Gen3LocaleList, SortNames) {
    std::vector<std::string> names = {"stale"};
    GetSortNames(49, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
    GetSortNames(46, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Default Order"}));

    const uint16_t germanSwiss = LocaleIdOfName("German (Swiss)");
    const uint16_t frenchSwiss = LocaleIdOfName("French (Swiss)");
    EXPECT_TRUE(SortNameExists(germanSwiss, "German Phone Book Order"));
    EXPECT_TRUE(SortNameExists(germanSwiss, "german phone book order"));
    EXPECT_FALSE(SortNameExists(frenchSwiss, "German Phone Book Order"));
    EXPECT_EQ(SortIdOfName(germanSwiss, "German Phone Book Order"), 1);
    EXPECT_EQ(SortIdOfName(frenchSwiss, "German Phone Book Order"), 0);
    EXPECT_EQ(SortIdOfName(germanSwiss, "Default Order"), 0);
    // A language id outside the list has the default sort names.
    EXPECT_TRUE(SortNameExists(0x0411, "Default Order"));
    EXPECT_FALSE(SortNameExists(0x0411, "German Phone Book Order"));
}

}  // namespace
}  // namespace varnok3
