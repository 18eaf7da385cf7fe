// The dataset's transfers through a cursor (delimited text files and table
// streams) and the bridges from cursor callbacks to the dataset's events.
//
// The cursor does the work and owns the formats; the dataset chooses the
// field descriptors it hands over, installs the progress bridge of the
// operation, and, when active, gives up its record buffers before and takes
// its position from the cursor again after, also when the operation fails.
#include <limits>

#include "gen4/components/dataset.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/support/finish.h"
#include "platform/stream.h"

using namespace platform;

namespace varnok4 {

namespace {

// The bridges take their dataset back from the untyped context pointer that the transfers register
// as `this`. The cast undoes a conversion from `TVARNOKDataSet*` and checks nothing, so whoever
// installs a bridge must pass exactly that pointer type; a pointer to another base class could
// give a wrong address.
TVARNOKDataSet& DataSetOf(void* context) { return *static_cast<TVARNOKDataSet*>(context); }

// The event is a template argument, so each instantiation serves one event with a plain function
// that fits the cursor's callback. The handler is looked up on every call: one assigned or cleared
// after the bridge was installed takes effect at the next report, and an empty one is skipped.
template <TProgressEvent TVARNOKDataSet::*Event>
void CallProgress(void* context, uint16_t percent) {
    TVARNOKDataSet& dataSet = DataSetOf(context);
    if (dataSet.*Event) (dataSet.*Event)(&dataSet, percent);
}

template <TSteppedProgressEvent TVARNOKDataSet::*Event>
void CallSteppedProgress(void* context, const std::string& step, uint16_t percent) {
    TVARNOKDataSet& dataSet = DataSetOf(context);
    if (dataSet.*Event) (dataSet.*Event)(&dataSet, step, percent);
}

template <TLogEvent TVARNOKDataSet::*Event>
void CallLog(void* context, const std::string& text) {
    TVARNOKDataSet& dataSet = DataSetOf(context);
    if (dataSet.*Event) (dataSet.*Event)(&dataSet, text);
}

// Copies of the cursor's descriptors for the listed names (every field when
// there is no list). A name the cursor lacks gives an empty descriptor when
// `skipUnknown`, else 9985.
std::vector<TFieldDescriptor> ColumnFields(TDataCursor& cursor, const std::vector<std::string>* names,
                                           bool skipUnknown) {
    std::vector<TFieldDescriptor> fields;
    if (names == nullptr) {
        // Field numbers start at 1, so a cursor with three fields is read at 1, 2 and 3.
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) fields.push_back(*cursor.GetFieldDescriptor(n));
        return fields;
    }
    for (const std::string& name : *names) {
        // The empty descriptor keeps the unknown column's place. For the names A, X, B with X
        // unknown the result is A, empty, B, so the third name still belongs to the third column;
        // dropping X would shift B into the second.
        if (skipUnknown && !cursor.FieldExists(name)) {
            fields.emplace_back();
        } else {
            fields.push_back(*cursor.FindFieldByName(name));
        }
    }
    return fields;
}

}  // namespace

// ---------------------------------------------------------------- bridges

void TVARNOKDataSet::VerifyProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone) {
    CallSteppedProgress<&TVARNOKDataSet::OnVerifyProgress>(DataSet, Step, PercentDone);
}
void TVARNOKDataSet::RepairProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone) {
    CallSteppedProgress<&TVARNOKDataSet::OnRepairProgress>(DataSet, Step, PercentDone);
}
void TVARNOKDataSet::UpgradeProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone) {
    CallSteppedProgress<&TVARNOKDataSet::OnUpgradeProgress>(DataSet, Step, PercentDone);
}
void TVARNOKDataSet::VerifyLogBridge(void* DataSet, const std::string& LogMessage) {
    CallLog<&TVARNOKDataSet::OnVerifyLog>(DataSet, LogMessage);
}
void TVARNOKDataSet::RepairLogBridge(void* DataSet, const std::string& LogMessage) {
    CallLog<&TVARNOKDataSet::OnRepairLog>(DataSet, LogMessage);
}
void TVARNOKDataSet::UpgradeLogBridge(void* DataSet, const std::string& LogMessage) {
    CallLog<&TVARNOKDataSet::OnUpgradeLog>(DataSet, LogMessage);
}
void TVARNOKDataSet::IndexProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnIndexProgress>(DataSet, PercentDone);
}
void TVARNOKDataSet::OptimizeProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnOptimizeProgress>(DataSet, PercentDone);
}
void TVARNOKDataSet::AlterProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnAlterProgress>(DataSet, PercentDone);
}
// `Continue` and `StopAsking` are passed on by reference, so the handler's answers land directly
// in the caller's variables. Without a handler both keep the values the caller gave them.
void TVARNOKDataSet::DataLostBridge(void* DataSet, TDataLossCause Cause, const std::string& ContextInfo,
                                    bool& Continue, bool& StopAsking) {
    TVARNOKDataSet& dataSet = DataSetOf(DataSet);
    if (dataSet.OnDataLost) dataSet.OnDataLost(&dataSet, Cause, ContextInfo, Continue, StopAsking);
}
void TVARNOKDataSet::ImportProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnImportProgress>(DataSet, PercentDone);
}
void TVARNOKDataSet::ExportProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnExportProgress>(DataSet, PercentDone);
}
void TVARNOKDataSet::LoadFromStreamProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnLoadFromStreamProgress>(DataSet, PercentDone);
}
void TVARNOKDataSet::SaveToStreamProgressBridge(void* DataSet, uint16_t PercentDone) {
    CallProgress<&TVARNOKDataSet::OnSaveToStreamProgress>(DataSet, PercentDone);
}

// ---------------------------------------------------------------- transfers

void TVARNOKDataSet::ImportFromCursor(TDataCursor& Cursor, const std::string& FileName, char Delimiter,
                                      bool ReadHeaders, const std::vector<std::string>* Fields,
                                      const std::string& DateFormat, const std::string& TimeFormat,
                                      char DecimalSeparator) {
    // A closed dataset has no edit to settle, so only an active one is checked. The check stands
    // outside `RunThenFinish`: when it fails, the cursor has not been touched and there is no
    // position to restore.
    if (Active()) CheckBrowseMode();
    // With headers the file's header line names the columns.
    const std::vector<TFieldDescriptor> fields =
        ReadHeaders ? std::vector<TFieldDescriptor>{} : ColumnFields(Cursor, Fields, true);
    Cursor.SetProgressCallback(this, &ImportProgressBridge);
    RunThenFinish(
        [&] {
            // The bridge is installed whether or not there is a handler; the last argument tells
            // the cursor if anyone listens.
            Cursor.ImportTable(FileName, Delimiter, fields, DateFormat, TimeFormat, DecimalSeparator, ReadHeaders,
                               bool(OnImportProgress));
        },
        [&] {
            if (!Active()) return;
            // The import has moved the cursor, so the dataset's idea of the position is declared
            // stale first; only then can `UpdateCursorPos` be relied on to set it anew.
            CursorPosChanged();
            UpdateCursorPos();
            // An import can change the rows, so the record buffers are fetched again. The empty
            // mode set does not demand that the former record is found exactly.
            Resync({});
        });
}

void TVARNOKDataSet::ExportFromCursor(TDataCursor& Cursor, const std::string& FileName, char Delimiter,
                                      bool WriteHeaders, const std::vector<std::string>* Fields,
                                      const std::string& DateFormat, const std::string& TimeFormat,
                                      char DecimalSeparator) {
    if (Active()) CheckBrowseMode();
    // Unlike an import, an export refuses unknown names, and it does so here, before the cursor is
    // asked to write the file. The list applies with or without headers, as `WriteHeaders` plays
    // no part in choosing the columns.
    const std::vector<TFieldDescriptor> fields = ColumnFields(Cursor, Fields, false);
    Cursor.SetProgressCallback(this, &ExportProgressBridge);
    RunThenFinish(
        [&] {
            Cursor.ExportTable(FileName, Delimiter, fields, DateFormat, TimeFormat, DecimalSeparator, WriteHeaders,
                               bool(OnExportProgress));
        },
        [&] {
            if (!Active()) return;
            // An export only reads rows, so restoring the position is enough and there is no
            // `Resync` as after an import.
            CursorPosChanged();
            UpdateCursorPos();
        });
}

void TVARNOKDataSet::LoadFromStreamCursor(TDataCursor& Cursor, TStream& Stream) {
    if (Active()) CheckBrowseMode();
    Cursor.SetProgressCallback(this, &LoadFromStreamProgressBridge);
    RunThenFinish(
        [&] {
            // The size is checked before anything is allocated.
            const int64_t size = Stream.Size();
            // The sign is tested before the unsigned cast, which would turn -1 into a huge number.
            // The error is raised inside the operation, so an active dataset still goes through
            // the finishing step.
            if (size < 0 || uint64_t(size) > MaxStreamSize)
                Cursor.RaiseError(VARNOK_LOADSTREAMERROR, {.MessageText = "Stream data is too large"});
            std::vector<uint8_t> block(size_t(size), 0);
            // The whole stream is loaded from its start, wherever the caller left its position.
            Stream.SetPosition(0);
            // An empty stream skips the read, but the cursor still receives the empty block and
            // decides what it means.
            if (size > 0) Stream.ReadBuffer(block.data(), int32_t(size));
            Cursor.LoadFromStream(block, smPlain, bool(OnLoadFromStreamProgress));
        },
        [&] {
            if (!Active()) return;
            CursorPosChanged();
            UpdateCursorPos();
            // Loading can replace the rows, so the buffers are read again as after an import.
            Resync({});
        });
}

void TVARNOKDataSet::SaveToStreamCursor(TDataCursor& Cursor, TStream& Stream) {
    if (Active()) CheckBrowseMode();
    Cursor.SetProgressCallback(this, &SaveToStreamProgressBridge);
    RunThenFinish(
        [&] {
            // The table is first built completely in memory. If the cursor fails here, the target
            // stream has not been truncated yet and keeps its old content.
            const std::vector<uint8_t> block = Cursor.SaveToStream(smPlain, bool(OnSaveToStreamProgress));
            // Cutting the stream to zero first means that no tail of longer, older content remains
            // behind the new block.
            Stream.SetSize(0);
            Stream.SetPosition(0);
            // An empty block writes nothing and leaves the stream empty.
            if (!block.empty()) Stream.WriteBuffer(block.data(), int32_t(block.size()));
        },
        [&] {
            if (!Active()) return;
            CursorPosChanged();
            UpdateCursorPos();
        });
}

}  // namespace varnok4
