/*
 * Builds the two default character sets that can be passed to ForEachTextIndexWord, testing each
 * code against the lexer's character classes; neither set contains code 0.
 */
#include "gen4/support/text_index_words.h"

namespace varnok4 {

TCharSet DefaultTextIndexSpaceChars() {
    TCharSet set;
    for (int c = 1; c <= 32; ++c) set.set(size_t(c));
    for (int c = 33; c < 256; ++c)
        if (IsOperatorChar(char(c))) set.set(size_t(c));
    return set;
}

TCharSet DefaultTextIndexIncludeChars() {
    TCharSet set;
    for (int c = 33; c < 256; ++c)
        if (IsIdentifierChar(char(c))) set.set(size_t(c));
    return set;
}

}  // namespace varnok4
