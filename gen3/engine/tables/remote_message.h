// The message format a remote session speaks with its database server.
//
// Every request and every reply is one message: the 10-byte `TMessageHeader`,
// then the payload, a sequence of fields. A field is a 4-byte length (int32)
// followed by that many bytes; a text field carries its characters without a
// length byte or terminator; numbers are little-endian. Unless the session is
// rtLAN, or the message belongs to the handshake, the whole payload is one zlib
// stream (level 9) and the header's payload length is the compressed length.
//
// Frames from the wire are checked before anything is allocated for them: a
// total length below the header or above the reply cap, or a payload length
// that disagrees with the total, is a broken frame (the connection is given
// up); a field longer than what remains, or than the caller's destination, is a
// malformed reply.
#pragma once

#include <cstdint>
#include <span>

namespace varnok3 {

// ---- TMessageHeader (10 bytes, at the start of every request and reply) ------------

namespace MessageHeader {
constexpr int32_t TotalLength = 0;    // int32: header plus payload as sent
constexpr int32_t Code = 4;           // int16: request code, or the reply's result code
constexpr int32_t PayloadLength = 6;  // int32: payload bytes as sent (compressed length when compressed)
}  // namespace MessageHeader
constexpr int32_t MessageHeaderSize = 10;

struct TMessageHeader {
    int32_t TotalLength = 0;
    int16_t Code = 0;
    int32_t PayloadLength = 0;
};

void EncodeMessageHeader(const TMessageHeader& header, uint8_t* out);
TMessageHeader DecodeMessageHeader(const uint8_t* in);

// True when a reply header describes a frame the client may read: a total of at
// least the header and at most `maxTotal`, and a payload that is exactly the rest.
bool IsValidReplyFrame(const TMessageHeader& header, int32_t maxTotal);

// Reads the field at `position` of a message whose bytes end at `end`: its length
// must leave room for the field's bytes and be at most `capacity`. On success
// the bytes are copied to `out` (when not null), `position` moves past the field
// and the field's length is returned; otherwise -1 and nothing moves.
int32_t ReadMessageField(const uint8_t* message, int32_t end, int32_t& position, uint8_t* out, int32_t capacity);

// ---- Sizes and versions -----------------------------------------------------------------

// Request and reply buffers grow in steps of this many bytes and never shrink.
constexpr int32_t RemoteBufferGranule = 32768;
// Largest number of bytes one socket send or receive moves.
constexpr int32_t RemoteChunkSize = 65536;
// The engine version this client reports in the handshake.
constexpr int64_t RemoteClientVersion = 32700;
// The version of a server whose handshake reply carries none.
constexpr int64_t DefaultServerVersion = 30300;
// Server versions that decide which optional fields travel.
constexpr int64_t ServerVersion304 = 30400;
constexpr int64_t ServerVersion305 = 30500;
constexpr int64_t ServerVersion306 = 30600;
constexpr int64_t ServerVersion308 = 30800;
constexpr int64_t ServerVersion309 = 30900;
constexpr int64_t ServerVersion311 = 31100;
// Defaults of the remote settings.
constexpr int32_t DefaultRemotePort = 12005;
constexpr int32_t DefaultRemoteTimeout = 300;  // seconds
// Refusals of the login in a row before it gives up.
constexpr int MaxLoginRefusals = 3;
// Reply code of a server callback.
constexpr uint16_t RemoteCallbackCode = 11284;

// ---- Request codes (the ones this client sends) ------------------------------------------

enum TRequestCode : uint16_t {
    REQUEST_RECONNECT = 0,
    REQUEST_LOGIN = 1,
    REQUEST_LOGOUT = 2,
    REQUEST_SESSIONPARAMS = 3,
    REQUEST_OPENDATADIR = 5,
    REQUEST_CLOSEDATADIR = 6,
    REQUEST_ADDPASSWORD = 7,
    REQUEST_DELPASSWORD = 8,
    REQUEST_DELALLPASSWORDS = 9,
    REQUEST_STARTTXN = 11,
    REQUEST_COMMITTXN = 12,
    REQUEST_ROLLBACKTXN = 13,
    REQUEST_CREATECURSOR = 14,
    REQUEST_OPENCURSOR = 15,
    REQUEST_CLOSECURSOR = 16,
    REQUEST_CLONECURSOR = 17,
    REQUEST_FREECURSOR = 18,
    REQUEST_APPENDRECORD = 28,
    REQUEST_MODIFYRECORD = 29,
    REQUEST_DELETERECORD = 30,
    REQUEST_REFRESH = 33,
    REQUEST_GETDATAHEADER = 45,
    REQUEST_TABLEEXISTS = 46,
    REQUEST_CREATETABLE = 48,
    REQUEST_RESTRUCTURETABLE = 49,
    REQUEST_DELETETABLE = 53,
    REQUEST_RENAMETABLE = 54,
    REQUEST_SUPPRESSAUTOINC = 61,
    REQUEST_OPENBLOB = 62,
    REQUEST_FREEBLOB = 63,
    REQUEST_FREEALLBLOBS = 64,
    REQUEST_GETBLOB = 65,
    REQUEST_PUTBLOB = 66,
    REQUEST_TRUNCATEBLOB = 67,
    REQUEST_GETBLOBSIZE = 68,
    REQUEST_ADDEXPRFILTER = 69,
    REQUEST_ADDCALLBACKFILTER = 70,
    REQUEST_DROPFILTER = 71,
    REQUEST_ACTIVATEFILTER = 72,
    REQUEST_DEACTIVATEFILTER = 73,
    REQUEST_CALLBACKRESPONSE = 75,
    // A statement's life on the server: made, prepared, freed.
    REQUEST_CREATESTMT = 76,
    REQUEST_PREPARESTMT = 77,
    REQUEST_FREESTMT = 80,
    REQUEST_CONNECTPARAMS = 82,
    REQUEST_TEXTINDEXPARAMS = 120,
};

// Requests of a cursor's navigation and record access.
enum TCursorRequestCode : uint16_t {
    REQUEST_SETINDEXNAME = 19,
    REQUEST_SETTOBEGIN = 20,
    REQUEST_SETTOEND = 21,
    REQUEST_SETTORECNO = 22,
    REQUEST_SETTOCURSOR = 23,
    REQUEST_GETCURRECORD = 24,
    REQUEST_CLONECURRECORD = 25,
    REQUEST_GETNEXTRECORD = 26,
    REQUEST_GETPRIORRECORD = 27,
    REQUEST_SETTOBOOKMARK = 34,
    REQUEST_FIND = 35,
    REQUEST_SETRANGE = 36,
    REQUEST_RESETRANGE = 37,
    REQUEST_WRITEUNLOCKRECORD = 42,
    REQUEST_READRECORDBLOCK = 123,
    REQUEST_CANCELRECORD = 124,
};

// True for a request that only reads or positions, which may be sent again
// after a lost connection. A request that changes data (records, BLOBs, tables,
// transactions, a prepared statement that may run a transaction statement) is
// not: its reply was lost, so whether it ran is unknown.
bool IsResendableRequest(uint16_t code);

}  // namespace varnok3
