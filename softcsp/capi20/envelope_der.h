// Where the parts of a DER EnvelopedData ContentInfo lie, and the same message put together
// again with another content (or none), so that the content itself is never copied.
#pragma once

#include <cstddef>
#include <vector>

namespace softcsp::capi20::envelope {

using Bytes = std::vector<unsigned char>;

// Offsets into the message. Only definite lengths and a primitive [0] content are read.
struct Layout {
    size_t oidAt = 0, oidEnd = 0;      // the ContentInfo's contentType, whole
    size_t edContent = 0, edEnd = 0;   // EnvelopedData's contents
    size_t eciAt = 0, eciContent = 0;  // EncryptedContentInfo, whole and its contents
    size_t eciEnd = 0;
    size_t algAt = 0, algEnd = 0;  // contentEncryptionAlgorithm, whole
    bool hasContent = false;
    size_t contentAt = 0, contentLen = 0;  // the encrypted content's bytes
};

bool parse(const unsigned char* der, size_t len, Layout* out);
// A ContentInfo of type EnvelopedData by its first bytes, whatever its length form.
bool looksEnveloped(const unsigned char* der, size_t len);
// The message up to where the content goes, with `contentLen` bytes of content when given
// (none otherwise); `suffix` gets what follows the content.
Bytes rebuild(const unsigned char* der, const Layout& layout, const size_t* contentLen, Bytes* suffix);

}  // namespace softcsp::capi20::envelope
