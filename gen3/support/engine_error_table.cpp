// The table of generation 3's engine errors and the names of its remote requests.
#include "gen3/support/engine_errors.h"

#include <algorithm>
#include <iterator>

namespace varnok3 {

namespace {

// Counts the context items of a row at compile time; the values themselves are ignored. A row
// without items calls it with no arguments and gets 0, while KEYVIOL, with index and table name,
// gets 2. The count is needed because unused places in `Items` are zero, which is also the value
// of `ciRemoteAddress`. It counts the listed items, not the "%s" in the message: with fewer items
// than placeholders, `GetErrorMessage` leaves the surplus "%s" standing in the text.
template <typename... TItems>
constexpr uint8_t CountItems(TItems...) {
    // The cast loses nothing, since a row with more than the three items that `Items` holds does
    // not compile.
    return uint8_t(sizeof...(TItems));
}

// Sorted by code (as the list is): `FindEngineError` searches it by halves.
constexpr TEngineErrorEntry ErrorTable[] = {
#define VARNOK3_ERROR_ENTRY(code, name, message, ...) \
    {code, #name, message, CountItems(__VA_ARGS__), {__VA_ARGS__}},
    VARNOK3_ENGINE_ERRORS(VARNOK3_ERROR_ENTRY)
#undef VARNOK3_ERROR_ENTRY
};

// Counts all rows, including those without a message, such as 0 and 11284. Adding or removing a
// row stops the build until this number is changed too. Only the count is checked: a row out of
// order still compiles and can make the search miss codes.
static_assert(std::size(ErrorTable) == 92);

// Request names by code; nullptr where a code has no name.
constexpr const char* RequestNames[] = {
    "RECONNECT", "LOGIN", "LOGOUT", "SESSIONPARAMS", "GETTABLENAMES", "OPENDATADIR",
    "CLOSEDATADIR", "ADDPASSWORD", "DELPASSWORD", "DELALLPASSWORDS", "GETDBNAMES", "STARTTXN",
    "COMMITTXN", "ROLLBACKTXN", "CREATECURSOR", "OPENCURSOR", "CLOSECURSOR", "CLONECURSOR",
    "FREECURSOR", "SETINDEXNAME", "SETTOBEGIN", "SETTOEND", "SETTORECNO", "SETTOCURSOR",
    "GETCURRECORD", "CLONECURRECORD", "GETNEXTRECORD", "GETPRIORRECORD", "APPENDRECORD", "MODIFYRECORD",
    "DELETERECORD", "FLUSHBUFFERS", "FLUSHOSBUFFERS", "REFRESH", "SETTOBOOKMARK", "FIND",
    "SETRANGE", "RESETRANGE", "TABLEISLOCKED", "RECORDISLOCKED", "WRITELOCKTABLE", "WRITEUNLOCKTABLE",
    "WRITEUNLOCKRECORD", "LOCKSEMAPHORE", "UNLOCKSEMAPHORE", "GETDATAHEADER", "TABLEEXISTS", "PROGRESSCALLBACK",
    "CREATETABLE", "RESTRUCTURETABLE", "REPAIRTABLE", "UPGRADETABLE", "EMPTYTABLE", "DELETETABLE",
    "RENAMETABLE", "OPTIMIZETABLE", "COPYTABLE", "ADDPRIMARYINDEX", "ADDSECONDARYINDEX", "DELETEINDEX",
    "DELETEALLINDEXES", "SUPPRESSAUTOINC", "OPENBLOB", "FREEBLOB", "FREEALLBLOBS", "GETBLOB",
    "PUTBLOB", "TRUNCATEBLOB", "GETBLOBSIZE", "ADDEXPRFILTER", "ADDCALLBACKFILTER", "DROPFILTER",
    "ACTIVATEFILTER", "DEACTIVATEFILTER", "GETFILTEROPTIMIZELEVEL", "CALLBACKRESPONSE", "CREATESTMT", "PREPARESTMT",
    "SETSTMTPARAMS", "EXECUTESTMT", "FREESTMT", "SAVERESULT", "CONNECTPARAMS", "BEGINBUFFERLOAD",
    "ENDBUFFERLOAD", "BEGINBUFFERSAVE", "ENDBUFFERSAVE", "GETUSERNAMES", "ADDUSER", "MODIFYUSER",
    "DELETEUSER", "GETUSER", "ADDDB", "MODIFYDB", "DELETEDB", "GETDB",
    "GETDBUSERNAMES", "ADDDBUSER", "MODIFYDBUSER", "DELETEDBUSER", "GETDBUSER", "MODIFYCONFIG",
    "GETCONFIG", "GETLOG", "STARTSERVER", "STOPSERVER", "GETUPTIME", "GETMEMORYUSAGE",
    "GETMAINPORT", "GETADMINPORT", "GETSESSIONS", "GETCONNECTEDSESSIONS", "GETSESSIONINFO", "DISCONNECTSESSION",
    "REMOVESESSION", "IMPORTTABLE", "EXPORTTABLE", nullptr, nullptr, nullptr,
    "TEXTINDEXPARAMS", "BACKUPTABLE", "RESTORETABLE", "READRECORDBLOCK", "CANCELRECORD", "GETMAINADDRESS",
    "GETADMINADDRESS", "GETSERVERNAME", "SETTORECBUF", "READNEXTRECORDBLOCK", "READPRIORRECORDBLOCK", "READFIRSTRECORDBLOCK",
    "READLASTRECORDBLOCK", "READABSOLUTERECORDBLOCK", "READBOOKMARKRECORDBLOCK", "REFRESHRECORDBLOCK", "ADDRECORDBLOCK", "UPDATERECORDBLOCK",
    "DELETERECORDBLOCK",
};

}  // namespace

// The span points into a constant array that lasts as long as the program, so callers may keep it
// and free nothing.
std::span<const TEngineErrorEntry> EngineErrorTable() { return ErrorTable; }

// A row found does not promise a text: codes 0 and 11284 have rows whose `Message` is nullptr, so
// `GetErrorMessage` tests both the pointer and the message.
const TEngineErrorEntry* FindEngineError(uint16_t code) {
    // Stops at the first row whose code is not below the one sought: 9729 lands on its own row,
    // 8707 on the row of 8708, and 20000 at the end of the table.
    const auto* entry = std::lower_bound(std::begin(ErrorTable), std::end(ErrorTable), code,
                                         [](const TEngineErrorEntry& e, uint16_t c) { return e.Code < c; });
    // The end must be tested before the row is read, as there is no row there. The comparison then
    // turns a near miss, such as 8708 for 8707, into nullptr.
    return (entry != std::end(ErrorTable) && entry->Code == code) ? entry : nullptr;
}

// Works from the table alone and leaves the error context untouched, so it needs no lock. Code 0
// gives "VARNOK_NONE", not an empty text.
std::string ErrorCodeName(uint16_t code) {
    const TEngineErrorEntry* entry = FindEngineError(code);
    // The name comes from the same list entry as the enum constant, so the text matches the
    // constant's spelling. A code with no message still has its name: 11284 gives
    // "VARNOK_REMOTECALLBACK".
    return entry ? std::string("VARNOK_") + entry->Name : std::string();
}

// The code is the position in `RequestNames`: 0 gives "REQUEST_RECONNECT" and 138, the last,
// "REQUEST_DELETERECORDBLOCK". Removing or inserting an entry would therefore rename every code
// after it.
std::string RequestName(uint16_t code) {
    // The range test must come first, as it guards the array access. Codes 117 to 119 are the
    // nullptr entries; they keep TEXTINDEXPARAMS at 120, and without the second test a null
    // pointer would be appended to the string.
    if (code >= std::size(RequestNames) || !RequestNames[code]) return {};
    return std::string("REQUEST_") + RequestNames[code];
}

}  // namespace varnok3
