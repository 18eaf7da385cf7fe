// Filters of a remote cursor evaluated by the server: a real remote session
// against the server in the same process, and raw requests for what older
// clients send and for streams no client should send.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/expr_stream.h"
#include "main_requests_test_support.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

using varnok4_test::FrameClient;
using varnok4_test::MakeField;

// What a filter makes of a cursor: its level, the count and the records in order.
struct View {
    uint8_t Level = 0;
    int32_t Count = 0;
    std::vector<int32_t> Ids;
    // Compares level, count and the ids in their order, so one EXPECT_EQ covers all that a filter
    // changed.
    bool operator==(const View&) const = default;
};

class RemoteFilters : public varnok4_test::RemoteSessionFixture {
protected:
    void SetUp() override {
        RemoteSessionFixture::SetUp();
        // Parts again, with an index on Id that answers filters on it.
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
            // Keyed is made directly in the server's folder through a local directory, not through
            // the remote session.
            TTableDefinition definition;
            definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 20)};
            // The primary index sits in slot 0 and is not counted: IndexCount is 1 for ById alone,
            // which indexes field 1, Id.
            definition.Indexes[0] = TIndexDescriptor::DefaultPrimary();
            definition.Indexes[1].SetName("ById");
            definition.Indexes[1].SetFieldNumber(0, 1);
            definition.IndexCount = 1;
            CreateTable(directory, "Keyed", definition);
            TDataCursor from(directory), to(directory);
            from.SetTableName("Parts");
            from.OpenCursor();
            to.SetTableName("Keyed");
            to.OpenCursor();
            // Records are copied as raw bytes in one buffer sized for Parts. This works only while
            // Keyed has the same fields in the same layout, so a change to one definition needs
            // the other changed too.
            std::vector<uint8_t> record(size_t(from.GetRecordSize()));
            from.SetToBegin();
            while (from.GetNextRecord(record.data()) == 0) to.AppendRecord(record.data());
            to.CloseCursor();
            from.CloseCursor();
        });
        Cursor = Open("Parts");
    }
    // The cursor goes first, before the base fixture takes down the session it was opened on.
    void TearDown() override {
        Cursor.reset();
        RemoteSessionFixture::TearDown();
    }

    // Works on a remote or a local cursor alike, which is what makes the two views comparable. The
    // level is read before the filter is dropped, since the pointer must not be used afterwards,
    // and dropping it leaves the cursor clean for the next case.
    static View Filtered(TDataCursor& cursor, const std::string& text, bool caseInsensitive, bool noPartialCompare) {
        TFilter* filter = cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, caseInsensitive,
                                           noPartialCompare);
        cursor.ActivateFilter(filter);
        View view{filter->OptimizationLevel, cursor.GetRecordCount(), Walk(cursor)};
        cursor.DropFilter(filter);
        return view;
    }
    // The same filter on a local cursor of the server's table.
    View LocalView(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                   const std::string& table = "Parts") {
        // Declared outside the callback so that the result outlives the local directory and cursor
        // it was taken from.
        View view;
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
            TDataCursor local(directory);
            local.SetTableName(table);
            local.OpenCursor();
            view = Filtered(local, text, caseInsensitive, noPartialCompare);
            local.CloseCursor();
        });
        return view;
    }

    std::unique_ptr<TDataCursor> Cursor;
};

// The fixed count catches a mistake that the remote and the local side share; comparing the views
// catches any difference between them.
TEST_F(RemoteFilters, ExpressionFiltersGiveTheViewAndLevelOfALocalCursor) {
    struct Case {
        const char* Text;
        bool CaseInsensitive;
        bool NoPartialCompare;
        size_t Expected;
    };
    // Parts holds Ids 1 to 20 named Part01 to Part20. 'Part1*' takes Part10 to Part19, ten
    // records. BETWEEN gives 3 to 6 and IN adds 18 and 19, six in all. PART0% without Ids below 7
    // leaves 7, 8 and 9. Multiples of 4 whose fifth letter is 1 are 12 and 16. CASE takes 11 to 20
    // and 1 and 2, twelve records. The last case takes 5 by name and 7 by Id.
    const Case cases[] = {
        {"Id > 15", false, false, 5},
        {"Name = 'PART03'", true, true, 1},
        {"Name = 'PART03'", false, true, 0},
        {"Name = 'Part1*'", false, false, 10},
        {"Id BETWEEN 3 AND 6 OR Id IN (18, 19)", false, false, 6},
        {"UPPER(Name) LIKE 'PART0%' AND NOT (Id < 7)", false, false, 3},
        {"Id MOD 4 = 0 AND SUBSTRING(Name FROM 5 FOR 1) = '1'", false, false, 2},
        {"CASE WHEN Id > 10 THEN 1 WHEN Id < 3 THEN 1 ELSE 0 END = 1", false, false, 12},
        {"COALESCE(NULL, Name) = 'Part05' OR IF(Id = 7, TRUE, FALSE)", false, false, 2},
    };
    for (const Case& c : cases) {
        const View remote = Filtered(*Cursor, c.Text, c.CaseInsensitive, c.NoPartialCompare);
        EXPECT_EQ(remote.Ids.size(), c.Expected) << c.Text;
        EXPECT_EQ(remote, LocalView(c.Text, c.CaseInsensitive, c.NoPartialCompare)) << c.Text;
        EXPECT_GE(Cursor->FilterTime, 0.0);
    }
    // Each case dropped its filter, so the full count shows that none stayed behind on the
    // server's cursor.
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount);
    // The levels the server answers where an index answers all or part.
    auto keyed = Open("Keyed");
    // ById answers Id > 17 alone, hence fully optimized. No index covers Name, so the added
    // condition has to be tested per record. It is true for every part, and both texts give 18, 19
    // and 20.
    for (const auto& [text, level] : {std::pair{"Id > 17", olOptimized}, std::pair{"Id > 17 AND Name <> 'x'", olPartiallyOptimized}}) {
        const View remote = Filtered(*keyed, text, false, false);
        EXPECT_EQ(remote.Level, level) << text;
        EXPECT_EQ(remote, LocalView(text, false, false, "Keyed")) << text;
    }
}

TEST_F(RemoteFilters, ActivatesDeactivatesAndDropsOneOrEveryFilter) {
    TFilter* high = Cursor->AddFilter(nullptr, "Id > 10", nullptr, true, nullptr, false, false, false, false);
    TFilter* even = Cursor->AddFilter(nullptr, "Id MOD 2 = 0", nullptr, true, nullptr, false, false, false, false);
    EXPECT_NE(high->RemoteHandle, even->RemoteHandle);
    // Null stands for every filter of the cursor. With both active a record has to pass both:
    // above 10 and even.
    Cursor->ActivateFilter(nullptr);
    EXPECT_EQ(Walk(*Cursor), (std::vector<int32_t>{12, 14, 16, 18, 20}));
    EXPECT_EQ(Cursor->GetRecordCount(), 5);
    // Only the even filter is left active, which ten of the twenty records pass.
    Cursor->DeactivateFilter(high);
    EXPECT_EQ(Cursor->GetRecordCount(), 10);
    // Dropping the last active filter shows all records again; `high` is still held, but inactive.
    Cursor->DropFilter(even);
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount);
    // Deactivating kept the filter on both sides, so it can be switched on again without being
    // added anew: 11 to 20.
    Cursor->ActivateFilter(high);
    EXPECT_EQ(Cursor->GetRecordCount(), 10);
    Cursor->DeactivateFilter(nullptr);
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount);
    Cursor->ActivateFilter(high);
    // Drops the filters while one is still active, so the view has to open up again as well as the
    // list empty.
    Cursor->DropFilter(nullptr);
    EXPECT_TRUE(Cursor->GetFilters().empty());
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount);
    // A handle the server's cursor no longer holds.
    TFilter* gone = Cursor->AddFilter(nullptr, "Id = 1", nullptr, true, nullptr, false, false, false, false);
    Cursor->DropFilter(gone, true);  // the client forgets it, the server keeps it
    TFilter* kept = Cursor->AddFilter(nullptr, "Id = 2", nullptr, true, nullptr, false, false, false, false);
    Cursor->DropFilter(nullptr);
    // Dropping every filter took the previous `kept` with it, so the pointer is replaced before it
    // is used again.
    kept = Cursor->AddFilter(nullptr, "Id = 2", nullptr, true, nullptr, false, false, false, false);
    // Moves the handle away from any the server gave out here, while the client still believes it
    // holds the filter.
    kept->RemoteHandle += 1000;
    try {
        Cursor->ActivateFilter(kept);
        FAIL() << "activated a filter the server does not hold";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_NOSUCHFILTER);
    }
    // A refused activation must leave no trace: the client does not mark the filter active and the
    // view stays complete.
    EXPECT_FALSE(kept->Active);
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount);
}

// A callback filter's context: the ids it was asked about and its verdict.
struct Asked {
    TDataCursor* Cursor = nullptr;
    std::vector<int32_t> Ids{};
    // Matches the callback type of AddFilter, which passes the context back as an untyped pointer.
    // It notes each id in the order asked, so a test can check which records were tested as well
    // as the result.
    static bool Even(void* data, int32_t size, const uint8_t* record, int32_t) {
        auto& asked = *static_cast<Asked*>(data);
        // Fields are read from the record by the client cursor's own layout, so a record of
        // another size would be misread.
        EXPECT_EQ(size, asked.Cursor->GetRecordSize());
        int32_t id = 0;
        bool isNull = true;
        asked.Cursor->GetField(1, record, &id, isNull);
        asked.Ids.push_back(id);
        return id % 2 == 0;
    }
};

TEST_F(RemoteFilters, CallbackFiltersAskTheClientOncePerTestedRecord) {
    Asked asked{Cursor.get()};
    TFilter* callback = Cursor->AddFilter(&asked, {}, nullptr, false, &Asked::Even, true, false, false, false);
    EXPECT_TRUE(callback->IsCallback);
    // Activation returns only after the records were tested, so the list of ids is complete on the
    // next line.
    Cursor->ActivateFilter(callback);
    // Each record once, and the one the cursor settles on again.
    ASSERT_EQ(asked.Ids.size(), size_t(PartCount) + 1);
    for (int32_t id = 1; id <= PartCount; ++id) EXPECT_EQ(asked.Ids[size_t(id - 1)], id);
    EXPECT_EQ(Walk(*Cursor), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
    // Placed after an expression filter, it is asked only about what that one passed.
    Cursor->DeactivateFilter(callback);
    TFilter* high = Cursor->AddFilter(nullptr, "Id > 14", nullptr, true, nullptr, false, false, false, false);
    // The callback was added first and still stands last: expression filters go before it, so that
    // fewer records need a question to the client.
    EXPECT_EQ(Cursor->GetFilters().back().get(), callback);
    Cursor->ActivateFilter(high);
    asked.Ids.clear();
    Cursor->ActivateFilter(callback);
    // The expression filter passes 15 to 20, and 20 comes once more as the record the cursor
    // settles on: seven questions instead of twenty-one.
    EXPECT_EQ(asked.Ids, (std::vector<int32_t>{15, 16, 17, 18, 19, 20, 20}));
    // Of 15 to 20 the callback accepts 16, 18 and 20.
    EXPECT_EQ(Cursor->GetRecordCount(), 3);
}

TEST_F(RemoteFilters, ACallbackFilterAsksThroughTheConnectionOfAReconnect) {
    Asked asked{Cursor.get()};
    TFilter* callback = Cursor->AddFilter(&asked, {}, nullptr, false, &Asked::Even, true, false, false, false);
    Cursor->ActivateFilter(callback);
    // Switched off while the connection still stands, so that the activation after the cut is a
    // real request that has to reconnect.
    Cursor->DeactivateFilter(callback);
    // The server keeps the filter with the session; the new connection's
    // thread is the one that asks.
    ASSERT_EQ(varnok4_test::CutConnectionsTo(Server->MainPort()), 1);
    asked.Ids.clear();
    Cursor->ActivateFilter(callback);
    // Not an exact number, since a record may be asked about more than once, as the one the cursor
    // settles on is.
    EXPECT_GE(asked.Ids.size(), size_t(PartCount));
    EXPECT_EQ(Cursor->GetRecordCount(), PartCount / 2);
    // Still a single session: the reconnect took up the old one, which is why the server still
    // knew the cursor and its filter.
    EXPECT_EQ(Server->GetSessionCount(), 1);
}

// ---- Raw requests -------------------------------------------------------------------

class RawFilters : public varnok4_test::MainServerFixture {
protected:
    // A logged-in client of `version` with a cursor open on Parts.
    uint32_t OpenParts(int64_t version) {
        Client = LoggedIn("pc1", version);
        const uint32_t database = OpenDatabase(*Client, "Stock");
        EXPECT_EQ(Client->Ask(REQUEST_CREATECURSOR, varnok4_test::U32(database)), 0);
        // The handle has to be taken now, because the next Ask replaces the reply.
        const uint32_t cursor = Client->Reply->ReadU32();
        EXPECT_EQ(Client->Ask(REQUEST_OPENCURSOR,
                              [&](auto& w) {
                                  w.WriteU32(cursor);
                                  w.WriteText("Parts");
                                  w.WriteU8(0);
                                  w.WriteU8(0);
                              }),
                  0);
        return cursor;
    }
    // The stream of a filter text prepared by a client's cursor on Parts.
    std::vector<uint8_t> Stream(const std::string& text, bool oldClasses = false) {
        // Does what a client does before sending: parse, verify against the columns of Parts,
        // prepare, write. The prepared tree is held by a pointer of its own beside the parsed one.
        std::vector<uint8_t> stream;
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
            TDataCursor local(directory);
            local.SetTableName("Parts");
            local.OpenCursor();
            TExpressionPtr parsed(local.ParseFilter(text));
            local.VerifyFilter(parsed.get());
            TExpressionPtr prepared =
                PrepareFilterTree(parsed.get(), &local, TDataCursor::ReadFilterColumn, 0, true, false);
            // Changes the class numbers in the prepared tree itself, so it has to come before the
            // tree is written.
            if (oldClasses) EncodeStreamClasses(prepared.get());
            WriteExpression(prepared.get(), stream);
            local.CloseCursor();
        });
        return stream;
    }
    // Answers 720 with the handle, or the error code.
    int AddExpression(uint32_t cursor, const std::vector<uint8_t>& stream, bool spareByte, int32_t& handle) {
        // Fields are read by position, so the spare byte some versions send has to stand exactly
        // before the last flag. `handle` is set only on success, and the filter's level then
        // remains in the reply for the caller to read.
        const int code = Client->Ask(REQUEST_ADDEXPRFILTER, [&](auto& w) {
            w.WriteU32(cursor);
            w.WriteI32(int32_t(stream.size()));
            w.WriteField(stream);
            w.WriteU8(1);
            w.WriteU8(0);
            if (spareByte) w.WriteU8(0);
            w.WriteU8(1);
        });
        if (code == 0) handle = Client->Reply->ReadI32();
        return code;
    }
    // The returned function copies cursor and handle, so it may run after this call has ended. The
    // key is five bytes long, the same size Activate gives to ReadCursorState.
    static varnok4_test::Fill WithPosition(uint32_t cursor, int32_t handle) {
        return [=](TMessageWriter& w) {
            w.WriteU32(cursor);
            TReplyFields out(w);
            const std::vector<uint8_t> key(5, 0);
            WriteClientPosition(out, key, true, false);
            w.WriteI32(handle);
        };
    }
    // Activates and answers the count of the cursor's state; `timed`: the
    // reply starts with the evaluation time.
    int32_t Activate(uint32_t cursor, int32_t handle, bool timed) {
        // The optional time comes before the cursor state; without reading it first, the state
        // would be taken from the wrong bytes. The final check that nothing remains catches a time
        // sent to a version that expects none.
        EXPECT_EQ(Client->Ask(REQUEST_ACTIVATEFILTER, WithPosition(cursor, handle)), 0);
        if (timed) { EXPECT_GE(Client->Reply->ReadDouble(), 0.0); }
        TRequestFields in(*Client->Reply);
        TWireCursorState state;
        ReadCursorState(in, 5, state);
        EXPECT_EQ(Client->Reply->Remaining(), 0u);
        return state.RecordCount;
    }

    std::unique_ptr<FrameClient> Client;
};

TEST_F(RawFilters, OlderClientsSendTheirOwnFieldsAndClassNumbers) {
    struct Case {
        int64_t Version;
        bool OldClasses, SpareByte, Timed;
    };
    // The versions peel off one difference at a time: 40500 has old class numbers, a spare byte
    // and no time, 40600 keeps only the spare byte, and from 41100 on the format is the current
    // one.
    for (const Case c : {Case{40500, true, true, false}, Case{40600, false, true, true},
                         Case{41100, false, false, true}, Case{WireVersion, false, false, true}}) {
        const uint32_t cursor = OpenParts(c.Version);
        int32_t handle = 0;
        ASSERT_EQ(AddExpression(cursor, Stream("Name = 'part1*' OR Id < 3", c.OldClasses), c.SpareByte, handle), 0)
            << c.Version;
        EXPECT_EQ(Client->Reply->ReadU8(), olUnoptimized);
        // Twelve records: Part10 to Part19 match 'part1*' regardless of case, and Id < 3 adds 1
        // and 2.
        EXPECT_EQ(Activate(cursor, handle, c.Timed), 12) << c.Version;
        Client->Send(REQUEST_LOGOUT);
    }
}

TEST_F(RawFilters, UnknownHandlesAndStreamsNoClientWritesAreRefused) {
    const uint32_t cursor = OpenParts(WireVersion);
    // The cursor has no filter yet, so any handle is unknown. The three requests take the same
    // fields, a position and a handle.
    for (uint16_t code : {REQUEST_ACTIVATEFILTER, REQUEST_DEACTIVATEFILTER, REQUEST_DROPFILTER})
        EXPECT_EQ(Client->Ask(code, WithPosition(cursor, 77)), VARNOK_NOSUCHFILTER) << code;

    const std::vector<uint8_t> good = Stream("Id > 15");
    // Bytes that cannot be read as a tree: none at all, three stray ones, and a good stream
    // without its last byte.
    std::vector<std::vector<uint8_t>> bad = {{}, {1, 2, 3}, std::vector<uint8_t>(good.begin(), good.end() - 1)};
    // Trees whose bytes read but whose shape or names no verified tree has.
    auto tree = [&](const std::string& text, auto&& damage, bool verified = true) {
        // The damage is done after verification, so the client's own checks cannot stop it and the
        // server has to notice.
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
            TDataCursor local(directory);
            local.SetTableName("Parts");
            local.OpenCursor();
            TExpressionPtr parsed(local.ParseFilter(text));
            if (verified) local.VerifyFilter(parsed.get());
            damage(*parsed);
            std::vector<uint8_t> stream;
            WriteExpression(parsed.get(), stream);
            bad.push_back(stream);
            local.CloseCursor();
        });
    };
    tree("Id > 15", [](TExpToken& root) {
        // The tree holds plain pointers, so a part is freed by hand before it is cut off. The
        // comparison is left without its right side.
        FreeExpression(root.Right);
        root.Right = nullptr;
    });
    tree("Id > 15", [](TExpToken& root) { root.Left->Name = "Missing"; });
    tree("Id > 15", [](TExpToken& root) { root.Code = ocSum; });
    tree("Id > 15", [](TExpToken& root) { root.TokenClass = tcSubQuery; });
    // The constant was written as a text but now claims to be a float.
    tree("Name = 'x'", [](TExpToken& root) { root.Right->DataType = dtFloat; });
    tree("Id", [](TExpToken& root) { root.Left->DataType = dtString; root.TokenClass = tcFunctionName; });
    tree("UPPER(Name) = 'A'", [](TExpToken& root) {
        // Leaves UPPER without the argument it works on.
        FreeExpression(root.Left->Arguments[0]);
        root.Left->Arguments.clear();
    });
    tree("Id IN (1, 2)", [](TExpToken& root) {
        // Keeps only the first argument; the others are freed before the list shrinks and loses
        // their pointers.
        for (size_t i = 1; i < root.Arguments.size(); ++i) FreeExpression(root.Arguments[i]);
        root.Arguments.resize(1);
    });
    tree("Name", [](TExpToken&) {}, false);  // a text is no condition
    for (const auto& stream : bad) {
        int32_t handle = 0;
        const int code = AddExpression(cursor, stream, false, handle);
        // Either code will do, as a stream may fail while it is unpacked or only when its tree is
        // checked.
        EXPECT_TRUE(code == VARNOK_INVALIDFILTER || code == VARNOK_UNCOMPRESS) << code;
    }
    // The connection serves on, and a good filter still works.
    int32_t handle = 0;
    // Same connection and same cursor as the refused streams: Id > 15 gives 16 to 20, five
    // records.
    ASSERT_EQ(AddExpression(cursor, good, false, handle), 0);
    EXPECT_EQ(Activate(cursor, handle, true), 5);
}

TEST_F(RawFilters, CallbackRecordsWithoutAValidAnswerAreRejected) {
    const uint32_t cursor = OpenParts(WireVersion);
    ASSERT_EQ(Client->Ask(REQUEST_ADDCALLBACKFILTER, [&](auto& w) {
        w.WriteU32(cursor);
        w.WriteU8(1);
        w.WriteU8(0);
    }), 0);
    const int32_t handle = Client->Reply->ReadI32();
    // Sent without waiting for the reply as Ask would, because the server first asks about records
    // and replies to the activation only at the end.
    ASSERT_TRUE(Client->Send(REQUEST_ACTIVATEFILTER, WithPosition(cursor, handle)));
    // Every record is asked about: the first four accepted, the next six
    // answered without their field, the rest refused.
    std::vector<int32_t> asked;
    // Each message is either a question about a record or the final reply, which ends the loop.
    for (;;) {
        ASSERT_TRUE(Client->Receive());
        if (Client->Reply->Code() != VARNOK_REMOTECALLBACK) break;
        const TCallbackMessage message = ReadCallbackMessage(*Client->Reply, WireVersion, 4096);
        ASSERT_EQ(message.Kind, cbFilterRecord);
        const int32_t n = message.RecordNumber;
        asked.push_back(n);
        // A response goes out for every question. For records 5 to 10 neither condition holds, so
        // it is sent empty.
        Client->Send(REQUEST_CALLBACKRESPONSE, [&](auto& w) {
            if (n <= 4) WriteCallbackAnswer(w, cbFilterRecord, {.Accept = true});
            if (n > 10) WriteCallbackAnswer(w, cbFilterRecord, {.Accept = false});
        });
    }
    EXPECT_EQ(Client->Reply->Code(), 0);
    // At least one question per record; more are allowed, since the record the cursor settles on
    // may be asked about again.
    ASSERT_GE(asked.size(), size_t(PartCount));
    for (int32_t n = 1; n <= PartCount; ++n) EXPECT_EQ(asked[size_t(n - 1)], n);
    EXPECT_GE(Client->Reply->ReadDouble(), 0.0);
    TRequestFields in(*Client->Reply);
    TWireCursorState state;
    ReadCursorState(in, 5, state);
    // Only 1 to 4 count: the empty answers for 5 to 10 were taken as a refusal, just like the
    // plain refusals from 11 on.
    EXPECT_EQ(state.RecordCount, 4);
}

}  // namespace
}  // namespace varnok4
