// The resend rule and the send loop of remote requests.
#include "gen4/engine/core/request_exchange.h"

#include "gen4/engine/core/request_codes.h"
#include "platform/exceptions.h"

namespace varnok4 {

// Decides whether a request whose exchange broke off may go out a second time, and runs the
// exchange around that decision. `RunRequestExchange` drives the steps its caller supplies and
// passes on whether `Send` had returned; `MayBeResent` consults the code table here unless it is
// overridden. A code that is not listed is refused after a completed send, so a new request code
// is not repeated until it is added.
bool RequestMayBeResent(uint16_t code, bool sendFailed) {
    if (sendFailed) return true;
    switch (code) {
    // The connection itself and the session's settings.
    case REQUEST_PING:
    case REQUEST_SESSIONPARAMS:
    // Absolute positioning of a cursor.
    case REQUEST_SETINDEXNAME:
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_SETTOCURSOR:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_FIND:
    case REQUEST_LOCATE:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    // Reads.
    case REQUEST_GETTABLENAMES:
    case REQUEST_BACKUPINFO:
    case REQUEST_GETCURRECORD:
    case REQUEST_CLONECURRECORD:
    case REQUEST_REFRESH:
    case REQUEST_GETDATAHEADER:
    case REQUEST_TABLEEXISTS:
    case REQUEST_TABLESIZE:
    case REQUEST_GETBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_GETFILTEROPTIMIZELEVEL:
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
    case REQUEST_REFRESHRECORDBLOCK:
    case REQUEST_SAVETOSTREAM:
    // Writes the same file again.
    case REQUEST_EXPORTTABLE:
    // The administrator's reads.
    case REQUEST_GETUSERNAMES:
    case REQUEST_GETUSER:
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES:
    case REQUEST_GETDB:
    case REQUEST_GETPROC:
    case REQUEST_GETDBUSERNAMES:
    case REQUEST_GETPROCUSERNAMES:
    case REQUEST_GETDBUSER:
    case REQUEST_GETPROCUSER:
    case REQUEST_GETEVENTNAMES:
    case REQUEST_GETEVENT:
    case REQUEST_GETCONFIG:
    case REQUEST_GETLOGCOUNT:
    case REQUEST_GETLOGRECORD:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETUPTIME:
    case REQUEST_GETMEMORYUSAGE:
    case REQUEST_GETMAINPORT:
    case REQUEST_GETADMINPORT:
    case REQUEST_GETMAINADDRESS:
    case REQUEST_GETMAINTHREADCACHESIZE:
    case REQUEST_GETADMINADDRESS:
    case REQUEST_GETADMINTHREADCACHESIZE:
    case REQUEST_GETSESSIONS:
    case REQUEST_GETCONNECTEDSESSIONS:
    case REQUEST_GETSESSIONINFO:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME:
        return true;
    // REQUEST_GETNEXTRECORD (250) ends here once its send has finished, but with `sendFailed` it
    // has already returned true above.
    default:
        return false;
    }
}

void RunRequestExchange(TRequestExchange& exchange) {
    bool sent = false;
    try {
        exchange.Send();
        // Set only after `Send` returns, so the handler can tell which of the two steps raised.
        sent = true;
        exchange.Wait();
        return;
    } catch (const platform::Exception&) {
        // Tested before the resend rule, so even a request listed as repeatable is not sent again
        // over a standing connection.
        if (exchange.Connected()) {
            exchange.Disconnect();
            throw;
        }
        // `RaiseLost` does not return, so only a request that may be repeated gets past the
        // handler. If `Wait` loses the connection, REQUEST_FIND goes on to the reconnect while
        // REQUEST_APPENDRECORD ends here.
        if (!exchange.MayBeResent(!sent)) exchange.RaiseLost();
    }
    // Outside the try block, so a second failure reaches the caller and there is no third attempt.
    exchange.Reconnect();
    exchange.Send();
    exchange.Wait();
}

}  // namespace varnok4
