/*
 * Tests the list of locales: its contents and order, lookup by name and id, the collation table of
 * each locale, and the date, time and currency settings, including switching those of the whole
 * process. Each test gets its own loaded list, built around a critical section that the test can
 * also enter itself. Id 0, the ANSI entry, doubles as the fallback: unknown names resolve to it
 * and unlisted ids share its byte-order table. Switching the process settings follows a fixed
 * order: lock, save, apply, put back, unlock.
 */
#include "gen4/engine/core/locales.h"

#include "gen4/support/collation.h"
#include "gen4/support/sync.h"
#include "platform/format_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace varnok4;

namespace {

class LocalesTest : public ::testing::Test {
protected:
    // The critical section has to be initialised before the list is given its address.
    LocalesTest() {
        CriticalSectionInit(Lock.get());
        Locales = std::make_unique<TDataLocales>(Lock.get());
        Locales->LoadLocales();
    }
    // The list goes first because it works with the critical section. Without the explicit reset
    // it would be destroyed along with the members, after this body had already deleted the
    // section.
    ~LocalesTest() override {
        Locales.reset();
        CriticalSectionDelete(Lock.get());
    }

    // Returns a pointer into the list itself, or null when no entry has the id. It should not be
    // kept across LoadLocales or FreeLocales, which replace or drop the entries.
    const TDataLocale* Find(uint32_t id) const {
        for (int i = 0; i < Locales->Count(); ++i)
            if (Locales->Items(i).LocaleId == id) return &Locales->Items(i);
        return nullptr;
    }

    std::unique_ptr<TCriticalSection> Lock = std::make_unique<TCriticalSection>();
    std::unique_ptr<TDataLocales> Locales;
};

}  // namespace

TEST_F(LocalesTest, ListStartsWithAnsiStandardThenSortedNames) {
    ASSERT_GT(Locales->Count(), 40);
    EXPECT_EQ(Locales->Items(0).LocaleId, 0u);
    EXPECT_EQ(Locales->Items(0).Name, "ANSI Standard");
    EXPECT_EQ(Locales->Items(0).ShortName, "ANSI");
    // Starting at 2 makes the first pair entries 1 and 2, since the ANSI entry stands first
    // outside the sorting. Names are compared by English collation rather than by bytes, and the
    // strict "less than" also rules out duplicate names.
    for (int i = 2; i < Locales->Count(); ++i)
        EXPECT_LT(CollateCompare(1033, Locales->Items(i - 1).Name.c_str(), Locales->Items(i).Name.c_str(), 0,
                                 TextCase::Sensitive),
                  0)
            << Locales->Items(i - 1).Name << " / " << Locales->Items(i).Name;

    const TDataLocale* english = Find(1033);
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->Name, "English (United States)");
    EXPECT_EQ(english->ShortName, "ENU");
    // 66567 is 0x10407: German, 0x407 or 1031, with sort order 1 in the bits above the language.
    // It is therefore a separate entry beside the ordinary German one.
    const TDataLocale* phoneBook = Find(66567);
    ASSERT_NE(phoneBook, nullptr);
    EXPECT_EQ(phoneBook->Name, "German (German Phone Book)");
    EXPECT_EQ(phoneBook->ShortName, "DEP");
    for (uint32_t id : {1031u, 1036u, 1034u, 3082u, 1049u, 1041u, 1055u}) EXPECT_NE(Find(id), nullptr) << id;
    EXPECT_EQ(Find(1044)->Name, "Norwegian Bokm\xE5l (Norway)");  // Windows-1252 text

    // Loading again rebuilds the same list; freeing empties it.
    const int count = Locales->Count();
    Locales->LoadLocales();
    EXPECT_EQ(Locales->Count(), count);
    Locales->FreeLocales();
    EXPECT_EQ(Locales->Count(), 0);
    EXPECT_EQ(Locales->GetCollationTable(1033)[200], 200);  // an empty list answers byte order
}

// GetLocaleId answers 0 both for "ANSI Standard" and for a name it does not know, so only
// LocaleNameExists can tell the two apart. Both ignore letter case.
TEST_F(LocalesTest, NamesAndIds) {
    EXPECT_EQ(Locales->GetLocaleId("ansi standard"), 0u);
    EXPECT_EQ(Locales->GetLocaleId("english (UNITED STATES)"), 1033u);
    EXPECT_EQ(Locales->GetLocaleId("German (German Phone Book)"), 66567u);
    EXPECT_EQ(Locales->GetLocaleId("Klingon"), 0u);
    EXPECT_TRUE(Locales->LocaleNameExists("ANSI STANDARD"));
    EXPECT_TRUE(Locales->LocaleNameExists("french (france)"));
    EXPECT_FALSE(Locales->LocaleNameExists("Klingon"));
    EXPECT_FALSE(Locales->LocaleNameExists(""));

    EXPECT_TRUE(Locales->IsValidLocaleId(0));
    EXPECT_TRUE(Locales->IsValidLocaleId(1033));
    EXPECT_TRUE(Locales->IsValidLocaleId(66567));
    // The low part, 0x409, is the listed English locale, but the id is judged as a whole, so an
    // unknown sort order makes it invalid.
    EXPECT_FALSE(Locales->IsValidLocaleId(0x20409));
    EXPECT_FALSE(Locales->IsValidLocaleId(12345));
}

// A collation table lists byte values in sorted order: table[k] is the character at position k,
// not the weight of character k.
TEST_F(LocalesTest, CollationTablesArePermutationsInLocaleOrder) {
    for (int i = 0; i < Locales->Count(); ++i) {
        TDataLocale& locale = Locales->Items(i);
        const TCollationTable& table = locale.GetCollationTable();
        for (int k = 0; k < 31; ++k) ASSERT_EQ(table[k], k) << locale.Name;
        // Positions 0 to 30 hold their own byte values. Sorting a copy of the other 225 must give
        // exactly 31 to 255, which proves that no byte is missing or repeated.
        std::vector<uint8_t> rest(table.begin() + 31, table.end());
        std::sort(rest.begin(), rest.end());
        for (int k = 0; k < 225; ++k) ASSERT_EQ(rest[k], 31 + k) << locale.Name;
        // Neighbours never compare "greater"; equal ones stand in byte order.
        for (int k = 32; k < 256; ++k) {
            const int c = CollateCompareCharacter(locale.LocaleId, static_cast<char>(table[k - 1]),
                                                  static_cast<char>(table[k]));
            ASSERT_LE(c, 0) << locale.Name << " at " << k;
            // The tie rule leaves one possible order for characters that compare equal, so the
            // table does not depend on how the sort treats ties.
            if (c == 0) {
                ASSERT_LT(table[k - 1], table[k]) << locale.Name << " at " << k;
            }
        }
    }

    // Turns the table round, giving the position of a character. The cast matters where char is
    // signed: '\xE1' would be negative and match no table entry.
    auto rank = [](const TCollationTable& table, char c) {
        return std::find(table.begin(), table.end(), static_cast<uint8_t>(c)) - table.begin();
    };
    const TCollationTable& english = Locales->GetCollationTable(1033);
    EXPECT_LT(rank(english, 'a'), rank(english, '\xE1'));  // equal, so byte order
    EXPECT_LT(rank(english, '\xE1'), rank(english, 'A'));  // lower case first
    EXPECT_LT(rank(english, 'A'), rank(english, 'b'));
    const TCollationTable& swedish = Locales->GetCollationTable(1053);
    EXPECT_GT(rank(swedish, '\xE5'), rank(swedish, 'z'));

    // Comparing addresses shows that the unlisted id gets the very table of locale 0, not an equal
    // copy.
    EXPECT_EQ(&Locales->GetCollationTable(0), &Locales->GetCollationTable(0x20409));  // unlisted: ANSI
    const TCollationTable& ansi = Locales->GetCollationTable(0x20409);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(ansi[k], k);
}

// Threads asking for a table the first time at the same moment all get the one
// table, built once.
TEST_F(LocalesTest, CollationTableBuiltOnceAcrossThreads) {
    // A new list is needed because its table must not exist yet when the threads start. The
    // expected table comes from the fixture's list, so asking for it builds nothing in this one.
    TDataLocales fresh(Lock.get());
    fresh.LoadLocales();
    const TCollationTable* expected = &Locales->GetCollationTable(1049);
    std::vector<const TCollationTable*> seen(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The threads spin until the flag is set, so that their first requests fall as close together
    // as possible. The index is captured by value because the loop goes on changing it, and each
    // thread writes only its own slot, so the vector needs no lock.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            seen[t] = &fresh.GetCollationTable(1049);
        });
    go = true;
    for (auto& thread : threads) thread.join();
    for (const TCollationTable* table : seen) {
        // Equal addresses show that the threads share one table; the next check shows that its
        // contents match a table built without competition.
        EXPECT_EQ(table, seen[0]);
        EXPECT_EQ(*table, *expected);
    }
}

TEST_F(LocalesTest, FormatSettingsOfLocales) {
    TLocaleFormatSettings ansi;
    Locales->GetLocaleFormatSettings(0, ansi);
    EXPECT_EQ(ansi.ShortDateFormat, "yyyy-mm-dd");
    EXPECT_EQ(ansi.ShortTimeFormat, "hh:mm");
    EXPECT_EQ(ansi.LongTimeFormat, "hh:mm:ss");
    EXPECT_EQ(ansi.DateSeparator, '-');
    EXPECT_EQ(ansi.CurrencyString, "");
    // Month names count from 0 for January, and day names from 0 for Sunday, whatever day a locale
    // starts its week with.
    EXPECT_EQ(ansi.LongMonthNames[11], "December");
    EXPECT_EQ(ansi.ShortDayNames[0], "Sun");

    TLocaleFormatSettings us;
    Locales->GetLocaleFormatSettings(1033, us);
    EXPECT_EQ(us.CurrencyString, "$");
    EXPECT_EQ(us.CurrencyFormat, 0);
    EXPECT_EQ(us.NegCurrFormat, 1);  // -$1.1
    EXPECT_EQ(us.DecimalSeparator, '.');
    EXPECT_EQ(us.ThousandSeparator, ',');
    EXPECT_EQ(us.CurrencyDecimals, 2);
    EXPECT_EQ(us.DateSeparator, '/');
    EXPECT_EQ(us.ShortDateFormat, "M/d/yyyy");
    EXPECT_EQ(us.LongDateFormat, "dddd, MMMM d, yyyy");
    EXPECT_EQ(us.ShortTimeFormat, "h:mm AMPM");
    EXPECT_EQ(us.LongTimeFormat, "h:mm:ss AMPM");
    EXPECT_EQ(us.TimeAMString, "AM");
    EXPECT_EQ(us.ShortDayNames[0], "Sun");
    EXPECT_EQ(us.LongDayNames[6], "Saturday");

    TLocaleFormatSettings german;
    Locales->GetLocaleFormatSettings(1031, german);
    EXPECT_EQ(german.CurrencyString, "\x80");  // the euro sign in Windows-1252
    EXPECT_EQ(german.CurrencyFormat, 3);       // 1 €
    EXPECT_EQ(german.NegCurrFormat, 8);        // -1 €
    EXPECT_EQ(german.DecimalSeparator, ',');
    EXPECT_EQ(german.ThousandSeparator, '.');
    EXPECT_EQ(german.DateSeparator, '.');
    EXPECT_EQ(german.ShortDateFormat, "dd.MM.yyyy");
    EXPECT_EQ(german.ShortTimeFormat, "hh:mm");  // leading zero, 24-hour clock
    EXPECT_EQ(german.LongMonthNames[2], "M\xE4rz");
    EXPECT_EQ(german.LongDayNames[0], "Sonntag");

    TLocaleFormatSettings russian;  // names in the locale's code page, Windows-1251
    Locales->GetLocaleFormatSettings(1049, russian);
    EXPECT_EQ(russian.LongMonthNames[2], "\xEC\xE0\xF0\xF2");
    // The separator is the no-break space, which does not compare equal to an ordinary blank.
    EXPECT_EQ(russian.ThousandSeparator, '\xA0');

    TLocaleFormatSettings dutch;
    Locales->GetLocaleFormatSettings(1043, dutch);
    EXPECT_EQ(dutch.CurrencyFormat, 2);   // € 1
    EXPECT_EQ(dutch.NegCurrFormat, 12);   // € -1

    TLocaleFormatSettings finnish;
    Locales->GetLocaleFormatSettings(1035, finnish);
    EXPECT_EQ(finnish.TimeSeparator, '.');
    // The pattern is written with ':' although the separator is '.', so the pattern alone does not
    // show how a time will look.
    EXPECT_EQ(finnish.ShortTimeFormat, "h:mm");

    // A locale without data: every value takes its default.
    TLocaleFormatSettings none;
    // The fallback here is not the ANSI entry, although the same id gets the ANSI collation table.
    // Nor does it equal US English: currency has 0 decimals instead of 2, and the long date uses
    // "dd" instead of "d".
    Locales->GetLocaleFormatSettings(0x20409, none);
    EXPECT_EQ(none.CurrencyString, "$");
    EXPECT_EQ(none.CurrencyDecimals, 0);
    EXPECT_EQ(none.DateSeparator, '/');
    EXPECT_EQ(none.ShortDateFormat, "M/d/yyyy");
    EXPECT_EQ(none.LongDateFormat, "dddd, MMMM dd, yyyy");
    EXPECT_EQ(none.ShortTimeFormat, "h:mm AMPM");
    EXPECT_EQ(none.LongMonthNames[0], "January");
}

TEST_F(LocalesTest, SwitchingProcessSettingsUnderTheLock) {
    // This has to be a copy, since the global object is about to be overwritten; the reference
    // taken at the end reads its state after the switch.
    const platform::TFormatSettings before = platform::FormatSettings;
    TLocaleFormatSettings saved, german;

    Locales->LockFormatSettings();
    std::atomic<bool> entered{false};
    // The thread enters the section that the fixture handed to the list, so its being held up
    // shows that LockFormatSettings holds that same section.
    std::thread other([&] {
        CriticalSectionEnter(Lock.get());
        entered = true;
        CriticalSectionLeave(Lock.get());
    });
    Locales->SaveFormatSettings(saved);
    Locales->GetLocaleFormatSettings(1031, german);
    // RestoreFormatSettings applies whatever settings it is given, so it serves both to switch and
    // to switch back. The save has to come first, or the original values would be lost.
    Locales->RestoreFormatSettings(german);
    EXPECT_EQ(platform::FormatSettings.DecimalSeparator, ',');
    EXPECT_EQ(platform::FormatSettings.ShortDateFormat, "dd.MM.yyyy");
    EXPECT_EQ(platform::FormatSettings.CurrencyFormat, 3);
    // Gives the other thread time to reach the section. If it starts late, the flag is still
    // false, so a slow machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());  // nobody else gets in while switched
    Locales->RestoreFormatSettings(saved);
    // The section must be left before the join: the other thread is waiting for it, and joining
    // first would leave both waiting forever.
    Locales->UnlockFormatSettings();
    other.join();
    EXPECT_TRUE(entered.load());

    const platform::TFormatSettings& after = platform::FormatSettings;
    EXPECT_EQ(after.DecimalSeparator, before.DecimalSeparator);
    EXPECT_EQ(after.ShortDateFormat, before.ShortDateFormat);
    EXPECT_EQ(after.CurrencyString, before.CurrencyString);
    EXPECT_EQ(after.LongMonthNames, before.LongMonthNames);
    EXPECT_EQ(after.NegCurrFormat, before.NegCurrFormat);
}
