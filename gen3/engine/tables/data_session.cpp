// The engine session of generation 3, local side.
#include "gen3/engine/tables/data_session.h"

#include <algorithm>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "platform/sametext.h"
#include "platform/sockets.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/os_files.h"
#include "gen3/support/support_routines.h"
#include "gen4/support/memory.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

// Passwords are bounded texts.
std::string_view BoundedPassword(std::string_view password) { return password.substr(0, MaxBoundedTextLength); }

}  // namespace

// The current directory is read once, here, so a later change of it does not move the folder that
// OpenDatabase falls back to.
TDataSession::TDataSession(int32_t sessionId)
    : Id(sessionId), StartDir(varnok4::AddTrailingBackslash(varnok4::CurrentDirectory())) {}

TDataSession::~TDataSession() {
    // Runs first, while the session is still whole.
    SessionEnding(this);
    if (RemoteFlag) {
        // The server keeps the remote passwords and ends what the session left
        // open; nothing is sent while ending, and nothing connects again (the
        // cursors of the databases freed below close without their server).
        Disconnect();
        Ending = true;
        varnok4::WipeText(RemotePassword);
    }
    RemoveLocalPasswords();
    // The databases go before the remote buffers and before the members are destroyed, because
    // closing directories and cursors can still call back into this session.
    FreeDatabases();
    FreeRemoteBuffers();
}

// ---- Databases ----------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDatabase(const std::string& name, const std::string& directory,
                                           bool attachOnly) {
    // A remote session ignores the directory argument; the server finds the database by its name.
    if (RemoteFlag) return OpenRemoteDatabase(name, attachOnly);
    std::string path = varnok4::AddTrailingBackslash(directory);
    // A database named Memory keeps its empty path, so all local opens of it without a folder meet
    // in one directory object.
    if (path.empty() && !platform::SameText(Trimmed(name), "Memory")) path = StartDir;
    // The match is by path, not by name: opening the same folder under a second name returns the
    // first object, which keeps its first name.
    for (const auto& open : Directories) {
        if (platform::SameText(open->Path(), path)) {
            open->AddReference();
            return *open;
        }
    }
    auto made = std::make_unique<TDataDirectory>(*this);
    made->SetName(name);
    made->SetPath(path);
    made->AddReference();
    Directories.push_back(std::move(made));
    // The list holds pointers, so the returned reference stays valid when the vector grows; it
    // ends when the count reaches 0 or the session frees its databases.
    return *Directories.back();
}

// Here the match is by trimmed name without case, since a remote database has no local path. A
// reused directory only gains a reference; no open request is sent.
TDataDirectory& TDataSession::OpenRemoteDatabase(const std::string& name, bool attachOnly) {
    if (!attachOnly) EnsureConnected();
    for (const auto& open : Directories) {
        if (platform::SameText(Trimmed(open->Name()), Trimmed(name))) {
            open->AddReference();
            return *open;
        }
    }
    auto made = std::make_unique<TDataDirectory>(*this);
    made->SetName(name);
    // With attachOnly nothing is sent and no server handle is set. Otherwise the directory joins
    // the list only after the server has answered, so a refused open leaves the list as it was.
    if (!attachOnly) {
        SetRequestCode(REQUEST_OPENDATADIR);
        BeginRequest();
        WriteRequestText(name);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
        made->SetServerHandle(ReadReplyValue<uint32_t>());
    }
    made->AddReference();
    Directories.push_back(std::move(made));
    return *Directories.back();
}

void TDataSession::CloseDatabase(TDataDirectory* directory, bool localOnly) {
    auto entry = std::find_if(Directories.begin(), Directories.end(),
                              [&](const auto& open) { return open.get() == directory; });
    // The pointer is compared before it is used, so null or a directory already freed is ignored
    // without being dereferenced.
    if (entry == Directories.end() || directory->ReferenceCount() == 0) return;
    directory->ReleaseReference();
    // Two opens need two closes: the first takes the count from 2 to 1 and returns here, and the
    // second goes on to free the directory.
    if (directory->ReferenceCount() != 0) return;
    if (RemoteFlag && !localOnly) {
        try {
            EnsureConnected();
            SetRequestCode(REQUEST_CLOSEDATADIR);
            BeginRequest();
            WriteRequestValue<uint32_t>(directory->ServerHandle());
            FinishRequest();
            SendAndWait();
            CheckReplyError();
        } catch (...) {
            // The server frees the database with the session; closing goes on.
        }
    }
    // Out of the list before it is freed: what its statements and cursors let
    // go of meanwhile may close other databases of the list.
    std::unique_ptr<TDataDirectory> closing = std::move(*entry);
    Directories.erase(entry);
    closing.reset();
}

// Frees from the back whatever the reference counts say, and sends no close requests itself. Each
// entry leaves the list before it is destroyed and the loop tests the list afresh, because freeing
// one database may close others.
void TDataSession::FreeDatabases() {
    while (!Directories.empty()) {
        std::unique_ptr<TDataDirectory> closing = std::move(Directories.back());
        Directories.pop_back();
        closing.reset();
    }
}

// ---- Settings -------------------------------------------------------------------

uint16_t TDataSession::GetProgressStep() const {
    // The zero test also guards the division. The default of 20 steps gives 5 percent; 30 steps
    // give 3, as the remainder is dropped.
    const uint16_t steps = SessionSettings.ProgressSteps;
    return steps == 0 ? 100 : uint16_t(100 / steps);
}

// ---- Server hooks ---------------------------------------------------------------

void TDataSession::DoResolveMemoryDatabase(std::string& directory) const {
    if (!OnResolveMemoryDatabase) return;
    OnResolveMemoryDatabase(directory);
    // Taking the smaller size means the text is only ever cut, never padded.
    directory.resize(std::min(directory.size(), MaxBoundedTextLength));
}

void TDataSession::DoResolveDatabase(std::string_view name, std::string& directory) const {
    if (!OnResolveDatabase) return;
    OnResolveDatabase(name, directory);
    directory.resize(std::min(directory.size(), MaxBoundedTextLength));
}

void TDataSession::DoGetDatabaseRights(std::string_view name, uint32_t& rights) const {
    if (OnGetDatabaseRights) OnGetDatabaseRights(name, rights);
}

// Nothing is caught here, so an exception raised by the routine reaches the caller and stops the
// statement.
void TDataSession::DoCheckRights(std::string_view directory, uint8_t accessKind) const {
    if (OnCheckRights) OnCheckRights(directory, accessKind);
}

// ---- The folder for temporary files ------------------------------------------------

void TDataSession::SetPrivateDir(std::string_view text) { PrivateFolder = varnok4::AddTrailingBackslash(text); }

std::string TDataSession::GetPrivateDir() const {
    if (!PrivateFolder.empty()) return PrivateFolder;
    std::string folder = PrivateTempFolder();
    // The error carries the temporary directory in its TableName field, as there is no table to
    // name.
    if (folder.empty()) RaiseEngineError(uint16_t(MapOsError()), {.TableName = varnok4::TempDirectory()});
    return folder;
}

// ---- Table passwords ----------------------------------------------------------------

void TDataSession::SendPasswordRequest(uint16_t code, const std::string_view* password) {
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    // A null pointer writes no field at all, while an empty password still writes a field of
    // length 0.
    if (password) WriteRequestText(*password);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

void TDataSession::AddPassword(std::string_view password) {
    // Cut before both the sending and the comparison: a text of 300 characters is held as its
    // first 255, and adding it again finds that entry.
    password = BoundedPassword(password);
    if (RemoteFlag) return SendPasswordRequest(REQUEST_ADDPASSWORD, &password);
    if (password.empty() || PasswordExists(password)) return;
    Passwords.emplace_back(password);
}

void TDataSession::RemovePassword(std::string_view password) {
    if (RemoteFlag) {
        password = BoundedPassword(password);
        return SendPasswordRequest(REQUEST_DELPASSWORD, &password);
    }
    auto entry = std::find(Passwords.begin(), Passwords.end(), BoundedPassword(password));
    if (entry == Passwords.end()) return;
    // Wiped while the entry still exists; erasing alone would leave the characters in freed
    // memory.
    varnok4::WipeText(*entry);
    Passwords.erase(entry);
}

void TDataSession::RemoveAllPasswords() {
    if (RemoteFlag) return SendPasswordRequest(REQUEST_DELALLPASSWORDS, nullptr);
    RemoveLocalPasswords();
}

// Kept apart from RemoveAllPasswords so that the destructor can clear the list without sending a
// request.
void TDataSession::RemoveLocalPasswords() {
    for (std::string& password : Passwords) varnok4::WipeText(password);
    Passwords.clear();
}

// Searches the local list only; the server is not asked.
bool TDataSession::PasswordExists(std::string_view password) const {
    return std::find(Passwords.begin(), Passwords.end(), BoundedPassword(password)) != Passwords.end();
}

}  // namespace varnok3
