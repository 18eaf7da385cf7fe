// The codes of generation 3's engine errors, by their constant names.
//
// Codes are 16-bit numbers in groups of 256; each has a message text and a
// constant name (engine_errors.h gives both). 0 is success.
#pragma once

#include <cstdint>

namespace varnok3 {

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
constexpr uint16_t VARNOK_FILEDELETEFAIL = 9220;
constexpr uint16_t VARNOK_FILENOACCESS = 9221;
constexpr uint16_t VARNOK_RECTOOBIG = 9477;
constexpr uint16_t VARNOK_TABLEFULL = 9479;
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
constexpr uint16_t VARNOK_INVALIDINDEXDELETE = 10055;
constexpr uint16_t VARNOK_LOCKED = 10241;
constexpr uint16_t VARNOK_UNLOCKFAILED = 10242;
constexpr uint16_t VARNOK_LOCKTIMEOUT = 10249;
constexpr uint16_t VARNOK_NEEDEXCLACCESS = 10253;
constexpr uint16_t VARNOK_RECLOCKFAILED = 10258;
constexpr uint16_t VARNOK_NOTSUFFTABLERIGHTS = 10498;
constexpr uint16_t VARNOK_NOTABLOB = 10753;
constexpr uint16_t VARNOK_NOTINITIALIZED = 10758;
constexpr uint16_t VARNOK_OSENOENT = 11010;
constexpr uint16_t VARNOK_OSEMFILE = 11012;
constexpr uint16_t VARNOK_OSEACCES = 11013;
constexpr uint16_t VARNOK_OSEBADF = 11014;
constexpr uint16_t VARNOK_OSENOMEM = 11016;
constexpr uint16_t VARNOK_OSEINVMEM = 11017;
constexpr uint16_t VARNOK_OSENODEV = 11023;
constexpr uint16_t VARNOK_OSENOTSAM = 11025;
constexpr uint16_t VARNOK_OSUNKNOWN = 11047;
constexpr uint16_t VARNOK_REMOTECOMMLOST = 11276;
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
constexpr uint16_t VARNOK_REMOTEINVREQUEST = 11299;
constexpr uint16_t VARNOK_IMPORTERROR = 11300;
constexpr uint16_t VARNOK_EXPORTERROR = 11301;
constexpr uint16_t VARNOK_SQLPARSE = 11949;
constexpr uint16_t VARNOK_OLDVERSION = 12035;
constexpr uint16_t VARNOK_SEARCHCOLREQD = 12292;
constexpr uint16_t VARNOK_TABLEEXISTS = 13060;
constexpr uint16_t VARNOK_COMPRESS = 15001;
constexpr uint16_t VARNOK_UNCOMPRESS = 15002;
constexpr uint16_t VARNOK_CANNOTLOADLDDRV = 15878;

}  // namespace varnok3
