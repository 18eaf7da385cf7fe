// Engine error codes.
//
// Every engine failure is one of these 16-bit numbers, raised through
// `TDataEngine::RaiseEngineError`. The numbers come in groups of 256 (8705 to
// 15878) and are shared with remote peers and with programs that test for them,
// so they never change. The message text and constant name of each code live in
// the error table (engine_error_table.cpp); codes 11299 to 11307 have a message
// but no constant name, and 11284 is the result code of a server callback, not an
// error.
#pragma once

#include <cstdint>

// The OS error codes 11010 to 11047 (`VARNOK_OSENOENT` ... `VARNOK_OSUNKNOWN`) come
// from the OS layer, which maps operating-system errors to them.
#include "gen4/support/os.h"

namespace varnok4 {

constexpr uint16_t VARNOK_NONE = 0;
constexpr uint16_t VARNOK_BOF = 8705;
constexpr uint16_t VARNOK_EOF = 8706;
constexpr uint16_t VARNOK_KEYORRECDELETED = 8708;
constexpr uint16_t VARNOK_NOCURRREC = 8709;
constexpr uint16_t VARNOK_RECNOTFOUND = 8710;
constexpr uint16_t VARNOK_ENDOFBLOB = 8711;
constexpr uint16_t VARNOK_HEADERCORRUPT = 8961;
constexpr uint16_t VARNOK_FILECORRUPT = 8962;
constexpr uint16_t VARNOK_MEMOCORRUPT = 8963;
constexpr uint16_t VARNOK_INDEXCORRUPT = 8965;
constexpr uint16_t VARNOK_READERR = 9217;
constexpr uint16_t VARNOK_WRITEERR = 9218;
constexpr uint16_t VARNOK_RECTOOBIG = 9477;
constexpr uint16_t VARNOK_TABLEFULL = 9479;
constexpr uint16_t VARNOK_DATABASEFULL = 9480;
constexpr uint16_t VARNOK_INTERNALLIMIT = 9482;
constexpr uint16_t VARNOK_INDEXLIMIT = 9487;
constexpr uint16_t VARNOK_FLDLIMIT = 9492;
constexpr uint16_t VARNOK_OPENBLOBLIMIT = 9494;
constexpr uint16_t VARNOK_BLOBLIMIT = 9498;
constexpr uint16_t VARNOK_KEYVIOL = 9729;
constexpr uint16_t VARNOK_MINVALERR = 9730;
constexpr uint16_t VARNOK_MAXVALERR = 9731;
constexpr uint16_t VARNOK_REQDERR = 9732;
constexpr uint16_t VARNOK_OUTOFRANGE = 9985;
constexpr uint16_t VARNOK_PRIMARYKEYREDEFINE = 9993;
constexpr uint16_t VARNOK_INVALIDBLOBOFFSET = 9998;
constexpr uint16_t VARNOK_INVALIDFLDTYPE = 10000;
constexpr uint16_t VARNOK_INVALIDVCHKSTRUCT = 10006;
constexpr uint16_t VARNOK_INDEXNAMEREQUIRED = 10010;
constexpr uint16_t VARNOK_INVALIDPASSWORD = 10015;
constexpr uint16_t VARNOK_INVALIDINDEXNAME = 10022;
constexpr uint16_t VARNOK_INVALIDIDXDESC = 10023;
constexpr uint16_t VARNOK_INVALIDKEY = 10026;
constexpr uint16_t VARNOK_INDEXEXISTS = 10027;
constexpr uint16_t VARNOK_INVALIDBLOBLEN = 10029;
constexpr uint16_t VARNOK_INVALIDBLOBHANDLE = 10030;
constexpr uint16_t VARNOK_TABLEOPEN = 10031;
constexpr uint16_t VARNOK_INVALIDFIELDNAME = 10038;
constexpr uint16_t VARNOK_NOSUCHFILTER = 10050;
constexpr uint16_t VARNOK_INVALIDFILTER = 10051;
constexpr uint16_t VARNOK_LOCKREADLOCK = 10221;
constexpr uint16_t VARNOK_LOCKREADUNLOCK = 10222;
constexpr uint16_t VARNOK_LOCKWRITELOCK = 10223;
constexpr uint16_t VARNOK_LOCKWRITEUNLOCK = 10224;
constexpr uint16_t VARNOK_READLOCK = 10225;
constexpr uint16_t VARNOK_READUNLOCK = 10226;
constexpr uint16_t VARNOK_WRITELOCK = 10227;
constexpr uint16_t VARNOK_WRITEUNLOCK = 10228;
constexpr uint16_t VARNOK_TRANSLOCK = 10229;
constexpr uint16_t VARNOK_TRANSUNLOCK = 10230;
constexpr uint16_t VARNOK_LOCKED = 10241;
constexpr uint16_t VARNOK_UNLOCKFAILED = 10242;
constexpr uint16_t VARNOK_NEEDEXCLACCESS = 10253;
constexpr uint16_t VARNOK_RECLOCKFAILED = 10258;
constexpr uint16_t VARNOK_NOTSUFFTABLERIGHTS = 10498;
constexpr uint16_t VARNOK_NOTABLOB = 10753;
constexpr uint16_t VARNOK_REMOTECOMMLOST = 11276;
constexpr uint16_t VARNOK_REMOTEENCRYPTREQ = 11277;
constexpr uint16_t VARNOK_REMOTEUNKNOWN = 11279;
constexpr uint16_t VARNOK_REMOTECONNECT = 11280;
constexpr uint16_t VARNOK_REMOTENOLOGIN = 11281;
constexpr uint16_t VARNOK_REMOTEMAXCONNECT = 11282;
constexpr uint16_t VARNOK_REMOTEADDRESSBLOCK = 11283;
constexpr uint16_t VARNOK_REMOTECALLBACK = 11284;
constexpr uint16_t VARNOK_REMOTECALLBACKERR = 11285;
constexpr uint16_t VARNOK_REMOTEVERSION = 11286;
constexpr uint16_t VARNOK_REMOTEINVLOGIN = 11287;
constexpr uint16_t VARNOK_REMOTENOTAUTH = 11288;
constexpr uint16_t VARNOK_REMOTENOTADMIN = 11289;
constexpr uint16_t VARNOK_REMOTEINVUSER = 11290;
constexpr uint16_t VARNOK_REMOTENOUSER = 11291;
constexpr uint16_t VARNOK_REMOTEDUPUSER = 11292;
constexpr uint16_t VARNOK_REMOTEINVDB = 11293;
constexpr uint16_t VARNOK_REMOTENODB = 11294;
constexpr uint16_t VARNOK_REMOTEDUPDB = 11295;
constexpr uint16_t VARNOK_REMOTEINVDBUSER = 11296;
constexpr uint16_t VARNOK_REMOTENODBUSER = 11297;
constexpr uint16_t VARNOK_REMOTEDUPDBUSER = 11298;
constexpr uint16_t VARNOK_REMOTEINVREQUEST = 11308;
constexpr uint16_t VARNOK_IMPORTERROR = 11309;
constexpr uint16_t VARNOK_EXPORTERROR = 11310;
constexpr uint16_t VARNOK_LOADSTREAMERROR = 11312;
constexpr uint16_t VARNOK_SAVESTREAMERROR = 11313;
constexpr uint16_t VARNOK_TRIGGERERROR = 11314;
constexpr uint16_t VARNOK_SQLPARSE = 11949;
constexpr uint16_t VARNOK_SQLEXEC = 11950;
constexpr uint16_t VARNOK_OLDVERSION = 12035;
constexpr uint16_t VARNOK_BADSIGNATURE = 12036;
constexpr uint16_t VARNOK_SEARCHCOLREQD = 12292;
constexpr uint16_t VARNOK_TABLEEXISTS = 13060;
constexpr uint16_t VARNOK_COMPRESS = 15001;
constexpr uint16_t VARNOK_UNCOMPRESS = 15002;
constexpr uint16_t VARNOK_CANNOTLOADLDDRV = 15878;

}  // namespace varnok4
