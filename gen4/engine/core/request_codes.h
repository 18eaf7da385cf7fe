// The request codes of the remote protocol, one table for the client, the
// server and the engine layers that build requests.
//
// A request names its operation with a 16-bit code, mostly multiples of 10, with
// later additions on the units between them. `VARNOK_REQUEST_CODES` lists every
// code that has a name, in ascending order; the constants below and `RequestName`
// (engine_errors.h) are both made from it, so a code and its name cannot drift
// apart. Code 840 (a user changing the own password) has no name.
//
// While a request runs, the server may answer with result 11284 and a callback
// message instead of the final reply; `TServerCallbackKind` is its first field.
#pragma once

#include <cstdint>

namespace varnok4 {

// X(name without the REQUEST_ prefix, code), ascending by code.
#define VARNOK_REQUEST_CODES(X) \
    X(CONNECTPARAMS, 0) \
    X(PING, 1) \
    X(RECONNECT, 10) \
    X(LOGIN, 20) \
    X(LOGOUT, 30) \
    X(SESSIONPARAMS, 40) \
    X(DELALLMEMTABLES, 41) \
    X(GETTABLENAMES, 50) \
    X(OPENDATADIR, 60) \
    X(CLOSEDATADIR, 70) \
    X(ADDPASSWORD, 80) \
    X(DELPASSWORD, 90) \
    X(DELALLPASSWORDS, 100) \
    X(STARTTRANS, 110) \
    X(COMMITTRANS, 120) \
    X(ROLLBACKTRANS, 130) \
    X(BACKUP, 131) \
    X(BACKUPINFO, 132) \
    X(RESTORE, 133) \
    X(CREATECURSOR, 140) \
    X(OPENCURSOR, 150) \
    X(CLOSECURSOR, 160) \
    X(FREECURSOR, 170) \
    X(SETINDEXNAME, 180) \
    X(SETTOBEGIN, 190) \
    X(SETTOEND, 200) \
    X(SETTORECNO, 210) \
    X(SETTOCURSOR, 220) \
    X(GETCURRECORD, 230) \
    X(CLONECURRECORD, 240) \
    X(GETNEXTRECORD, 250) \
    X(GETPRIORRECORD, 260) \
    X(APPENDRECORD, 270) \
    X(MODIFYRECORD, 280) \
    X(DELETERECORD, 290) \
    X(CANCELRECORD, 300) \
    X(FLUSHBUFFERS, 310) \
    X(FLUSHOSBUFFERS, 320) \
    X(REFRESH, 330) \
    X(SETTOBOOKMARK, 340) \
    X(FIND, 350) \
    X(LOCATE, 360) \
    X(SETRANGE, 370) \
    X(RESETRANGE, 380) \
    X(LOCKTABLE, 390) \
    X(UNLOCKTABLE, 400) \
    X(UNLOCKRECORD, 410) \
    X(LOCKSEMAPHORE, 420) \
    X(UNLOCKSEMAPHORE, 430) \
    X(GETDATAHEADER, 440) \
    X(TABLEEXISTS, 450) \
    X(TABLESIZE, 451) \
    X(CREATETABLE, 470) \
    X(ALTERTABLE, 480) \
    X(REPAIRTABLE, 490) \
    X(UPGRADETABLE, 500) \
    X(EMPTYTABLE, 510) \
    X(DELETETABLE, 520) \
    X(RENAMETABLE, 530) \
    X(OPTIMIZETABLE, 540) \
    X(COPYTABLE, 550) \
    X(IMPORTTABLE, 560) \
    X(EXPORTTABLE, 570) \
    X(LOADFROMSTREAM, 580) \
    X(SAVETOSTREAM, 590) \
    X(ADDPRIMARYINDEX, 600) \
    X(ADDSECONDARYINDEX, 610) \
    X(DELETEINDEX, 620) \
    X(DELETEALLINDEXES, 630) \
    X(OPENBLOB, 640) \
    X(FREEBLOB, 650) \
    X(FREEALLBLOBS, 660) \
    X(GETBLOB, 670) \
    X(PUTBLOB, 680) \
    X(TRUNCATEBLOB, 690) \
    X(GETBLOBSIZE, 700) \
    X(TEXTINDEXPARAMS, 710) \
    X(ADDEXPRFILTER, 720) \
    X(ADDCALLBACKFILTER, 730) \
    X(DROPFILTER, 740) \
    X(ACTIVATEFILTER, 750) \
    X(DEACTIVATEFILTER, 760) \
    X(GETFILTEROPTIMIZELEVEL, 770) \
    X(CALLBACKRESPONSE, 780) \
    X(CREATESTMT, 790) \
    X(PREPARESTMT, 800) \
    X(EXECUTESTMT, 810) \
    X(FREESTMT, 820) \
    X(SAVERESULT, 830) \
    X(GETUSERNAMES, 850) \
    X(ADDUSER, 860) \
    X(MODIFYUSER, 870) \
    X(DELETEUSER, 880) \
    X(GETUSER, 890) \
    X(GETDBNAMES, 900) \
    X(GETPROCNAMES, 901) \
    X(ADDDB, 910) \
    X(ADDPROC, 911) \
    X(MODIFYDB, 920) \
    X(MODIFYPROC, 921) \
    X(DELETEDB, 930) \
    X(DELETEPROC, 931) \
    X(GETDB, 940) \
    X(GETPROC, 941) \
    X(GETDBUSERNAMES, 950) \
    X(GETPROCUSERNAMES, 951) \
    X(ADDDBUSER, 960) \
    X(ADDPROCUSER, 961) \
    X(MODIFYDBUSER, 970) \
    X(MODIFYPROCUSER, 971) \
    X(DELETEDBUSER, 980) \
    X(DELETEPROCUSER, 981) \
    X(GETDBUSER, 990) \
    X(GETPROCUSER, 991) \
    X(GETEVENTNAMES, 1000) \
    X(ADDEVENT, 1010) \
    X(MODIFYEVENT, 1020) \
    X(DELETEEVENT, 1030) \
    X(GETEVENT, 1040) \
    X(MODIFYCONFIG, 1050) \
    X(GETCONFIG, 1060) \
    X(GETLOGCOUNT, 1070) \
    X(GETLOGRECORD, 1080) \
    X(GETSERVERNAME, 1090) \
    X(GETSERVERDESC, 1100) \
    X(STARTSERVER, 1110) \
    X(STOPSERVER, 1120) \
    X(GETUPTIME, 1130) \
    X(GETMEMORYUSAGE, 1140) \
    X(GETMAINPORT, 1150) \
    X(GETADMINPORT, 1160) \
    X(GETMAINADDRESS, 1170) \
    X(GETMAINTHREADCACHESIZE, 1171) \
    X(GETADMINADDRESS, 1180) \
    X(GETADMINTHREADCACHESIZE, 1181) \
    X(GETSESSIONS, 1190) \
    X(GETCONNECTEDSESSIONS, 1200) \
    X(GETSESSIONINFO, 1210) \
    X(DISCONNECTSESSION, 1220) \
    X(REMOVESESSION, 1230) \
    X(GETDATETIME, 1240) \
    X(GETUTCDATETIME, 1250) \
    X(PROCEDURE, 1251) \
    X(READNEXTRECORDBLOCK, 1270) \
    X(READPRIORRECORDBLOCK, 1280) \
    X(READFIRSTRECORDBLOCK, 1290) \
    X(READLASTRECORDBLOCK, 1300) \
    X(READABSOLUTERECORDBLOCK, 1310) \
    X(READBOOKMARKRECORDBLOCK, 1320) \
    X(REFRESHRECORDBLOCK, 1330) \
    X(ADDRECORDBLOCK, 1340) \
    X(UPDATERECORDBLOCK, 1350) \
    X(DELETERECORDBLOCK, 1360)

#define VARNOK_REQUEST_CONSTANT(name, code) constexpr uint16_t REQUEST_##name = code;
VARNOK_REQUEST_CODES(VARNOK_REQUEST_CONSTANT)
#undef VARNOK_REQUEST_CONSTANT

// A user changing the own password: served, but without a name.
constexpr uint16_t RequestChangeOwnPassword = 840;

// What a callback message asks or tells while a request runs on the server.
// Kinds 0, 1, 3, 6, 7 and 8 wait for a REQUEST_CALLBACKRESPONSE; 2, 4 and 5 are
// notifications.
enum TServerCallbackKind : uint16_t {
    cbPassword = 0,           // a table password is needed; answer: retry
    cbFilterRecord = 1,       // a callback filter's test of a record; answer: accept
    cbProgress = 2,           // percent done
    cbQueryProgress = 3,      // percent done and abort; answer: abort
    cbSteppedProgress = 4,    // step text and percent done
    cbLog = 5,                // a log line
    cbDataLost = 6,           // data would be lost; answer: continue, stop asking
    cbProcedureProgress = 7,  // status text, percent and abort; answer: abort
    cbRecordError = 8,        // a record failed; answer: the action
};
constexpr uint16_t ServerCallbackKindCount = 9;

// A server of at least this version sends cbRecordError with its retrying flag.
constexpr int64_t RecordErrorRetryingVersion = 41900;

// The answer fields of REQUEST_CALLBACKRESPONSE; each kind that waits uses its own.
struct TCallbackAnswer {
    bool Retry = false;       // cbPassword
    bool Accept = false;      // cbFilterRecord
    bool Abort = false;       // cbQueryProgress, cbProcedureProgress
    bool Continue = false;    // cbDataLost
    bool StopAsking = false;  // cbDataLost
    uint8_t Action = 0;       // cbRecordError: 0 fail, 1 abort, 2 retry, else skip
};

}  // namespace varnok4
