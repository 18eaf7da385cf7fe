// Table streams: a cursor's records saved into one buffer in the table stream
// format (gen4/engine/formats/table_stream_format.h) and such a buffer loaded
// into the cursor's table.
//
// Saving reads records through the cursor's navigation (or, for a change set,
// record slot by slot) and copies stored bytes; BLOB values are read whole.
// Loading maps the stream's fields to the cursor's by name and puts every
// value through the field routines, converting it when type or size differ, so
// a string always ends inside its field and a boolean is 0 or 1; records go in
// through the ordinary append, modify and delete, with their triggers, checks
// and keys. Nothing of a stream is trusted: the format's reader checks every
// length before anything is read or allocated.
#include <algorithm>
#include <array>
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/deferred_load_keys.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/finish.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

// Progress of a stream operation when it is wanted: round(done / total x 100)
// in the session's steps, and 100 at the end.
class TStreamProgress {
public:
    TStreamProgress(TDataCursor& cursor, bool wanted) : Progress(cursor), Wanted(wanted) {}

    void Report(int64_t done, int64_t total) {
        if (Wanted) Progress.ReachedShare(done, total);
    }
    void Finish() {
        if (Wanted) Progress.Finish();
    }

private:
    TCursorProgress Progress;
    bool Wanted;
};

// A change set works on record slots: for its duration the cursor is in natural
// order without a range; afterwards the index and the range are back, the view
// is computed again and the cursor finds the record it stood on (or the
// nearest) again, wherever the slot reads left it.
class TChangeSetOrder {
public:
    TChangeSetOrder(TDataCursor& cursor, bool active) : Cursor(cursor) {
        if (!active) return;
        const TBTreePosition& p = cursor.Position;
        Index = p.IndexNumber;
        RangeActive = p.RangeActive;
        RangeStart = p.RangeStartKey;
        RangeEnd = p.RangeEndKey;
        Standing = cursor.CurrentRecord;
        Switched = true;
        cursor.SwitchToIndex(NaturalOrderIndex);
    }
    TChangeSetOrder(const TChangeSetOrder&) = delete;
    TChangeSetOrder& operator=(const TChangeSetOrder&) = delete;

    void Restore() {
        if (!Switched) return;
        Switched = false;
        Cursor.BeginRead();
        try {
            Cursor.ClearRange();
            Cursor.SetIndexNumber(Index);
            if (RangeActive) {
                TBTree& tree = Cursor.GetTree();
                tree.SetRangeStartKey(RangeStart.data());
                tree.SetRangeEndKey(RangeEnd.data());
                tree.ActivateRange();
            }
            Cursor.UpdateFilterState();
            Cursor.UpdateViewState();
            Cursor.CurrentRecord = Standing;
            Cursor.Reposition();
        } catch (...) {
            Cursor.EndRead();
            throw;
        }
        Cursor.EndRead();
    }

private:
    TDataCursor& Cursor;
    bool Switched = false;
    int32_t Index = NaturalOrderIndex;
    bool RangeActive = false;
    TKeyBuffer RangeStart{};
    TKeyBuffer RangeEnd{};
    std::vector<uint8_t> Standing;  // the record the cursor stood on
};

[[noreturn]] void RaiseStreamError(TDataCursor& cursor, TStreamError error, const std::string& fieldName = {}) {
    cursor.RaiseError(VARNOK_LOADSTREAMERROR, {.FieldName = fieldName, .MessageText = StreamErrorText(error)});
}

[[noreturn]] void RaiseTooLarge(TDataCursor& cursor) {
    cursor.RaiseError(VARNOK_SAVESTREAMERROR, {.MessageText = "Stream data is too large"});
}

// ---- Saving ---------------------------------------------------------------------------

// The values of one record: presence byte, then stored bytes or a BLOB's size
// and bytes, read straight into the stream. A deleted record's BLOB fields are
// written NULL: its BLOB chains were given back, and a load reads its values
// past anyway.
void WriteRecordValues(TDataCursor& cursor, uint8_t* record, TStreamWriter& out) {
    const bool deleted = TDataCursor::GetRecordStatus(record) == TDataFileLayout::StatusDeleted;
    const auto put = [&](bool fits) {
        if (!fits) RaiseTooLarge(cursor);
    };
    const int32_t count = cursor.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
        bool isNull = true;
        if (field.Type() != dtBlob) {
            // Presence byte and stored bytes in one piece; a NULL gives its bytes back.
            uint8_t* item = out.Grow(1 + size_t(field.PhysicalSize()));
            if (item == nullptr) RaiseTooLarge(cursor);
            cursor.GetFieldValue(field, record, item + 1, isNull);
            item[0] = isNull ? StreamValueNull : StreamValuePresent;
            if (isNull) out.Shrink(field.PhysicalSize());
            continue;
        }
        cursor.GetFieldValue(field, record, nullptr, isNull);
        isNull = isNull || deleted;
        put(out.PutU8(isNull ? StreamValueNull : StreamValuePresent));
        if (isNull) continue;
        int32_t size = 0;
        cursor.OpenBlob(n, record, bomRead, false, true, size);
        try {
            size = std::max(size, 0);
            put(out.PutI32(size));
            uint8_t* value = out.Grow(size_t(size));
            if (value == nullptr) RaiseTooLarge(cursor);
            if (size > 0) cursor.GetBlob(n, record, false, size, value, 0);
        } catch (...) {
            cursor.FreeBlob(n, record, false);
            throw;
        }
        cursor.FreeBlob(n, record, false);
    }
}

void WriteRecordHeader(TDataCursor& cursor, const uint8_t* record, int32_t position, TStreamWriter& out) {
    const TStreamRecordHeader header{.Position = position,
                                     .RecordId = TDataCursor::GetRecordID(record),
                                     .Hash = cursor.StoredFormRecordHash(record),
                                     .Status = TDataCursor::GetRecordStatus(record)};
    if (!EncodeStreamRecordHeader(header, out)) RaiseTooLarge(cursor);
}

// ---- Loading --------------------------------------------------------------------------

// The digests a stream's signature may carry: the engine's, or that of the
// default signature text.
std::array<TMD5Digest, 2> AcceptedSignatures(TDataCursor& cursor) {
    std::array<TMD5Digest, 2> digests{};
    digests[0] = cursor.GetSession().Engine().EngineSignatureDigest();
    MD5DigestOfText(DefaultEngineSignature, digests[1]);
    return digests;
}

// Frees the BLOB buffers a record's values opened.
class TRecordBlobs {
public:
    TRecordBlobs(TDataCursor& cursor, uint8_t* record) : Cursor(cursor), Record(record) {}
    ~TRecordBlobs() {
        try {
            Free();
        } catch (...) {
        }
    }
    TRecordBlobs(const TRecordBlobs&) = delete;
    TRecordBlobs& operator=(const TRecordBlobs&) = delete;
    void Free() {
        if (Freed) return;
        Freed = true;
        Cursor.CloseRecordBlobs(Record, false);
    }

private:
    bool Freed = false;
    TDataCursor& Cursor;
    uint8_t* Record;
};

// The cursor stands on the physical record `n` of a change; 8708 when that slot
// holds no live record (an exclusive cursor would otherwise free a free slot
// again, or bring one back to life).
void ReadChangedRecord(TDataCursor& cursor, int32_t n) {
    cursor.BeginRead();
    try {
        cursor.ReadPhysicalRecord(n);
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
    const uint8_t* current = cursor.CurrentRecord.data();
    if (TDataCursor::GetRecordPosition(current) != n ||
        TDataCursor::GetRecordStatus(current) != TDataFileLayout::StatusLive)
        cursor.RaiseError(VARNOK_KEYORRECDELETED);
}

}  // namespace

// ---------------------------------------------------------------------------
// Saving

std::vector<uint8_t> TDataCursor::SaveToStream(uint8_t streamMode, bool progressWanted) {
    if (IsRemote()) return RemoteSaveToStream(streamMode, progressWanted);
    if (Table == nullptr) GetPages();  // raises: the table is closed
    TStreamHeader header;
    header.Signature = GetSession().Engine().EngineSignatureDigest();
    header.Version = StreamEngineVersion;
    header.Fields.reserve(FieldDescriptors.size());
    for (const TFieldDescriptor& field : FieldDescriptors) {
        header.Fields.push_back(
            {.Type = field.Type(), .Size = field.PhysicalSize(), .Scale = field.PhysicalDecimals(), .Name = field.Name()});
    }
    TStreamWriter out;
    if (!EncodeStreamHeader(header, out)) RaiseTooLarge(*this);
    if (streamMode != smChanges) {
        // Room for the visible records (BLOB values aside), so that the stream
        // is not copied as it grows.
        size_t recordBytes = streamMode == smRecords ? StreamRecordHeaderSize : 0;
        for (const TStreamField& field : header.Fields) recordBytes += 1 + (field.Type == dtBlob ? 4 : field.Size);
        out.Reserve(out.Size() + size_t(std::max(GetRecordCount(), 0)) * recordBytes);
    }

    TStreamProgress progress(*this, progressWanted);
    std::vector<uint8_t> record(size_t(RecordSize), 0);
    TChangeSetOrder order(*this, streamMode == smChanges);
    RunThenFinish([&] {
        if (streamMode == smChanges) {
            const int32_t total = GetPhysicalRecordCount();
            for (int32_t n = 1; n <= total; ++n) {
                BeginRead();
                try {
                    ReadPhysicalRecord(n);
                } catch (...) {
                    EndRead();
                    throw;
                }
                EndRead();
                std::memcpy(record.data(), CurrentRecord.data(), record.size());
                if (GetRecordStatus(record.data()) != TDataFileLayout::StatusLive) {
                    WriteRecordHeader(*this, record.data(), n, out);
                    WriteRecordValues(*this, record.data(), out);
                }
                progress.Report(n, total);
            }
        } else {
            const int32_t total = GetRecordCount();
            int32_t done = 0;
            SetToBegin();
            while (GetNextRecord(record.data()) == FetchOk) {
                if (streamMode == smRecords) WriteRecordHeader(*this, record.data(), GetPhysicalRecNo(), out);
                WriteRecordValues(*this, record.data(), out);
                progress.Report(++done, total);
            }
        }
    }, [&] { order.Restore(); });
    progress.Finish();
    return std::move(out.Bytes());
}

// ---------------------------------------------------------------------------
// Loading

void TDataCursor::ReadStreamRecordHeader(TStreamReader& in, int64_t version, TStreamRecordHeader& header) {
    if (!DecodeStreamRecordHeader(in, version, header)) RaiseStreamError(*this, TStreamError::DataValue);
}

void TDataCursor::ReadStreamRecord(TStreamReader& in, const TStreamHeader& header,
                                   std::span<const int32_t> targets, uint8_t* record, bool store) {
    if (targets.size() != header.Fields.size()) RaiseError(VARNOK_OUTOFRANGE);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < header.Fields.size(); ++i) {
        const TStreamField& source = header.Fields[i];
        TStreamValue value;
        const TStreamError error = DecodeStreamValue(in, source, value);
        if (error != TStreamError::None) RaiseStreamError(*this, error, source.Name);
        if (!store) continue;
        const int32_t n = targets[i];
        const TFieldDescriptor& target = *GetFieldDescriptorAt(n);
        if (!value.Present) {
            PutField(n, record, nullptr);
            continue;
        }
        // A BLOB goes only into a BLOB, and a BLOB field takes only a BLOB.
        if ((source.Type == dtBlob) != (target.Type() == dtBlob))
            RaiseStreamError(*this, TStreamError::DataValue, source.Name);
        if (target.Type() == dtBlob) {
            int32_t size = 0;
            OpenBlob(n, record, bomReadWrite, false, false, size);
            if (!value.Bytes.empty())
                PutBlob(n, record, false, int32_t(value.Bytes.size()), value.Bytes.data(), 0);
            continue;
        }
        if (source.Type == target.Type() && source.Size == target.PhysicalSize()) {
            PutField(n, record, value.Bytes.data());
            continue;
        }
        // The conversion works in place on a buffer that holds either form.
        const TFieldConversion conversion{
            .From = {.Type = FieldTypeCode(source.Type), .Size = source.Size, .Scale = source.Scale},
            .To = {.Type = FieldTypeCode(target.Type()), .Size = target.PhysicalSize(),
                   .Scale = target.PhysicalDecimals()}};
        scratch.assign(std::max<size_t>(source.Size, target.PhysicalSize()) + 1, 0);
        std::copy(value.Bytes.begin(), value.Bytes.end(), scratch.begin());
        if (!ConvertFieldValue(conversion, scratch)) RaiseStreamError(*this, TStreamError::DataValue, source.Name);
        PutField(n, record, scratch.data());
    }
}

void TDataCursor::LoadFromStream(std::span<const uint8_t> buffer, uint8_t streamMode, bool progressWanted,
                                 bool recordErrorWanted) {
    if (IsRemote()) return RemoteLoadFromStream(buffer, streamMode, progressWanted, recordErrorWanted);
    if (Table == nullptr) GetPages();  // raises: the table is closed
    if (streamMode > smChanges) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(streamMode)});
    TStreamProgress progress(*this, progressWanted);
    if (buffer.empty()) {
        progress.Finish();
        return;
    }

    TStreamReader in(buffer);
    TStreamHeader header;
    const std::array<TMD5Digest, 2> signatures = AcceptedSignatures(*this);
    struct TFieldProgress {
        TStreamProgress& Progress;
        int64_t Total;
    } fieldProgress{progress, int64_t(buffer.size())};
    const TStreamError error = DecodeStreamHeader(in, signatures, header, [](void* context, size_t consumed) {
        auto* state = static_cast<TFieldProgress*>(context);
        state->Progress.Report(int64_t(consumed), state->Total);
    }, &fieldProgress);
    if (error != TStreamError::None) RaiseStreamError(*this, error);
    std::vector<int32_t> targets;
    targets.reserve(header.Fields.size());
    for (const TStreamField& field : header.Fields) {
        targets.push_back(int32_t(FindFieldByName(field.Name) - FieldDescriptors.data()) + 1);
    }

    const bool withHeaders = streamMode == smRecords || streamMode == smChanges;
    std::vector<uint8_t> record(size_t(RecordSize), 0);
    std::vector<uint8_t> current;
    KeepRecordIds = streamMode == smRecords;
    TChangeSetOrder order(*this, streamMode == smChanges);
    // Records went in without repositioning: the view is computed again once
    // (after restored records too, or an exclusive cursor would keep counting
    // the records it had before).
    const auto finish = [&] {
        KeepRecordIds = false;
        order.Restore();
        ForceRefresh();
    };
    bool aborted = false;
    RunThenFinish([&] {
        // A change set edits records in place; only appends defer their keys.
        TDeferredLoadKeys keys(*this, streamMode != smChanges);
        while (in.Remaining() > 0 && !aborted) {
            TStreamRecordHeader recordHeader;
            if (withHeaders) ReadStreamRecordHeader(in, header.Version, recordHeader);
            const bool deleted = withHeaders && recordHeader.Status == StreamStatusDeleted;
            InitRecordBuffer(record.data());
            TRecordBlobs blobs(*this, record.data());
            ReadStreamRecord(in, header, targets, record.data(), !deleted);
            if (streamMode == smPlain) {
                AppendRecord(record.data(), false, true, false, false, false);
            } else if (streamMode == smRecords) {
                if (!deleted) {
                    SetRecordPosition(record.data(), recordHeader.Position);
                    SetRecordID(record.data(), recordHeader.RecordId);
                    SetRecordHash(record.data(), header.Version >= StreamRecordHashVersion
                                                     ? recordHeader.Hash
                                                     : ComputeRecordHash(record.data()));
                    AppendRecord(record.data(), false, false, false, false, true);
                }
            } else if (recordHeader.Position != 0 || !deleted) {
                // A change: delete or update the record at its position, or insert one.
                SetRecordID(record.data(), recordHeader.RecordId);
                SetRecordHash(record.data(), recordHeader.Hash);
                SetRecordPosition(record.data(), recordHeader.Position);
                const TStreamUpdateKind kind = recordHeader.Position == 0 ? sukInsert
                                               : deleted                  ? sukDelete
                                                                          : sukUpdate;
                bool retry = false;
                bool editBegun = false;
                for (;;) {
                    try {
                        if (kind == sukInsert) {
                            AppendRecord(record.data(), false, false, false, false, false);
                        } else if (!editBegun) {
                            ReadChangedRecord(*this, recordHeader.Position);
                        }
                        if (kind == sukDelete) {
                            DeleteRecord(record.data(), false);
                        } else if (kind == sukUpdate) {
                            if (!editBegun) {
                                const uint16_t result = GetCurRecord(nullptr, true);
                                if (result != FetchOk) RaiseError(result);
                                editBegun = true;
                            }
                            ModifyRecord(record.data(), true, false, false);
                        }
                        break;
                    } catch (const std::exception& failure) {
                        int32_t answer = raFail;
                        if (RecordErrorCallback.Installed()) {
                            if (kind == sukInsert) {
                                current = record;
                            } else {
                                current = CurrentRecord;
                            }
                            RecordErrorCallback.Routine(RecordErrorCallback.Context, RecordSize, record.data(),
                                                        current.data(), recordHeader.Position, kind, retry,
                                                        failure, answer);
                        }
                        if (answer == raRetry) {
                            retry = true;
                            continue;
                        }
                        if (editBegun) CancelRecord();
                        if (answer == raFail) throw;
                        aborted = answer == raAbort;
                        break;  // skipped, or the load ends
                    }
                }
            }
            blobs.Free();
            progress.Report(int64_t(in.Position()), int64_t(buffer.size()));
        }
        keys.Finish();
    }, finish);
    progress.Finish();
}

void TDataCursor::SetRecordErrorCallback(void* context, TRecordErrorRoutine routine) {
    RecordErrorCallback = {context, routine};
}

}  // namespace varnok4
