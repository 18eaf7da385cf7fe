// The table cursor's life cycle: options of a closed cursor, open and close,
// the exclusive rules, header checks of the first opener, the password loop,
// clones, calculated fields, change detection in one program and between two,
// and the live-record bitmap with its upkeep.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/table_file_locks.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"

namespace varnok3::testing {
namespace {

// The code an action raises (0 when it raises nothing).
uint16_t CodeOf(const std::function<void()>& action) {
    // Only the engine's own exception type is turned into a code. Anything else, such as the
    // std::runtime_error of Append or a std::logic_error thrown by a hook, passes through and
    // fails the test that called.
    try {
        action();
    } catch (const EVARNOKEngineError& error) {
        return error.ErrorCode;
    }
    return 0;
}

// ID (autoinc), N integer, NAME string[10]; no primary index: record order.
TCreateTableParams Unindexed() {
    // ThreeFields puts its primary index in slot 0 of the index definitions, so a default
    // descriptor written over that slot leaves the table without one.
    TCreateTableParams params = ThreeFields();
    params.IndexDefs[0] = TIndexDescriptor{};
    return params;
}

// Offset of N's presence byte in a record image (after the 9-byte record header).
constexpr int32_t OffsetN = RecordHeaderSize;

// Cursors come from Cursor (closed, options still free to set) or Opened. Append works on the
// table beneath them, so no cursor is told of the write and each has to find it through change
// detection.
class TDataCursorTest : public TCursorTest {
public:
    void Make(const std::string& name, TCreateTableParams params = Unindexed()) {
        TCursorTarget target = Target(name);
        CreateTable(target, params);
    }
    // The cursor is returned closed because options such as SetSharedExclusive raise once it is
    // open. Without a directory given it works on the fixture's own.
    std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive = false,
                                        TDataDirectory* directory = nullptr) {
        auto cursor = std::make_unique<TDataCursor>(directory ? *directory : *Dir);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        return cursor;
    }
    std::unique_ptr<TDataCursor> Opened(const std::string& name, bool exclusive = false) {
        auto cursor = Cursor(name, exclusive);
        cursor->OpenCursor();
        return cursor;
    }
    // Appends a live record with N = n straight into the table, as a writer of
    // another cursor or program does (write lock, record, count, flush).
    static int32_t Append(TDataTable& table, int32_t n) {
        // The lock is held from the allocation to the flush, so that other openers never meet a
        // new record without its count, or a raised count without its record.
        table.WriteLock();
        TRecord* record = nullptr;
        if (!table.DataFile().AllocateRecord(nullptr, record)) throw std::runtime_error("no record");
        record->SetStatus(RecordLive);
        record->SetRecordId(table.DataFile().NextRecordId());
        // N takes five bytes: a presence byte set to 1, then the 32-bit value directly after it.
        // ID needs no write of its own, since the autoinc field is the record ID set above.
        record->GetData()[OffsetN] = 1;
        PutInt32(record->GetData() + OffsetN + 1, n);
        record->Modified = true;
        // The count is raised through the index file while the record goes through the data file,
        // so an append has to touch both.
        table.IndexFile().IncRecordCount();
        // The number is read while the record is still held; after ReleaseRecord the pointer is no
        // longer this function's to use.
        const int32_t number = int32_t(record->Number);
        table.DataFile().ReleaseRecord(record);
        // The flush comes before the unlock: a reader that gets in after WriteUnlock must already
        // find the record and the new count.
        table.FlushBuffers(false, true, false, false, true);
        table.WriteUnlock();
        return number;
    }
    // The cursor's record count as its next read sees it.
    static int32_t CountAtNextRead(TDataCursor& cursor) {
        // BeginRead is the step that notices a change and rebuilds. GetVisibleCount alone would
        // still give the count of the read before.
        cursor.BeginRead();
        const int32_t count = cursor.GetVisibleCount();
        cursor.EndRead();
        return count;
    }
};

// ---- Options, open and close ---------------------------------------------------------------

TEST_F(TDataCursorTest, OptionsOfAnOpenCursorRaiseTableOpenAndStayUnchanged) {
    Make("T");
    auto cursor = Opened("T");
    // Get tells whether the option holds, not its raw value. For the table name that is a
    // comparison with "T", so one before-and-after check serves all the cases.
    struct TCase {
        const char* Option;
        std::function<void()> Set;
        std::function<bool()> Get;
        bool Raises;
    };
    TDataCursor& c = *cursor;
    const TCase cases[] = {
        // These check even when the value does not change.
        {"exclusive, same", [&] { c.SetExclusive(false); }, [&] { return c.IsExclusive(); }, true},
        {"shared exclusive", [&] { c.SetSharedExclusive(true); }, [&] { return c.IsSharedExclusive(); }, true},
        {"read-only", [&] { c.SetReadOnly(true); }, [&] { return c.IsReadOnly(); }, true},
        {"in memory, same", [&] { c.SetInMemory(false); }, [&] { return c.IsInMemory(); }, true},
        {"table name, same", [&] { c.SetTableName("T"); }, [&] { return c.GetTableName() == "T"; }, true},
        // These check only a change.
        {"source cursor, same", [&] { c.SetSourceCursor(false); }, [&] { return c.IsSourceCursor(); }, false},
        {"source cursor", [&] { c.SetSourceCursor(true); }, [&] { return c.IsSourceCursor(); }, true},
        {"discard on close", [&] { c.SetOpenOption(true); }, [&] { return c.GetDiscardOnClose(); }, true},
        // This never checks.
        {"query result", [&] { c.SetQueryResult(true); }, [&] { return c.IsQueryResult(); }, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Option);
        // The state is compared only where the setter raises. The accepted setters are free to
        // change it, as the query result case does.
        const bool before = test.Get();
        EXPECT_EQ(CodeOf(test.Set), test.Raises ? VARNOK_TABLEOPEN : 0);
        if (test.Raises) {
            EXPECT_EQ(test.Get(), before);
        }
    }
    // The last case was accepted and left the option on, so it is put back before the cursor is
    // closed.
    cursor->SetQueryResult(false);
    // The same setter that was refused above must work after the close, which shows that the
    // refusal depends on the open state alone.
    cursor->CloseCursor();
    EXPECT_EQ(CodeOf([&] { cursor->SetExclusive(true); }), 0);
    EXPECT_TRUE(cursor->IsExclusive());
}

TEST_F(TDataCursorTest, TableNameKeepsTheFileNameWithoutItsDataExtension) {
    // This folder is the exception to the rule that paths are cut: a name inside it keeps its
    // folder and loses only the extension.
    const std::string privateFolder = Session->GetPrivateDir();
    // Both kinds of slash end a folder, and the extension matches in any case. Only a data
    // extension at the very end is removed, so "a.dat.bak" stays whole while ".DAT" leaves an
    // empty name.
    const struct {
        std::string Given;
        std::string Stored;
    } cases[] = {
        {"Orders", "Orders"},
        {"C:\\data\\Orders.dat", "Orders"},
        {"\\home\\u\\x.DaT", "x"},
        {"/srv/db/parts.DAT", "parts"},
        {"notes.txt", "notes.txt"},
        {"a.dat.bak", "a.dat.bak"},
        {".DAT", ""},
        // Temporary tables are named with the session's private folder.
        {privateFolder + "T0001.DAT", privateFolder + "T0001"},
    };
    TDataCursor cursor(*Dir);
    for (const auto& test : cases) {
        cursor.SetTableName(test.Given);
        EXPECT_EQ(cursor.GetTableName(), test.Stored) << test.Given;
    }
}

TEST_F(TDataCursorTest, OpenAndCloseTwiceDoNothingAndAReopenedCursorHasNoHooks) {
    Make("T");
    auto cursor = Cursor("T");
    int asked = 0;
    // The hook would say yes and count the question. The table is not encrypted, so the count has
    // to stay 0 through both opens.
    cursor->SetPasswordHook([&](TDataCursor&) { return ++asked > 0; });
    cursor->OpenCursor();
    cursor->OpenCursor();
    EXPECT_TRUE(cursor->GetIsOpen());
    // An assertion, because the next line indexes the list. A user count of 1 then shows that the
    // second OpenCursor did not attach to the table again.
    ASSERT_EQ(Dir->Tables().size(), 1u);
    EXPECT_EQ(Dir->Tables()[0]->UserCount(), 1);
    cursor->CloseCursor();
    cursor->CloseCursor();
    EXPECT_FALSE(cursor->GetIsOpen());
    EXPECT_EQ(cursor->GetTable(), nullptr);
    EXPECT_TRUE(Dir->Tables().empty());
    cursor->OpenCursor();
    // DoPassword would call the hook if it were still set. False together with a count of 0 shows
    // that closing dropped it, so a caller has to set its hooks again before each reopening.
    EXPECT_FALSE(cursor->DoPassword());
    EXPECT_EQ(asked, 0);
}

TEST_F(TDataCursorTest, MissingTableRaisesTheFileLayersErrorNamingTheFile) {
    auto cursor = Cursor("Nowhere");
    // CodeOf keeps only the error code, and the table name in the exception matters here as well,
    // so it is caught by hand.
    try {
        cursor->OpenCursor();
        FAIL() << "opened a missing table";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_OSENOENT);
        EXPECT_EQ(error.TableName, Dir->GetDisplayName() + "Nowhere.DAT");
    }
    EXPECT_FALSE(cursor->GetIsOpen());
    // A failed open must not leave a half-opened table in the directory's list, where a later
    // opener would find it and take it for open.
    EXPECT_TRUE(Dir->Tables().empty());
}

TEST_F(TDataCursorTest, ExclusiveOpensExcludeOtherCursorsButNotSharedExclusiveOnes) {
    Make("T");
    // The trace prints the three flags in column order, so "110" is the case of two plainly
    // exclusive cursors. Only the shared exclusive flag lets a second cursor join an exclusive
    // one.
    const struct {
        bool FirstExclusive;
        bool SecondExclusive;
        bool SecondShared;
        uint16_t Code;
    } cases[] = {
        {false, false, false, 0},
        {true, false, false, VARNOK_OSEACCES},
        {false, true, false, VARNOK_OSEACCES},
        {true, true, false, VARNOK_OSEACCES},
        {true, true, true, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.FirstExclusive) + std::to_string(test.SecondExclusive) +
                     std::to_string(test.SecondShared));
        // Both cursors are destroyed at the end of each pass, so every case starts with the table
        // closed and `first` really is its first opener.
        auto first = Opened("T", test.FirstExclusive);
        auto second = Cursor("T", test.SecondExclusive);
        second->SetSharedExclusive(test.SecondShared);
        EXPECT_EQ(CodeOf([&] { second->OpenCursor(); }), test.Code);
        EXPECT_EQ(second->GetIsOpen(), test.Code == 0);
        ASSERT_EQ(Dir->Tables().size(), 1u);
        // A refused cursor must not stay counted as a user: the count is 1 after a refusal and 2
        // when both cursors are in.
        EXPECT_EQ(Dir->Tables()[0]->UserCount(), test.Code == 0 ? 2 : 1);
    }
}

TEST_F(TDataCursorTest, OnlyTheFirstOpenerChecksTheHeaders) {
    Make("T");
    // Field 2's name made to start with a digit: only the header check sees it.
    const std::string path = Folder.Os("T.DAT");
    // The byte is changed with plain file calls while no cursor of the test has the table open, so
    // the next open has to read the header from the file.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const char digit = '1';
    // The offset passes the file header and the descriptor of field 1, which lands on the
    // descriptor of field 2. The last + 1 skips the byte in front of the first character of the
    // name.
    ASSERT_EQ(::pwrite(fd, &digit, 1, DataHeaderSize + FieldDescriptorSize + FieldLayout::Name + 1), 1);
    ::close(fd);

    EXPECT_EQ(CodeOf([&] { Opened("T"); }), VARNOK_HEADERCORRUPT);
    EXPECT_TRUE(Dir->Tables().empty());

    // The new table of a restructure skips the check; a second opener finds the
    // table open and checks nothing.
    auto target = Cursor("T");
    // The flag has to be set before OpenCursor, since the header check is part of the first
    // opening.
    target->SetRestructureTarget(true);
    target->OpenCursor();
    auto second = Opened("T");
    EXPECT_TRUE(second->GetIsOpen());
    // Both cursors must go before the last check. While either still held the table, the next
    // opener would not be the first one and would pass unchecked.
    second.reset();
    target.reset();
    EXPECT_EQ(CodeOf([&] { Opened("T"); }), VARNOK_HEADERCORRUPT);
}

TEST_F(TDataCursorTest, EncryptedTableAsksThePasswordHookUntilItSaysNo) {
    TCreateTableParams params = Unindexed();
    params.Encrypted = true;
    params.Password = "Secret";
    Make("T", params);
    // Asked is the exact number of questions expected, so a case fails both when the loop gives up
    // too early and when it asks once too often.
    struct TCase {
        const char* Hook;
        std::function<bool(TDataCursor&, int asked)> Answer;  // `asked` counts from 1
        uint16_t Code;
        int Asked;
    };
    const TCase cases[] = {
        {"no hook", nullptr, VARNOK_NOTSUFFTABLERIGHTS, 0},
        {"says no", [](TDataCursor&, int) { return false; }, VARNOK_NOTSUFFTABLERIGHTS, 1},
        // Yes without a new password would be asked for ever.
        {"says yes, adds nothing", [](TDataCursor&, int) { return true; }, VARNOK_NOTSUFFTABLERIGHTS, 1},
        {"wrong case first", [this](TDataCursor&, int asked) {
             // Passwords are compared with their case. The first answer adds "secret", which does
             // not fit but is new, so the hook is asked again; the second adds "Secret" and the
             // open succeeds after two questions.
             Session->AddPassword(asked == 1 ? "secret" : "Secret");
             return true;
         }, 0, 2},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Hook);
        // Passwords belong to the session and outlive the cursor that added them, so each case has
        // to start by dropping them.
        Session->RemoveAllPasswords();
        auto cursor = Cursor("T");
        int asked = 0;
        // An empty Answer means that no hook is set at all. The count is raised before the call,
        // so the first question is passed on as 1.
        if (test.Answer) cursor->SetPasswordHook([&](TDataCursor& c) { return test.Answer(c, ++asked); });
        EXPECT_EQ(CodeOf([&] { cursor->OpenCursor(); }), test.Code);
        EXPECT_EQ(asked, test.Asked);
        EXPECT_EQ(cursor->GetIsOpen(), test.Code == 0);
        EXPECT_EQ(Dir->Tables().size(), test.Code == 0 ? 1u : 0u);
    }
    // Held in the session now: no question at all.
    auto cursor = Cursor("T");
    // The session still holds "Secret" from the last case. A std::logic_error is not an engine
    // error, so a question asked here would end the test instead of passing for a refusal.
    cursor->SetPasswordHook([](TDataCursor&) -> bool { throw std::logic_error("asked"); });
    cursor->OpenCursor();
    EXPECT_TRUE(cursor->IsEncrypted());
}

TEST_F(TDataCursorTest, CursorClosedDuringAnEditGivesItsRecordLockBack) {
    Make("T");
    // The second LockRecord is meant to fail, so attempts and retries are cut down to keep the
    // test from waiting for a lock that will not come free.
    SetLockAttemptLimit(2);
    Session->SetLockRetryCount(0);
    auto editor = Opened("T");
    auto other = Opened("T");
    Append(*editor->GetTable(), 1);
    editor->LockRecord(1);
    // Both cursors belong to one session, so the refusal shows that a record lock is held by a
    // single cursor and not by the session as a whole.
    EXPECT_EQ(CodeOf([&] { other->LockRecord(1); }), VARNOK_RECLOCKFAILED);
    editor->CloseCursor();
    EXPECT_EQ(CodeOf([&] { other->LockRecord(1); }), 0);
    EXPECT_EQ(other->GetLockedRecord(), 1);
}

// ---- Calculated fields ----------------------------------------------------------------------

TEST_F(TDataCursorTest, CalculatedFieldsFollowTheRecordAndCarryOverToAClone) {
    Make("T");
    auto cursor = Opened("T");
    // SetFieldDescriptors takes the complete list, so the table's own fields are copied first and
    // the calculated ones appended behind them.
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) fields.push_back(cursor->Fields().GetFieldDescriptor(n));
    TFieldDescriptor twice = Def(4, "TWICE", ftInteger);
    twice.Calculated = true;
    // Expression is a position, counted from 1, in the list of trees handed over with the fields:
    // 1 takes trees[0], the one over N, and 2 takes trees[1], the one over NAME.
    twice.Expression = 1;
    TFieldDescriptor label = Def(5, "LABEL", ftString, 20);
    label.Calculated = true;
    label.Expression = 2;
    fields.push_back(twice);
    fields.push_back(label);
    // The trees are bound while the cursor has only its table fields, so N and NAME are resolved
    // to those before TWICE and LABEL are added.
    TExpToken* trees[] = {BoundExpression(*cursor, "N * 2 + 1"), BoundExpression(*cursor, "NAME + '!'")};
    cursor->SetFieldDescriptors(fields, {trees[0], trees[1]});
    for (TExpToken*& tree : trees) FreeExpression(tree);  // the cursor keeps copies
    EXPECT_TRUE(cursor->HasCalcFields());
    const int32_t tableSize = cursor->GetTable()->DataFile().GetRecordSize();
    // TWICE adds a presence byte and 4 value bytes, which makes 5. LABEL adds a presence byte, 20
    // characters and a closing zero, which makes 22.
    EXPECT_EQ(cursor->GetRecordSize(), tableSize + 5 + 22);

    // The same checks run on the source and on its clone, each with an image of its own, so the
    // clone is held to everything the source does.
    auto check = [](TDataCursor& c, const char* who) {
        SCOPED_TRACE(who);
        std::vector<uint8_t> image(size_t(c.GetRecordSize()));
        c.InitRecordBuffer(image.data());
        // With N = 20 the expression N * 2 + 1 gives 41. PutField recalculates as it stores, so no
        // separate call is needed before the value is read.
        const int32_t n = 20;
        c.PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        c.PutField(3, image.data(), false, false, reinterpret_cast<const uint8_t*>("abc"));
        bool isNull = true;
        int32_t value = 0;
        c.GetField(4, image.data(), isNull, reinterpret_cast<uint8_t*>(&value));
        EXPECT_FALSE(isNull);
        EXPECT_EQ(value, 41);
        char text[21] = {};
        c.GetField(5, image.data(), isNull, reinterpret_cast<uint8_t*>(text));
        EXPECT_STREQ(text, "abc!");
        // A calculated field is written only by the calculation.
        const int32_t other = 7;
        c.PutField(4, image.data(), false, false, reinterpret_cast<const uint8_t*>(&other));
        c.GetField(4, image.data(), isNull, reinterpret_cast<uint8_t*>(&value));
        EXPECT_EQ(value, 41);
        // NULL operands give NULL.
        c.PutField(2, image.data(), false, false, nullptr);
        // A null target is allowed when only the NULL flag is wanted.
        c.GetField(4, image.data(), isNull, nullptr);
        EXPECT_TRUE(isNull);
    };
    check(*cursor, "source");
    auto clone = cursor->CloneCursor();
    // The source is destroyed before its clone is used, so the clone must own its fields and
    // expression trees and cannot borrow them.
    cursor.reset();
    check(*clone, "clone");
    // A reference beyond the trees given is refused.
    fields[3].Expression = 3;
    EXPECT_EQ(CodeOf([&] { clone->SetFieldDescriptors(fields, {}); }), VARNOK_INVALIDFLDTYPE);
    // The refused call must leave the former list in place: three table fields and two calculated
    // ones.
    EXPECT_EQ(clone->GetFieldCount(), 5);
}

// ---- Change detection -----------------------------------------------------------------------

TEST_F(TDataCursorTest, SecondCursorSeesAWriteAtItsNextRead) {
    Make("T");
    auto reader = Opened("T");
    auto writer = Opened("T");
    // The first read settles what the reader knows of the table, so that the two appends count as
    // a change after it.
    EXPECT_EQ(CountAtNextRead(*reader), 0);
    Append(*writer->GetTable(), 1);
    Append(*writer->GetTable(), 2);
    EXPECT_TRUE(reader->TableChanged());
    EXPECT_EQ(reader->GetVisibleCount(), 0);  // nothing read yet
    EXPECT_EQ(CountAtNextRead(*reader), 2);
    EXPECT_FALSE(reader->TableChanged());
    // The table has no index, so the cursor runs in record order and keeps a live bitmap. Its two
    // set bits agree with the visible count.
    EXPECT_EQ(reader->GetLiveBitmap().CountBits(), 2);
}

TEST_F(TDataCursorTest, ExclusiveCursorSeesNoChangeButItsCloneDoes) {
    Make("T");
    auto cursor = Opened("T", true);
    // A clone of an exclusive cursor attaches as shared exclusive, since a plain exclusive opener
    // would be refused. Both then work on the same table object.
    auto clone = cursor->CloneCursor();
    EXPECT_TRUE(clone->IsSharedExclusive());
    ASSERT_EQ(clone->GetTable(), cursor->GetTable());
    Append(*cursor->GetTable(), 5);
    EXPECT_FALSE(cursor->TableChanged());
    // An exclusive cursor does not look for changes, so even a read leaves its count at 0 although
    // the table now holds one record. The clone, on the same table, finds it.
    EXPECT_EQ(CountAtNextRead(*cursor), 0);
    EXPECT_TRUE(clone->TableChanged());
    EXPECT_EQ(CountAtNextRead(*clone), 1);
    // A refresh asked for rebuilds what change detection left alone.
    cursor->Refresh();
    EXPECT_EQ(cursor->GetVisibleCount(), 1);
}

TEST_F(TDataCursorTest, StrictReadHoldsTheReadLockAndAWriteGivesItBackFirst) {
    Make("T");
    // Under this setting BeginRead takes the table's read lock and keeps it until EndRead.
    Session->SetStrictChangeDetection(true);
    SetLockAttemptLimit(3);  // a refused lock shows in milliseconds
    auto cursor = Opened("T");
    TDataTable& table = *cursor->GetTable();
    cursor->BeginRead();
    EXPECT_TRUE(table.IsReadLocked());
    // Its own reader slot lies in the writer ranges.
    EXPECT_EQ(CodeOf([&] { cursor->BeginWrite(); }), 0);
    EXPECT_TRUE(table.IsWriteLocked());
    EXPECT_FALSE(table.IsReadLocked());
    // The write ends inside the read. The read lock was already given back for the write, so the
    // EndRead that follows must cope with having none to release.
    cursor->EndWrite();
    cursor->EndRead();
    EXPECT_FALSE(table.IsWriteLocked());
    cursor->BeginRead();
    cursor->EndRead();
    EXPECT_FALSE(table.IsReadLocked());
}

TEST_F(TDataCursorTest, AnotherProgramsWriteIsSeenAtOnceUnderStrictChangeDetection) {
    Make("T");
    // The child opens its own writer and then waits, so the append cannot come before the parent
    // has read a count of 0. Its signal after the append is what lets the parent read again.
    ChildProgram child([&](ChildProgram& self) -> int {
        auto writer = Opened("T");
        if (!self.Wait()) return 1;
        Append(*writer->GetTable(), 1);
        self.Signal();
        return 0;
    });
    auto loose = Opened("T");
    EXPECT_EQ(CountAtNextRead(*loose), 0);
    child.Signal();
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.Finish(), 0);
    // Without strict detection only a read that reaches the files sees it.
    EXPECT_EQ(CountAtNextRead(*loose), 0);
    // The setting is changed while the cursor is open and takes effect at its next read; no
    // reopening is needed.
    Session->SetStrictChangeDetection(true);
    EXPECT_EQ(CountAtNextRead(*loose), 1);
}

// ---- Bitmaps --------------------------------------------------------------------------------

TEST_F(TDataCursorTest, LiveBitmapLeavesDeletedSlotsOutAndFollowsEachRecord) {
    Make("T");
    auto cursor = Opened("T", true);
    TDataTable& table = *cursor->GetTable();
    // Five records with their deleted-records keys, then record 2 deleted.
    cursor->SetIndexNumber(DeletedIndexSlot);
    for (int32_t n = 1; n <= 5; ++n) {
        const int32_t number = Append(table, n);
        TRecord* record = nullptr;
        ASSERT_TRUE(cursor->ReadRecord(number, record));
        TKeyBuffer key{};
        cursor->BuildDeletedIndexKey(record->GetData(), key.data(), record->GetData());
        cursor->InsertKey(key.data(), number);
        cursor->ReleaseRecord(record);
    }
    TRecord* record = nullptr;
    ASSERT_TRUE(cursor->ReadRecord(2, record));
    // The old key has to be built before FreeRecordSlot changes the record and the new one after
    // it. Built later, the old key would no longer match the entry that ReplaceKey has to find.
    TKeyBuffer oldKey{}, newKey{};
    cursor->BuildDeletedIndexKey(record->GetData(), oldKey.data(), record->GetData());
    cursor->FreeRecordSlot(record);
    cursor->BuildDeletedIndexKey(record->GetData(), newKey.data(), record->GetData());
    cursor->ReplaceKey(oldKey.data(), newKey.data(), 2);
    cursor->ReleaseRecord(record);
    cursor->DecTableRecordCount();
    // Index number 255 stands for record order, in which the cursor shows its records through
    // bitmaps.
    cursor->SetIndexNumber(255);

    cursor->UpdateRangeAndFilters();
    EXPECT_EQ(cursor->GetVisibleCount(), 4);
    const TRecordsBitmap& live = cursor->GetLiveBitmap();
    // The size counts slots and the set bits count live records: five slots, of which the second
    // is deleted, leave a visible count of 4.
    EXPECT_EQ(live.GetSize(), 5);
    for (int32_t n = 1; n <= 5; ++n) EXPECT_EQ(live.GetBit(n), n != 2) << n;
    EXPECT_EQ(cursor->GetVisibleBitmap().CountBits(), 4);
    // The rebuild must hand the cursor back in the order it had, still record order.
    EXPECT_EQ(cursor->GetActiveIndex(), 255);

    // Upkeep: record 4 leaves, a sixth arrives.
    cursor->RemoveRecordFromFilters(4);
    EXPECT_FALSE(cursor->GetVisibleBitmap().GetBit(4));
    const int32_t sixth = Append(table, 6);
    // An image of zeros is enough here, because no range is set that the record's fields would
    // have to pass.
    std::vector<uint8_t> image(size_t(cursor->GetRecordSize()));
    cursor->UpdateFiltersForRecord(sixth, image.data());
    EXPECT_TRUE(cursor->GetVisibleBitmap().GetBit(sixth));
    EXPECT_EQ(cursor->GetVisibleBitmap().GetSize(), 6);
}

// The range's records, marked directly for a narrow range and through the two
// ends outside it for a wide one (more than half of the keys).
TEST_F(TDataCursorTest, RangeBitmapHoldsTheRecordsOfTheRangeNarrowOrWide) {
    Make("T", ThreeFields());
    auto cursor = Opened("T", true);
    TDataTable& table = *cursor->GetTable();
    std::vector<uint8_t> image(size_t(cursor->GetRecordSize()));
    TKeyBuffer key{};
    // On a new table the record IDs and record numbers both run from 1 to 10, so bit n of a bitmap
    // stands for key n. The comparisons below rely on this.
    for (int32_t n = 1; n <= 10; ++n) {
        const int32_t number = Append(table, n);
        TRecord* record = nullptr;
        ASSERT_TRUE(cursor->ReadRecord(number, record));
        cursor->BuildKey(record->GetData(), key.data(), record->GetData());
        cursor->InsertKey(key.data(), number);
        cursor->ReleaseRecord(record);
    }
    // Bitmaps are kept in key order only under a filter: record order stands in.
    cursor->SetIndexNumber(255);
    // The filtered state survives the switch back to the primary index as long as
    // UpdateFilterState is not called; the test after this one shows that call turning it off.
    cursor->SetIndexNumber(0);
    ASSERT_TRUE(cursor->IsFiltered());
    // The key is on ID alone, so an image with nothing else filled in gives the right key. The
    // result is a temporary in the calls below, and its pointer is good only until the setter
    // returns.
    auto keyOf = [&](int32_t id) {
        TDataCursor::SetRecordID(image.data(), id);
        TKeyBuffer built{};
        cursor->BuildKey(image.data(), built.data(), image.data());
        return built;
    };
    // Of ten keys, 2..3 holds two and is narrow, while 2..9 holds eight and is wide, with only 1
    // and 10 outside. 1..10 leaves nothing outside, and 7..4 is reversed and must come out empty.
    for (const auto& [first, last] : {std::pair{2, 3}, std::pair{2, 9}, std::pair{1, 10}, std::pair{7, 4}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
        cursor->SetRangeStartKey(keyOf(first).data());
        cursor->SetRangeEndKey(keyOf(last).data());
        cursor->ActivateRange();
        cursor->UpdateRangeAndFilters();
        const TRecordsBitmap& range = cursor->GetRangeBitmap();
        ASSERT_EQ(range.GetSize(), 10);
        for (int32_t n = 1; n <= 10; ++n) EXPECT_EQ(range.GetBit(n), n >= first && n <= last) << n;
        // The reversed range gives 4 - 7 + 1 = -2, which max turns into the expected 0.
        EXPECT_EQ(cursor->GetVisibleCount(), std::max(0, last - first + 1));
    }
    // A new record joins the range bitmap only when its key lies in the range.
    cursor->SetRangeStartKey(keyOf(2).data());
    // The end key lies beyond the ten existing records, so that record 11 will fall inside the
    // range and record 12 outside it.
    cursor->SetRangeEndKey(keyOf(11).data());
    cursor->UpdateRangeAndFilters();
    // No key is inserted for this record, so UpdateFiltersForRecord has to judge it by the ID in
    // the image passed in.
    const int32_t inside = Append(table, 11);
    TDataCursor::SetRecordID(image.data(), 11);
    cursor->UpdateFiltersForRecord(inside, image.data());
    EXPECT_TRUE(cursor->GetVisibleBitmap().GetBit(inside));
    const int32_t outside = Append(table, 12);
    TDataCursor::SetRecordID(image.data(), 12);
    cursor->UpdateFiltersForRecord(outside, image.data());
    EXPECT_FALSE(cursor->GetVisibleBitmap().GetBit(outside));
    // The record outside the range is still a live one: the live bitmap takes it in, and only the
    // visible one leaves it out.
    EXPECT_TRUE(cursor->GetLiveBitmap().GetBit(outside));
}

TEST_F(TDataCursorTest, KeyOrderWithoutFiltersBuildsNoBitmaps) {
    Make("T", ThreeFields());
    auto cursor = Opened("T");
    Append(*cursor->GetTable(), 1);
    cursor->UpdateRangeAndFilters();
    EXPECT_FALSE(cursor->IsFiltered());
    // In key order, with no range or filter, the cursor keeps no bitmap at all, and an empty one
    // has size 0 even though the table holds a record.
    EXPECT_EQ(cursor->GetVisibleBitmap().GetSize(), 0);
    cursor->SetIndexNumber(255);
    cursor->UpdateFilterState();
    EXPECT_TRUE(cursor->IsFiltered());
    cursor->UpdateRangeAndFilters();
    EXPECT_EQ(cursor->GetVisibleCount(), 1);
    cursor->SetIndexNumber(0);
    // Going back to the index and updating the state must also drop the bitmap built for record
    // order, not just clear the flag.
    cursor->UpdateFilterState();
    EXPECT_FALSE(cursor->IsFiltered());
    EXPECT_EQ(cursor->GetVisibleBitmap().GetSize(), 0);
}

// ---- The database ---------------------------------------------------------------------------

TEST_F(TDataCursorTest, CursorThatOutlivesItsDatabaseIsClosedWithIt) {
    Make("T");
    TDataDirectory& other = Session->OpenDatabase("Again", Folder.Name(""));
    ASSERT_EQ(&other, Dir);  // the same folder: one directory, two references
    auto cursor = Cursor("T", false, Dir);
    cursor->OpenCursor();
    // The first close gives back only one of the two references, so the directory and the cursor
    // on it stay open. The second close ends both.
    Session->CloseDatabase(Dir);
    EXPECT_TRUE(cursor->GetIsOpen());
    Session->CloseDatabase(Dir);
    EXPECT_FALSE(cursor->GetIsOpen());
    // The cursor object lives on after its directory, so its pointer must be cleared; that is what
    // lets the destruction below run without the directory.
    EXPECT_EQ(cursor->GetDirectory(), nullptr);
    cursor.reset();  // nothing of the database is touched any more
}

}  // namespace
}  // namespace varnok3::testing
