// The engine errors of generation 3: codes, constant names and message texts.
//
// Codes are 16-bit numbers in groups of 256 (8705 to 15878); 0 is success. One
// list below gives each code its constant name (`VARNOK_` and the name), its
// message (a "%s" per placeholder; nullptr when the code has no message of its own)
// and the context item (engine_errors.h) that fills each placeholder, in order. The
// constants and the error table are both made from it, so they cannot disagree.
// Code 11284 is the reply code with which a server announces a callback, not a
// failure; 11047 is also the code of an unknown OS error and of foreign exceptions.
#pragma once

#include <cstdint>

// X(code, name, message, context items...)
#define VARNOK3_ENGINE_ERRORS(X) \
    X(0, NONE, nullptr) \
    X(8705, BOF, "Beginning of table '%s' unexpectedly encountered", ciTableName) \
    X(8706, EOF, "End of table '%s' unexpectedly encountered", ciTableName) \
    X(8708, KEYORRECDELETED, "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", ciTableName) \
    X(8709, NOCURRREC, "No current record in the table '%s'", ciTableName) \
    X(8710, RECNOTFOUND, "Record not found in the table '%s'", ciTableName) \
    X(8711, ENDOFBLOB, "End of blob data in the table '%s' reached prematurely", ciTableName) \
    X(8961, HEADERCORRUPT, "Header information corrupt in the table '%s'", ciTableName) \
    X(8962, FILECORRUPT, "Data record buffers corrupt in the table '%s'", ciTableName) \
    X(8963, MEMOCORRUPT, "BLOB block buffers corrupt in the table '%s'", ciTableName) \
    X(8965, INDEXCORRUPT, "Index page buffers corrupt in the table '%s'", ciTableName) \
    X(9217, READERR, "Error reading from the table '%s'", ciTableName) \
    X(9218, WRITEERR, "Error writing to the table '%s'", ciTableName) \
    X(9220, FILEDELETEFAIL, "Cannot delete the table '%s'", ciTableName) \
    X(9221, FILENOACCESS, "Error accessing header information for the table '%s'", ciTableName) \
    X(9477, RECTOOBIG, "Maximum record size exceeded in the table '%s'", ciTableName) \
    X(9479, TABLEFULL, "The table '%s' is full and cannot contain any more data", ciTableName) \
    X(9482, INTERNALLIMIT, "Too many filters defined for the table '%s'", ciTableName) \
    X(9487, INDEXLIMIT, "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'", ciTableName) \
    X(9492, FLDLIMIT, "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'", ciTableName) \
    X(9494, OPENBLOBLIMIT, "Too many blobs opened in the table '%s'", ciTableName) \
    X(9498, BLOBLIMIT, "Too many blob fields or invalid blob block size specified for the table '%s'", ciTableName) \
    X(9729, KEYVIOL, "Duplicate key found in the index '%s' of the table '%s'", ciIndexName, ciTableName) \
    X(9730, MINVALERR, "The value for the field '%s' in the table '%s' is below the minimum allowable value", ciFieldName, ciTableName) \
    X(9731, MAXVALERR, "The value for the field '%s' in the table '%s' is above the maximum allowable value", ciFieldName, ciTableName) \
    X(9732, REQDERR, "A value must be provided for the field '%s' in the table '%s'", ciFieldName, ciTableName) \
    X(9985, OUTOFRANGE, "Invalid field number or name '%s' specified for the table '%s'", ciFieldName, ciTableName) \
    X(9993, PRIMARYKEYREDEFINE, "A primary index is already defined for the table '%s' and cannot be added again", ciTableName) \
    X(9998, INVALIDBLOBOFFSET, "Invalid blob offset into the table '%s' specified", ciTableName) \
    X(10000, INVALIDFLDTYPE, "Invalid field definition specified for the field '%s' in the table '%s'", ciFieldName, ciTableName) \
    X(10006, INVALIDVCHKSTRUCT, "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'", ciFieldName, ciTableName) \
    X(10010, INDEXNAMEREQUIRED, "The secondary index name is missing or not specified for the table '%s'", ciTableName) \
    X(10015, INVALIDPASSWORD, "Password provided for the table '%s' is invalid", ciTableName) \
    X(10022, INVALIDINDEXNAME, "Invalid secondary index name '%s' specified for the table '%s'", ciIndexName, ciTableName) \
    X(10023, INVALIDIDXDESC, "Invalid field number '%s' specified in the index '%s' for the table '%s'", ciFieldName, ciIndexName, ciTableName) \
    X(10026, INVALIDKEY, "Invalid key size specified in the index '%s' for the table '%s'", ciIndexName, ciTableName) \
    X(10027, INDEXEXISTS, "The secondary index '%s' already exists for the table '%s'", ciIndexName, ciTableName) \
    X(10029, INVALIDBLOBLEN, "Invalid blob length in the table '%s'", ciTableName) \
    X(10030, INVALIDBLOBHANDLE, "Invalid blob handle for the table '%s' specified", ciTableName) \
    X(10031, TABLEOPEN, "The table '%s' is already in use", ciTableName) \
    X(10038, INVALIDFIELDNAME, "Invalid or duplicate field name '%s' specified for the table '%s'", ciFieldName, ciTableName) \
    X(10050, NOSUCHFILTER, "Invalid filter handle specified for the table '%s'", ciTableName) \
    X(10051, INVALIDFILTER, "Filter error for the table '%s' - %s", ciTableName, ciMessageText) \
    X(10055, INVALIDINDEXDELETE, "The primary index cannot be removed from the table '%s'", ciTableName) \
    X(10241, LOCKED, "The table '%s' is already locked by another user", ciTableName) \
    X(10242, UNLOCKFAILED, "Cannot unlock table or record in the table '%s'", ciTableName) \
    X(10249, LOCKTIMEOUT, "General lock failure with the table '%s'", ciTableName) \
    X(10253, NEEDEXCLACCESS, "The table '%s' must be opened exclusively", ciTableName) \
    X(10258, RECLOCKFAILED, "Record in the table '%s' is in use by another user", ciTableName) \
    X(10498, NOTSUFFTABLERIGHTS, "Insufficient rights to the table '%s', a password is required", ciTableName) \
    X(10753, NOTABLOB, "Invalid blob field '%s' specified for the table '%s'", ciFieldName, ciTableName) \
    X(10758, NOTINITIALIZED, "The database engine is not initialized") \
    X(11010, OSENOENT, "Table '%s' does not exist", ciTableName) \
    X(11012, OSEMFILE, "Too many operating system files open while attempting to open the table '%s'", ciTableName) \
    X(11013, OSEACCES, "Access denied to table '%s'", ciTableName) \
    X(11014, OSEBADF, "Invalid operating system file handle for the table '%s'", ciTableName) \
    X(11016, OSENOMEM, "There is insufficient operating system memory available for the current operation") \
    X(11017, OSEINVMEM, "Invalid length for the in-memory table '%s'", ciTableName) \
    X(11023, OSENODEV, "Access denied to logical operating system device for the table '%s'", ciTableName) \
    X(11025, OSENOTSAM, "The table '%s' has been moved", ciTableName) \
    X(11047, OSUNKNOWN, "An unknown operating system error %s occurred with the table '%s'", ciOsErrorCode, ciTableName) \
    X(11276, REMOTECOMMLOST, "The connection to the database server at '%s' has been lost", ciRemoteAddress) \
    X(11279, REMOTEUNKNOWN, "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", ciMessageText, ciRemoteAddress) \
    X(11280, REMOTECONNECT, "A connection to the database server at '%s' cannot be established", ciRemoteAddress) \
    X(11281, REMOTENOLOGIN, "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", ciRemoteAddress) \
    X(11282, REMOTEMAXCONNECT, "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", ciRemoteAddress) \
    X(11283, REMOTEADDRESSBLOCK, "A connection to the database server at '%s' cannot be established, the client address is blocked", ciRemoteAddress) \
    X(11284, REMOTECALLBACK, nullptr) \
    X(11285, REMOTECALLBACKERR, "A server callback error occurred for the database server at '%s'", ciRemoteAddress) \
    X(11286, REMOTEVERSION, "A call to the database server at '%s' failed, the client engine version does not match the server", ciRemoteAddress) \
    X(11287, REMOTEINVLOGIN, "A connection to the database server at '%s' cannot be established, the login information provided is invalid", ciRemoteAddress) \
    X(11288, REMOTENOTAUTH, "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", ciUserName, ciDatabaseName, ciRemoteAddress) \
    X(11289, REMOTENOTADMIN, "The user '%s' is not authorized to perform administration functions on the database server at '%s'", ciUserName, ciRemoteAddress) \
    X(11290, REMOTEINVUSER, "The user name is either invalid or blank") \
    X(11291, REMOTENOUSER, "The user '%s' does not exist on the database server at '%s'", ciUserName, ciRemoteAddress) \
    X(11292, REMOTEDUPUSER, "The user '%s' already exists on the database server at '%s'", ciUserName, ciRemoteAddress) \
    X(11293, REMOTEINVDB, "The database name or directory is either invalid or blank") \
    X(11294, REMOTENODB, "The database '%s' does not exist on the database server at '%s'", ciDatabaseName, ciRemoteAddress) \
    X(11295, REMOTEDUPDB, "The database '%s' already exists on the database server at '%s'", ciDatabaseName, ciRemoteAddress) \
    X(11296, REMOTEINVDBUSER, "The database user name is either invalid or blank") \
    X(11297, REMOTENODBUSER, "The database user '%s' does not exist for the database '%s' on the database server at '%s'", ciUserName, ciDatabaseName, ciRemoteAddress) \
    X(11298, REMOTEDUPDBUSER, "The database user '%s' already exists for the database '%s' on the database server at '%s'", ciUserName, ciDatabaseName, ciRemoteAddress) \
    X(11299, REMOTEINVREQUEST, "An invalid or unknown request was made to the database server at '%s'", ciRemoteAddress) \
    X(11300, IMPORTERROR, "An error occurred during the import into the table '%s' - %s", ciTableName, ciMessageText) \
    X(11301, EXPORTERROR, "An error occurred during the export from the table '%s' - %s", ciTableName, ciMessageText) \
    X(11949, SQLPARSE, "SQL error - %s", ciMessageText) \
    X(12035, OLDVERSION, "The table '%s' is not the correct version", ciTableName) \
    X(12292, SEARCHCOLREQD, "Invalid field '%s' specified for the index '%s' in the table '%s'", ciFieldName, ciIndexName, ciTableName) \
    X(13060, TABLEEXISTS, "The table '%s' already exists", ciTableName) \
    X(15001, COMPRESS, "Error compressing data") \
    X(15002, UNCOMPRESS, "Error uncompressing data") \
    X(15878, CANNOTLOADLDDRV, "The language driver for the table '%s' is not available or installed", ciTableName)

namespace varnok3 {

// The enum is unscoped, so each constant is a plain name in `varnok3` and converts without a cast
// to the `uint16_t` that `RaiseEngineError`, `FindEngineError` and `GetErrorMessage` take. The
// fixed underlying type holds every code of the list, the highest being 15878, and a code above
// 65535 would not compile. A code that came in as a bare number need not match a constant: 8707
// falls in a gap between two rows, and the lookup then answers nullptr. Two rows with one name
// fail to compile here, but two rows with one code do not, and the search would then reach only
// the first of them.
enum TEngineErrorCode : uint16_t {
// Only the code and the name are used; the "..." swallows the message and the context items. That
// is why this header can stand before `TContextItem`: engine_errors.h includes it first and
// declares `ciTableName` and the others afterwards, and the dropped names never reach the compiler
// here. The name is used only as an operand of ##, so the preprocessor pastes it as written. This
// matters for the row named EOF, which is also a standard macro: it becomes `VARNOK_EOF` even
// where <cstdio> was included earlier, and a helper macro put in between would expand it first.
#define VARNOK3_ERROR_CODE(code, name, ...) VARNOK_##name = code,
    // The list calls the macro it is given once per row, so the row for 9729 becomes
    // `VARNOK_KEYVIOL = 9729,` and the first row `VARNOK_NONE = 0,`. The comma after the last row
    // is allowed in an enum. Every value is explicit, so the order of rows makes no difference
    // here, but it does in engine_error_table.cpp, which expands the same list into the array that
    // `FindEngineError` searches by halves. A new row must go in at its ascending place: a code
    // 8707 belongs between 8706 and 8708. The list macro stays defined for that second use, while
    // the helper is dropped at once.
    VARNOK3_ENGINE_ERRORS(VARNOK3_ERROR_CODE)
#undef VARNOK3_ERROR_CODE
};

}  // namespace varnok3
