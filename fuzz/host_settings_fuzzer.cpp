// Fuzz target: varnokserver's settings file. The input is the file's text. A
// file that is refused names a line inside the text and a printable reason; a
// file that is accepted holds only values in their ranges, and written out
// again as Name=Value lines it reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/varnokserver/host_settings.h"

using namespace varnokserver;

namespace {

// Aborting ends the process at the first broken rule, so libFuzzer reports a crash and keeps the
// input. Since this never returns, the checks below need no return of their own.
[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "host settings finding: %s\n", what);
    std::abort();
}

// Counts from one, so an empty text has one line and "a\n" has two; an error reported at the very
// end of the text still falls within the count.
int LineCount(std::string_view text) {
    int lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view borrows the fuzzer's bytes without a copy. They may include zero bytes and have no
    // terminator, so the size alone marks the end.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    THostSettings settings;
    THostSettingsError error;
    if (!ParseHostSettings(text, settings, error)) {
        if (error.Line < 1 || error.Line > LineCount(text)) Finding("the bad line is outside the text");
        if (error.Reason.empty()) Finding("no reason");
        // The cast matters where char is signed: byte 0x80 would otherwise compare as negative.
        for (char c : error.Reason)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                Finding("the reason holds an unprintable byte");
        return 0;
    }
    // The first star follows the pointer and tests whether the setting is present; the second
    // reads its value. Absent settings pass, and so does port 0.
    for (const auto* port : {&settings.ServerMainPort, &settings.ServerAdminPort})
        if (*port && (**port < 0 || **port > 65535)) Finding("a port out of range");
    // The upper bound, 1 << 20, is 1048576 MB.
    if (settings.ServerFrameMemoryMB && (*settings.ServerFrameMemoryMB < 1 || *settings.ServerFrameMemoryMB > (1 << 20)))
        Finding("frame memory out of range");
    for (const auto* word : {&settings.TableReadLockWaitTime, &settings.TableReadLockRetryCount,
                             &settings.TableWriteLockWaitTime, &settings.TableWriteLockRetryCount,
                             &settings.TableTransLockWaitTime, &settings.TableTransLockRetryCount})
        if (*word && (**word < 0 || **word > 65535)) Finding("a lock setting out of range");
    for (const auto* limit : {&settings.MaxTableDataBufferSize, &settings.MaxTableDataBufferCount,
                              &settings.MaxTableIndexBufferSize, &settings.MaxTableIndexBufferCount,
                              &settings.MaxTableBlobBufferSize, &settings.MaxTableBlobBufferCount})
        if (*limit && **limit < 0) Finding("a negative buffer limit");
    // The empty test must come first, because front() on an empty string is undefined.
    if (settings.TempFolder && (settings.TempFolder->empty() ||
                                (settings.TempFolder->front() != '/' && settings.TempFolder->front() != '\\')))
        Finding("a temporary folder that is not absolute");
    // Inside this loop the name text means a setting and hides the input view.
    for (const auto* text : {&settings.ServerName, &settings.ServerDescription, &settings.ServerMainAddress,
                             &settings.ServerAdminAddress, &settings.ServerEncryptionPassword,
                             &settings.ServerConfigFileName, &settings.ServerConfigPassword,
                             &settings.AdminInitialPassword, &settings.TempFolder}) {
        // The size counts bytes, so a multi-byte character uses up more than one of the 255.
        if (*text && (*text)->size() > 255) Finding("a value longer than 255 characters");
        // Values hold no control character but the tab, so each stays one line.
        for (char c : (*text).value_or(""))
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) Finding("a control character");
    }
    // Parsing into a fresh object keeps values of the first parse from hiding a setting that the
    // written text lost.
    THostSettings again;
    const std::string written = FormatHostSettings(settings);
    if (!ParseHostSettings(written, again, error)) Finding("the written settings are refused");
    // Settings are compared rather than texts, so the input's own layout need not survive.
    if (!(settings == again)) Finding("the written settings read back different");
    return 0;
}
