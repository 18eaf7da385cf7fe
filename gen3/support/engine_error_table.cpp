// The table of generation 3's engine errors and the names of its remote requests.
#include "gen3/support/engine_errors.h"

#include <algorithm>
#include <iterator>

namespace varnok3 {

namespace {

// Sorted by code: `FindEngineError` searches it by halves.
constexpr TEngineErrorEntry ErrorTable[] = {
    {0, "NONE", nullptr, 0, {}},
    {8705, "BOF", "Beginning of table '%s' unexpectedly encountered", 1, {ciTableName}},
    {8706, "EOF", "End of table '%s' unexpectedly encountered", 1, {ciTableName}},
    {8708, "KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", 1, {ciTableName}},
    {8709, "NOCURRREC", "No current record in the table '%s'", 1, {ciTableName}},
    {8710, "RECNOTFOUND", "Record not found in the table '%s'", 1, {ciTableName}},
    {8711, "ENDOFBLOB", "End of blob data in the table '%s' reached prematurely", 1, {ciTableName}},
    {8961, "HEADERCORRUPT", "Header information corrupt in the table '%s'", 1, {ciTableName}},
    {8962, "FILECORRUPT", "Data record buffers corrupt in the table '%s'", 1, {ciTableName}},
    {8963, "MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", 1, {ciTableName}},
    {8965, "INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", 1, {ciTableName}},
    {9217, "READERR", "Error reading from the table '%s'", 1, {ciTableName}},
    {9218, "WRITEERR", "Error writing to the table '%s'", 1, {ciTableName}},
    {9220, "FILEDELETEFAIL", "Cannot delete the table '%s'", 1, {ciTableName}},
    {9221, "FILENOACCESS", "Error accessing header information for the table '%s'", 1, {ciTableName}},
    {9477, "RECTOOBIG", "Maximum record size exceeded in the table '%s'", 1, {ciTableName}},
    {9479, "TABLEFULL", "The table '%s' is full and cannot contain any more data", 1, {ciTableName}},
    {9482, "INTERNALLIMIT", "Too many filters defined for the table '%s'", 1, {ciTableName}},
    {9487, "INDEXLIMIT", "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'", 1, {ciTableName}},
    {9492, "FLDLIMIT", "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'", 1, {ciTableName}},
    {9494, "OPENBLOBLIMIT", "Too many blobs opened in the table '%s'", 1, {ciTableName}},
    {9498, "BLOBLIMIT", "Too many blob fields or invalid blob block size specified for the table '%s'", 1, {ciTableName}},
    {9729, "KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", 2, {ciIndexName, ciTableName}},
    {9730, "MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", 2, {ciFieldName, ciTableName}},
    {9731, "MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", 2, {ciFieldName, ciTableName}},
    {9732, "REQDERR", "A value must be provided for the field '%s' in the table '%s'", 2, {ciFieldName, ciTableName}},
    {9985, "OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", 2, {ciFieldName, ciTableName}},
    {9993, "PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", 1, {ciTableName}},
    {9998, "INVALIDBLOBOFFSET", "Invalid blob offset into the table '%s' specified", 1, {ciTableName}},
    {10000, "INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", 2, {ciFieldName, ciTableName}},
    {10006, "INVALIDVCHKSTRUCT", "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'", 2, {ciFieldName, ciTableName}},
    {10010, "INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", 1, {ciTableName}},
    {10015, "INVALIDPASSWORD", "Password provided for the table '%s' is invalid", 1, {ciTableName}},
    {10022, "INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", 2, {ciIndexName, ciTableName}},
    {10023, "INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", 3, {ciFieldName, ciIndexName, ciTableName}},
    {10026, "INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", 2, {ciIndexName, ciTableName}},
    {10027, "INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", 2, {ciIndexName, ciTableName}},
    {10029, "INVALIDBLOBLEN", "Invalid blob length in the table '%s'", 1, {ciTableName}},
    {10030, "INVALIDBLOBHANDLE", "Invalid blob handle for the table '%s' specified", 1, {ciTableName}},
    {10031, "TABLEOPEN", "The table '%s' is already in use", 1, {ciTableName}},
    {10038, "INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", 2, {ciFieldName, ciTableName}},
    {10050, "NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", 1, {ciTableName}},
    {10051, "INVALIDFILTER", "Filter error for the table '%s' - %s", 2, {ciTableName, ciMessageText}},
    {10055, "INVALIDINDEXDELETE", "The primary index cannot be removed from the table '%s'", 1, {ciTableName}},
    {10241, "LOCKED", "The table '%s' is already locked by another user", 1, {ciTableName}},
    {10242, "UNLOCKFAILED", "Cannot unlock table or record in the table '%s'", 1, {ciTableName}},
    {10249, "LOCKTIMEOUT", "General lock failure with the table '%s'", 1, {ciTableName}},
    {10253, "NEEDEXCLACCESS", "The table '%s' must be opened exclusively", 1, {ciTableName}},
    {10258, "RECLOCKFAILED", "Record in the table '%s' is in use by another user", 1, {ciTableName}},
    {10498, "NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", 1, {ciTableName}},
    {10753, "NOTABLOB", "Invalid blob field '%s' specified for the table '%s'", 2, {ciFieldName, ciTableName}},
    {10758, "NOTINITIALIZED", "The database engine is not initialized", 0, {}},
    {11010, "OSENOENT", "Table '%s' does not exist", 1, {ciTableName}},
    {11012, "OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", 1, {ciTableName}},
    {11013, "OSEACCES", "Access denied to table '%s'", 1, {ciTableName}},
    {11014, "OSEBADF", "Invalid operating system file handle for the table '%s'", 1, {ciTableName}},
    {11016, "OSENOMEM", "There is insufficient operating system memory available for the current operation", 0, {}},
    {11017, "OSEINVMEM", "Invalid length for the in-memory table '%s'", 1, {ciTableName}},
    {11023, "OSENODEV", "Access denied to logical operating system device for the table '%s'", 1, {ciTableName}},
    {11025, "OSENOTSAM", "The table '%s' has been moved", 1, {ciTableName}},
    {11047, "OSUNKNOWN", "An unknown operating system error %s occurred with the table '%s'", 2, {ciOsErrorCode, ciTableName}},
    {11276, "REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", 1, {ciRemoteAddress}},
    {11279, "REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", 2, {ciMessageText, ciRemoteAddress}},
    {11280, "REMOTECONNECT", "A connection to the database server at '%s' cannot be established", 1, {ciRemoteAddress}},
    {11281, "REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", 1, {ciRemoteAddress}},
    {11282, "REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", 1, {ciRemoteAddress}},
    {11283, "REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", 1, {ciRemoteAddress}},
    {11284, "REMOTECALLBACK", nullptr, 0, {}},
    {11285, "REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", 1, {ciRemoteAddress}},
    {11286, "REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", 1, {ciRemoteAddress}},
    {11287, "REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", 1, {ciRemoteAddress}},
    {11288, "REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", 3, {ciUserName, ciDatabaseName, ciRemoteAddress}},
    {11289, "REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", 2, {ciUserName, ciRemoteAddress}},
    {11290, "REMOTEINVUSER", "The user name is either invalid or blank", 0, {}},
    {11291, "REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", 2, {ciUserName, ciRemoteAddress}},
    {11292, "REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", 2, {ciUserName, ciRemoteAddress}},
    {11293, "REMOTEINVDB", "The database name or directory is either invalid or blank", 0, {}},
    {11294, "REMOTENODB", "The database '%s' does not exist on the database server at '%s'", 2, {ciDatabaseName, ciRemoteAddress}},
    {11295, "REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", 2, {ciDatabaseName, ciRemoteAddress}},
    {11296, "REMOTEINVDBUSER", "The database user name is either invalid or blank", 0, {}},
    {11297, "REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", 3, {ciUserName, ciDatabaseName, ciRemoteAddress}},
    {11298, "REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", 3, {ciUserName, ciDatabaseName, ciRemoteAddress}},
    {11299, "REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", 1, {ciRemoteAddress}},
    {11300, "IMPORTERROR", "An error occurred during the import into the table '%s' - %s", 2, {ciTableName, ciMessageText}},
    {11301, "EXPORTERROR", "An error occurred during the export from the table '%s' - %s", 2, {ciTableName, ciMessageText}},
    {11949, "SQLPARSE", "SQL error - %s", 1, {ciMessageText}},
    {12035, "OLDVERSION", "The table '%s' is not the correct version", 1, {ciTableName}},
    {12292, "SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", 3, {ciFieldName, ciIndexName, ciTableName}},
    {13060, "TABLEEXISTS", "The table '%s' already exists", 1, {ciTableName}},
    {15001, "COMPRESS", "Error compressing data", 0, {}},
    {15002, "UNCOMPRESS", "Error uncompressing data", 0, {}},
    {15878, "CANNOTLOADLDDRV", "The language driver for the table '%s' is not available or installed", 1, {ciTableName}},
};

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

std::span<const TEngineErrorEntry> EngineErrorTable() { return ErrorTable; }

const TEngineErrorEntry* FindEngineError(uint16_t code) {
    const auto* entry = std::lower_bound(std::begin(ErrorTable), std::end(ErrorTable), code,
                                         [](const TEngineErrorEntry& e, uint16_t c) { return e.Code < c; });
    return (entry != std::end(ErrorTable) && entry->Code == code) ? entry : nullptr;
}

std::string ErrorCodeName(uint16_t code) {
    const TEngineErrorEntry* entry = FindEngineError(code);
    return entry ? std::string("VARNOK_") + entry->Name : std::string();
}

std::string RequestName(uint16_t code) {
    if (code >= std::size(RequestNames) || !RequestNames[code]) return {};
    return std::string("REQUEST_") + RequestNames[code];
}

}  // namespace varnok3
