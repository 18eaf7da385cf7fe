// The message format of the remote protocol.
#include "gen3/engine/tables/remote_message.h"

#include <cstring>

#include "gen3/engine/formats/data_file_format.h"

namespace varnok3 {

// Converts message headers to and from their 10-byte wire form, checks reply frames, reads
// length-prefixed fields and decides which requests may be repeated. A reader decodes the header,
// validates it, then walks the payload with one position that each successful field read advances.
void EncodeMessageHeader(const TMessageHeader& header, uint8_t* out) {
    PutInt32(out + MessageHeader::TotalLength, header.TotalLength);
    PutInt16(out + MessageHeader::Code, header.Code);
    PutInt32(out + MessageHeader::PayloadLength, header.PayloadLength);
}

TMessageHeader DecodeMessageHeader(const uint8_t* in) {
    return {GetInt32(in + MessageHeader::TotalLength), GetInt16(in + MessageHeader::Code),
            GetInt32(in + MessageHeader::PayloadLength)};
}

bool IsValidReplyFrame(const TMessageHeader& header, int32_t maxTotal) {
    // The lower bound is tested first, so the subtraction cannot overflow. A total of 25 needs a
    // payload length of 15.
    return header.TotalLength >= MessageHeaderSize && header.TotalLength <= maxTotal &&
           header.PayloadLength == header.TotalLength - MessageHeaderSize;
}

int32_t ReadMessageField(const uint8_t* message, int32_t end, int32_t& position, uint8_t* out, int32_t capacity) {
    if (position < 0 || end - position < 4) return -1;
    const int32_t length = GetInt32(message + position);
    // The length is compared with the space left rather than added to the position, which a huge
    // value could overflow. With position 10 and end 20, a length of 6 just fits and 7 is refused.
    if (length < 0 || length > end - position - 4 || length > capacity) return -1;
    // A null destination skips the field, though the capacity limit still applies.
    if (out != nullptr && length > 0) std::memcpy(out, message + position + 4, size_t(length));
    position += 4 + length;
    return length;
}

bool IsResendableRequest(uint16_t code) {
    switch (code) {
        case REQUEST_STARTTXN:
        case REQUEST_COMMITTXN:
        case REQUEST_ROLLBACKTXN:
        case REQUEST_APPENDRECORD:
        case REQUEST_MODIFYRECORD:
        case REQUEST_DELETERECORD:
        case REQUEST_CREATETABLE:
        case REQUEST_RESTRUCTURETABLE:
        case REQUEST_DELETETABLE:
        case REQUEST_RENAMETABLE:
        case REQUEST_PUTBLOB:
        case REQUEST_TRUNCATEBLOB:
        case REQUEST_PREPARESTMT:
        // The answer to a callback overwrote the request: the exchange was
        // under way on the server, so neither can be sent again.
        case REQUEST_CALLBACKRESPONSE:
            return false;
        // Codes not listed count as repeatable, so a new request that changes data must be added
        // above.
        default:
            return true;
    }
}

}  // namespace varnok3
