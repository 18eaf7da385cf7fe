// The filter, BLOB and table-definition requests of the serving test server
// (add them with the cursor requests of `TServingCursors`), each run by the
// server cursor of the request's handle. A callback filter is asked about each
// record through a server callback of kind 1 to the client.
#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {

// The filter and BLOB requests of the serving server, each run by the server
// cursor of the request's handle.
class TServingFiltersAndBlobs {
public:
    // Registers one handler for each request code. The handlers keep `this` and reach the server
    // cursors through it, so this object and the `TServingCursors` it refers to must outlive the
    // peer's serving and stay at the same address.
    TServingFiltersAndBlobs(TServingPeer& peer, TServingCursors& cursors, int64_t version)
        : Cursors(cursors), Version(version) {
        // Wraps a handler with the step shared by requests on one cursor: the handle is read
        // first, so the handler's reader starts just behind it. The registered function holds
        // `this` and a copy of the handler, because it runs after the constructor has returned.
        const auto on = [&](uint16_t code, auto handler) {
            peer.SetHandler(code, [this, handler](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
                TDataCursor* cursor = Cursors.Find(int32_t(in.U32()));
                if (cursor == nullptr) RaiseEngineError(11299);
                handler(*cursor, in, out);
            });
        };
        on(69, [this](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const uint32_t length = in.U32();
            const TBytes stream = in.Bytes();
            EXPECT_EQ(length, stream.size());
            TExpToken* tree = nullptr;
            // The server version picks the encoding of the tree: 30400 and later use
            // `ReadExpression`, 30399 the legacy form. A failed read and a read that yields no
            // tree are both refused, so `AddFilter` below gets a real tree.
            const bool read = Version >= 30400 ? ReadExpression(stream, tree) : ReadLegacyExpression(stream, tree);
            if (!read || tree == nullptr) RaiseEngineError(11299);
            const bool owns = in.U8() != 0;
            const bool afterOthers = in.U8() != 0;
            const bool costRules = in.U8() != 0;
            // Requests before 31100 have no estimate byte. Reading one at version 31000 would run
            // past the flags the client sent, so the value is fixed at false there.
            const bool estimate = Version >= 31100 ? in.U8() != 0 : false;
            // Bytes left over mean that client and server disagree about the layout; the request
            // is refused before a filter is added to the cursor.
            if (!in.AtEnd()) RaiseEngineError(11299);
            // The flags change order here: the request sends cost rules before estimate, while
            // `AddFilter` takes estimate before cost rules. They are read into named values first,
            // because C++ does not fix the order in which arguments are evaluated.
            TFilter* filter =
                cursor.AddFilter(nullptr, nullptr, tree, owns, nullptr, afterOthers, estimate, costRules, false, false);
            const int32_t handle = Keep(filter);
            out.U32(uint32_t(handle)).U8(filter->OptimizeLevel);
        });
        // A callback filter asks the client about each record it tests.
        peer.SetHandler(70, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataCursor* cursor = Cursors.Find(int32_t(in.U32()));
            if (cursor == nullptr) RaiseEngineError(11299);
            const bool afterOthers = in.U8() != 0;
            const bool costRules = in.U8() != 0;
            const bool estimate = Version >= 31100 ? in.U8() != 0 : false;
            // The filter function keeps a copy of this pointer and uses it whenever a record is
            // tested, also after this request is answered, so the session must live as long as the
            // filter is in use.
            TServingPeer::TServerSession* asking = &session;
            const auto ask = [asking](void*, TDataCursor& tested, const uint8_t* image, int32_t n) {
                if (!asking->CallBack) RaiseEngineError(11299);
                // The question is the kind 1, the record image in the record size of the cursor
                // being tested, and the number `n`. The first byte of the answer decides: nonzero
                // makes the filter function return true.
                const TBytes question = TFieldWriter()
                                            .U16(1)
                                            .Bytes(image, size_t(tested.GetRecordSize()))
                                            .U32(uint32_t(n))
                                            .Payload;
                const TBytes answer = asking->CallBack(question);
                TFieldReader reader(answer);
                return reader.U8() != 0;
            };
            TFilter* filter =
                cursor->AddFilter(nullptr, nullptr, nullptr, true, ask, afterOthers, estimate, costRules, false, false);
            out.U32(uint32_t(Keep(filter)));
        });
        // Builds the handler for requests 71, 72 and 73, which share one layout and one reply. The
        // code is captured by value, since the handler outlives the loop variable it came from.
        const auto switching = [this](uint16_t code) {
            return [this, code](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
                in.Bytes();  // the client's key and ends: the server cursor knows its own
                in.U8();
                in.U8();
                const int32_t handle = int32_t(in.U32());
                TFilter* filter = nullptr;
                // Handle 0 passes a null filter to the cursor, and no kept filter can have it
                // because handles start at 1. Any other handle must still be in `Filters`, or the
                // request fails with 10050.
                if (handle != 0) {
                    const auto found = Filters.find(handle);
                    if (found == Filters.end()) RaiseEngineError(10050);
                    filter = found->second;
                }
                if (code == 71) {
                    cursor.DropFilter(filter);
                    // Once dropped, the handle is forgotten, so a later request with it gets 10050
                    // instead of the old pointer.
                    if (handle != 0) Filters.erase(handle);
                } else if (code == 72) {
                    cursor.ActivateFilter(filter);
                } else {
                    cursor.DeactivateFilter(filter);
                }
                TServingCursors::WriteCursorState(cursor, out);
            };
        };
        for (uint16_t code : {71, 72, 73}) on(code, switching(code));

        // Before 31100 the request carries the position and the reply the
        // cursor's state; from 31100 the reply carries the value instead.
        on(62, [this](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            if (Version < 31100) {
                in.Bytes();
                in.U8();
                in.U8();
            }
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            const uint8_t mode = in.U8();
            const bool physical = in.U8() != 0;
            const bool autoFree = in.U8() != 0;
            int32_t size = 0;
            const int16_t result = cursor.OpenBlob(n, record.data(), mode, physical, autoFree, size);
            out.U16(uint16_t(result)).Bytes(record);
            if (Version < 31100) {
                TServingCursors::WriteCursorState(cursor, out);
                return;
            }
            // From 31100 a failed open ends the reply here: neither size nor value follows the
            // record.
            if (result != 0) return;
            TBytes value(static_cast<size_t>(size));
            int32_t got = 0;
            cursor.GetBlob(n, record.data(), 0, value.data(), size, got, physical);
            // An empty value is sent as the size 0 with no byte block behind it, the same shape
            // `TakeBlobValues` expects for values coming from the client.
            out.U32(uint32_t(size));
            if (size != 0) out.Bytes(value);
        });
        on(63, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            const bool physical = in.U8() != 0;
            const bool autoFree = in.U8() != 0;
            out.U16(uint16_t(cursor.FreeBlob(n, record.data(), physical, autoFree))).Bytes(record);
        });
        on(64, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) { cursor.FreeAllBlobs(in.U8() != 0, true); });
        on(65, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            const int32_t offset = int32_t(in.U32());
            const int32_t count = int32_t(in.U32());
            // A negative count would turn into a huge size, so the buffer is held at zero or more:
            // -5 gives 0 bytes, 100 gives 100.
            TBytes bytes(size_t(std::max(count, 0)));
            int32_t got = 0;
            const int16_t result = cursor.GetBlob(n, record.data(), offset, bytes.data(), count, got, in.U8() != 0);
            // Only what was read goes back: with 100 bytes asked and 40 read, the reply has the
            // number 40 and a block of 40 bytes.
            bytes.resize(size_t(got));
            out.U16(uint16_t(result)).U32(uint32_t(got)).Bytes(bytes);
        });
        on(66, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            const int32_t offset = int32_t(in.U32());
            const int32_t count = int32_t(in.U32());
            const TBytes bytes = in.Bytes();
            const int16_t result = cursor.PutBlob(n, record.data(), offset, bytes.data(), count, in.U8() != 0);
            out.U16(uint16_t(result)).Bytes(record);
        });
        on(67, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            const int32_t size = int32_t(in.U32());
            out.U16(uint16_t(cursor.TruncateBlob(n, record.data(), size, in.U8() != 0))).Bytes(record);
        });
        on(68, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            const int32_t n = in.U16();
            TBytes record = in.Bytes();
            int32_t size = 0;
            const int16_t result = cursor.GetBlobSize(n, record.data(), size, in.U8() != 0);
            out.U16(uint16_t(result)).U32(uint32_t(size));
        });
        // The definition requests of a closed cursor: name and in-memory flag first.
        const auto target = [](TDataCursor& cursor, TFieldReader& in) {
            cursor.SetTableName(in.Text());
            cursor.SetInMemory(in.U8() != 0);
        };
        on(45, [target](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            target(cursor, in);
            const TDataHeaderImage header = cursor.GetDataHeader();
            out.Bytes(header.data(), header.size());
        });
        on(53, [target](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) {
            target(cursor, in);
            cursor.DeleteTable();
        });
        on(54, [target](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) {
            target(cursor, in);
            cursor.RenameTable(in.Text());
        });
        // A definition from the language id to the primary-index flag.
        const auto definition = [this](TFieldReader& in, TCreateTableParams& params) {
            // Fills the part that create and alter share. The reads follow the order of the
            // request, so moving one shifts the meaning of the values after it.
            params.LanguageId = in.U16();
            params.SortId = in.U16();
            params.MajorVersion = in.U16();
            params.MinorVersion = in.U16();
            params.Encrypted = in.U8() != 0;
            params.Password = in.Text();
            params.Description = in.Text();
            params.BlobBlockSize = in.U16();
            const int32_t fields = in.U16();
            for (int32_t i = 0; i < fields; ++i) params.FieldDefs.push_back(DecodeFieldDescriptor(in.Bytes().data()));
            params.IndexCount = in.U8();
            // Slot 0 is the primary index and is not counted in `IndexCount`, hence `<=`: a count
            // of 2 is followed by three descriptors, for slots 0, 1 and 2.
            for (int32_t slot = 0; slot <= params.IndexCount; ++slot)
                params.IndexDefs[size_t(slot)] = DecodeIndexDescriptor(in.Bytes().data());
            // From 30400 the text index descriptor, a counted list of stop words and two character
            // set texts follow. The last two are read and dropped so that the flag below is taken
            // from the right place.
            if (Version >= 30400) {
                params.IndexDefs[TextIndexSlot] = DecodeIndexDescriptor(in.Bytes().data());
                const int32_t words = int32_t(in.U32());
                for (int32_t i = 0; i < words; ++i) params.StopWords.push_back(in.Text());
                in.Text();  // the character sets: the defaults in these tests
                in.Text();
            }
            params.AllowNoPrimaryIndex = in.U8() != 0;
        };
        on(48, [target, definition](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) {
            target(cursor, in);
            in.U8();  // discard on close: the tests make lasting tables
            TCreateTableParams params;
            definition(in, params);
            params.Overwrite = in.U8() != 0;
            // Creating needs exclusive access; the definition tests see a shared target refused
            // with VARNOK_NEEDEXCLACCESS.
            cursor.SetExclusive(true);
            cursor.CreateTable(params);
        });
        on(49, [target, definition](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) {
            target(cursor, in);
            TAlterTableParams params;
            definition(in, params);
            params.LastAutoIncValue = int32_t(in.U32());
            params.DeleteBackups = in.U8() != 0;
            in.U8();  // the hooks stay on the client's side
            in.U8();
            cursor.SetExclusive(true);
            cursor.AlterTable(params);
        });
        on(120, [](TDataCursor& cursor, TFieldReader&, TFieldWriter& out) {
            cursor.LoadTextIndexParams();
            const TLanguageStringList& words = cursor.GetStopWords();
            out.U32(uint32_t(words.Count()));
            for (int i = 0; i < words.Count(); ++i) out.Text(words[i]);
            out.Text(varnok4::CharSetToText(cursor.GetSpaceChars()));
            out.Text(varnok4::CharSetToText(cursor.GetIncludeChars()));
        });
    }

private:
    // Gives the filter the next handle. Handles rise by one and are not reused, so the handle of a
    // dropped filter does not come to name a newer one. The map holds plain pointers and deletes
    // nothing.
    int32_t Keep(TFilter* filter) {
        Filters[NextHandle] = filter;
        return NextHandle++;
    }

    TServingCursors& Cursors;
    const int64_t Version;
    std::map<int32_t, TFilter*> Filters;
    int32_t NextHandle = 1;
};

}  // namespace varnok3::testing
