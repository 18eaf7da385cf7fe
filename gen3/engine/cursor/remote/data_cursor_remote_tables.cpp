// Table definition operations of a remote cursor on a closed table: the server
// checks the table (its header, its password) and creates, deletes or renames
// it, or sends its data-file header; and the full-text parameters an open
// table's server sends.
//
// A new table's definition is validated here first, as for a local table, so
// that the server receives descriptors with their offsets and key sizes.
#include <array>
#include <string>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/maintenance/maintenance_support.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

// Sends a complete request that names its table, for operations that need no cursor position:
// handle, table name, in-memory flag and, for a rename, the new name. It returns once the reply
// has arrived without an error; the caller reads whatever fields the reply has.
void TDataCursor::SendTableRequest(uint16_t code, const std::string* newName) {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    session.WriteRequestValue<int32_t>(ServerHandle);
    session.WriteRequestText(TableName);
    session.WriteRequestValue<uint8_t>(InMemory ? 1 : 0);
    // A null pointer writes no field at all, which differs from an empty name, sent as a field of
    // its own.
    if (newName != nullptr) session.WriteRequestText(*newName);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

void TDataCursor::DeleteTableRemote() {
    // The closed check comes first, so that an open cursor is turned away before the server is
    // asked to do anything.
    CheckClosed();
    SendTableRequest(REQUEST_DELETETABLE, nullptr);
}

void TDataCursor::RenameTableRemote(const std::string& newName) {
    CheckClosed();
    SendTableRequest(REQUEST_RENAMETABLE, &newName);
}

TDataHeaderImage TDataCursor::GetDataHeaderRemote() {
    SendTableRequest(REQUEST_GETDATAHEADER, nullptr);
    TDataHeaderImage header{};
    // Header bytes are later picked out by fixed offset, so a field of any other length is refused
    // instead of being returned partly filled.
    if (RemoteSession().ReadReplyField(header.data(), int32_t(header.size())) != int32_t(header.size()))
        RaiseEngineError(VARNOK_UNCOMPRESS);
    return header;
}

void TDataCursor::WriteTextIndexParams(const std::vector<std::string>* stopWords, const varnok4::TCharSet& spaceChars,
                                       const varnok4::TCharSet& includeChars) {
    TDataSession& session = RemoteSession();
    // The count tells two cases apart: -1 for no list and 0 for an empty one. A list of three
    // words is sent as 3, the words, then the two character sets as text.
    session.WriteRequestValue<int32_t>(stopWords == nullptr ? -1 : int32_t(stopWords->size()));
    if (stopWords != nullptr)
        for (const std::string& word : *stopWords) session.WriteRequestText(word);
    session.WriteRequestText(varnok4::CharSetToText(spaceChars));
    session.WriteRequestText(varnok4::CharSetToText(includeChars));
}

void TDataCursor::WriteTableDefinition(const TCreateTableParams& params, bool discardOnClose) {
    TDataSession& session = RemoteSession();
    session.WriteRequestValue<int32_t>(ServerHandle);
    session.WriteRequestText(TableName);
    session.WriteRequestValue<uint8_t>(InMemory ? 1 : 0);
    // The parameter decides whether the field is written; its value comes from the cursor's
    // member. CreateTableRemote includes it, AlterTableRemote leaves it out, and all later fields
    // move up accordingly.
    if (discardOnClose) session.WriteRequestValue<uint8_t>(DiscardOnClose ? 1 : 0);
    session.WriteRequestValue<uint16_t>(params.LanguageId);
    session.WriteRequestValue<uint16_t>(params.SortId);
    session.WriteRequestValue<uint16_t>(params.MajorVersion);
    session.WriteRequestValue<uint16_t>(params.MinorVersion);
    session.WriteRequestValue<uint8_t>(params.Encrypted ? 1 : 0);
    session.WriteRequestText(params.Password);
    session.WriteRequestText(params.Description);
    session.WriteRequestValue<uint16_t>(params.BlobBlockSize);
    session.WriteRequestValue<uint16_t>(uint16_t(params.FieldDefs.size()));
    std::array<uint8_t, FieldDescriptorSize> field{};
    for (const TFieldDescriptor& definition : params.FieldDefs) {
        // One buffer serves all fields in turn: each descriptor is encoded over the last one and
        // written out before the next.
        EncodeFieldDescriptor(definition, field.data());
        WriteRequestField(field.data(), FieldDescriptorSize);
    }
    session.WriteRequestValue<uint8_t>(params.IndexCount);
    std::array<uint8_t, IndexDescriptorSize> index{};
    // The bound is inclusive, because slot 0 is the primary index and IndexCount covers only the
    // others: a count of 2 sends the three slots 0, 1 and 2.
    for (int32_t slot = 0; slot <= params.IndexCount; ++slot) {
        EncodeIndexDescriptor(params.IndexDefs[size_t(slot)], index.data());
        WriteRequestField(index.data(), IndexDescriptorSize);
    }
    // The text index descriptor and its parameters are written only for servers from
    // ServerVersion304 on. The final flag follows directly after the indexes for an older one.
    if (session.GetServerVersion() >= ServerVersion304) {
        EncodeIndexDescriptor(params.IndexDefs[TextIndexSlot], index.data());
        WriteRequestField(index.data(), IndexDescriptorSize);
        // An empty stop word list is passed as null here and so travels as -1, not as 0.
        WriteTextIndexParams(params.StopWords.empty() ? nullptr : &params.StopWords,
                             CharSetFromBytes(params.SpaceChars), CharSetFromBytes(params.IncludeChars));
    }
    session.WriteRequestValue<uint8_t>(params.AllowNoPrimaryIndex ? 1 : 0);
}

void TDataCursor::CreateTableRemote(TCreateTableParams& params) {
    CheckClosed();
    CheckExclusive();
    CheckNotReadOnly();
    // Has to run before WriteTableDefinition: it writes the field offsets, stored sizes and key
    // sizes into `params`, which are then encoded. A bad definition raises here, before a request
    // is begun.
    ValidateTableDefinition({TableName, GetDatabaseName()}, params, 0, false);
    EnsureConnected();
    SetRequestCode(REQUEST_CREATETABLE);
    BeginRequest();
    WriteTableDefinition(params, true);
    // The overwrite flag is a field of the create request alone, so it follows the shared
    // definition instead of being part of it.
    RemoteSession().WriteRequestValue<uint8_t>(params.Overwrite ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

// The checks and validation have run; the server reports its progress and asks
// about lost data through callbacks while it works.
void TDataCursor::AlterTableRemote(const TAlterTableParams& params) {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(REQUEST_RESTRUCTURETABLE);
    BeginRequest();
    WriteTableDefinition(params, false);
    // These four fields extend the shared definition and must follow it in this order. The last
    // two tell the server which callbacks are wanted.
    session.WriteRequestValue<int32_t>(params.LastAutoIncValue);
    session.WriteRequestValue<uint8_t>(params.DeleteBackups ? 1 : 0);
    session.WriteRequestValue<uint8_t>(params.NotifyProgress ? 1 : 0);
    session.WriteRequestValue<uint8_t>(params.NotifyDataLost ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

void TDataCursor::LoadRemoteTextIndexParams() {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(REQUEST_TEXTINDEXPARAMS);
    BeginRequest();
    session.WriteRequestValue<int32_t>(ServerHandle);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    const int32_t count = session.ReadReplyValue<int32_t>();
    // Every word is a field of at least its length: a count the reply cannot hold is refused.
    if (count < 0 || count > session.ReplyBytesLeft() / 4) RaiseEngineError(VARNOK_UNCOMPRESS);
    std::vector<std::string> words;
    words.reserve(size_t(count));
    // The read limit is taken anew for each text, as the bytes left shrink with every word. The
    // two character sets follow the last word in the order they were written.
    for (int32_t i = 0; i < count; ++i) words.push_back(session.ReadReplyText(session.ReplyBytesLeft()));
    const varnok4::TCharSet space = varnok4::TextToCharSet(session.ReadReplyText(session.ReplyBytesLeft()));
    const varnok4::TCharSet include = varnok4::TextToCharSet(session.ReadReplyText(session.ReplyBytesLeft()));
    SetTextIndexParams(&words, space, include);
}

}  // namespace varnok3
