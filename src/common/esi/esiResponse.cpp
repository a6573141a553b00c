/*
 * Holds a response as a reference-counted object and cuts its body into the pieces a page is
 * written from. esiResponseSetBody copies the bytes into one chunk, and esiResponseProcessBody
 * then splits it into data elements, which point into that chunk, and include elements, which own
 * their parsed URLs. The control decides whether markup is searched at all, so control and body
 * must both be set before processing. Separately, an EsiHdrInfo takes a copy of a response's
 * status, reason and headers from one core request, and esiHdrInfoCopy replays it onto another
 * through the callbacks.
 */
#include "esi/esiResponse.h"

#include <cstring>

#include "esi/esiUtil.h"

namespace {

void eleDestroy(void* ele);
void hdrDestroy(void* hdr);
const char* find(const char* from, const char* end, const char* pattern, size_t length);
char* encodeUnsafe(const char* value);
int shown(size_t length);
int tagFail(EsiResponseEle* ele, char* copy);

// Only include elements own anything. A data element's bytes belong to the response's body chunk
// and must not be freed here.
void eleDestroy(void* e) {
    auto* ele = static_cast<EsiResponseEle*>(e);
    if (ele->type == ESI_ELE_INCLUDE) {
        ESI_DEBUG("ESI: responseIncludeEleDestroy");
        esiUrlDestroy(ele->src);
        esiUrlDestroy(ele->alt);
    }
    esiFree(ele);
}

// Also used on a header whose name or value could not be copied, so either may be null.
void hdrDestroy(void* h) {
    auto* hdr = static_cast<EsiHdr*>(h);
    esiFree(hdr->name);
    esiFree(hdr->value);
    esiFree(hdr);
}

// The first occurrence of pattern in [from, end), or null.
const char* find(const char* from, const char* end, const char* pattern, size_t length) {
    // from equals end after a tag or comment that closes on the last byte of the text.
    if (from >= end) return nullptr;
    return static_cast<const char*>(memmem(from, (size_t)(end - from), pattern, length));
}

// How many bytes of a back end's text a message shows.
int shown(size_t length) {
    // Callers pass the result as the precision of %.*s, which takes an int, so the cap also keeps
    // the cast in range.
    return length < (size_t)ESI_LOG_TEXT_MAX ? (int)length : ESI_LOG_TEXT_MAX;
}

// A URL from markup goes into a request line: bytes that could end the line,
// split it or smuggle a header become %XX.
char* encodeUnsafe(const char* value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    size_t length = 0;
    // Sizing pass; its test must match the one in the writing loop or the buffer is overrun. For
    // "/a b" it counts 1+1+3+1 = 6, and the result is "/a%20b". The bytes are read as unsigned so
    // that those from 0x80 up compare as large values. A '%' is kept as it is, so text already
    // encoded is not encoded twice.
    for (const unsigned char* p = (const unsigned char*)value; *p != '\0'; ++p)
        length += (*p <= 0x20 || *p >= 0x7F) ? 3 : 1;
    auto* out = static_cast<char*>(esiMalloc(length + 1));
    if (out == nullptr) return nullptr;
    char* o = out;
    for (const unsigned char* p = (const unsigned char*)value; *p != '\0'; ++p) {
        if (*p <= 0x20 || *p >= 0x7F) {
            *o++ = '%';
            *o++ = HEX[*p >> 4];
            *o++ = HEX[*p & 15];
        } else {
            *o++ = (char)*p;
        }
    }
    *o = '\0';
    return out;
}

// Common exit for a tag that fails after its element exists. URLs already stored in the element
// are freed with it.
int tagFail(EsiResponseEle* ele, char* copy) {
    eleDestroy(ele);
    esiFree(copy);
    return -1;
}

}  // namespace

EsiResponse* esiResponseNew() {
    auto* response = static_cast<EsiResponse*>(esiMalloc(sizeof(EsiResponse)));
    if (response == nullptr) return nullptr;
    response->elements = esiListCreate(nullptr, eleDestroy);
    if (response->elements == nullptr) {
        esiFree(response);
        return nullptr;
    }
    // The one reference belongs to the caller.
    response->refCount = 1;  // set by calloc: everything else
    return response;
}

// Takes ownership of control in every case: with no response to hold it, it is destroyed at once.
void esiResponseSetControl(EsiResponse* response, EsiControl* control) {
    if (response == nullptr) {
        esiControlDestroy(control);
        return;
    }
    // Setting the same control again must not destroy it.
    if (response->control != control) esiControlDestroy(response->control);
    response->control = control;
}

// The new chunk is complete before the old one is freed, so a failure leaves the old body in
// place. Data elements cut from an old body would point at freed memory, so the body is set before
// esiResponseProcessBody runs. A length of 0 is valid, even with null bytes, and gives an empty
// chunk.
int esiResponseSetBody(EsiResponse* response, const char* bytes, int32_t length) {
    if (response == nullptr || length < 0 || (bytes == nullptr && length > 0)) return -1;
    // One allocation holds the chunk header, the bytes right behind it and a closing NUL, so a
    // single esiFree releases them all.
    auto* chunk = static_cast<EsiBodyChunk*>(esiMalloc(sizeof(EsiBodyChunk) + (size_t)length + 1));
    if (chunk == nullptr) return -1;
    chunk->bytes = reinterpret_cast<char*>(chunk + 1);  // set by calloc: next, the NUL
    chunk->length = length;
    if (length > 0) memcpy(chunk->bytes, bytes, (size_t)length);
    esiFree(response->body);
    response->body = chunk;
    return 0;
}

void esiResponseIncr(EsiResponse* response) {
    if (response == nullptr) return;
    response->refCount++;
    ESI_DEBUG("ESI: esiResponseIncr: %d", response->refCount);
}

// The response may be gone on return, so the caller must not touch it unless it holds another
// reference.
void esiResponseDecr(EsiResponse* response) {
    if (response == nullptr) return;
    response->refCount--;
    ESI_DEBUG("ESI: esiResponseDecr: %d", response->refCount);
    if (response->refCount <= 0) esiResponseDestroy(response);
}

void esiResponseDestroy(EsiResponse* response) {
    if (response == nullptr) return;
    ESI_DEBUG("ESI: esiResponseDestroy");
    esiFree(response->cacheId);
    esiControlDestroy(response->control);
    esiHdrInfoDestroy(response->hdrInfo);
    esiListDestroy(response->elements);  // before the body they point into
    esiFree(response->body);
    esiFree(response);
}

const char* esiResponseGetCacheId(EsiResponse* response) {
    return response != nullptr ? response->cacheId : nullptr;
}

int esiResponseSetCacheId(EsiResponse* response, const char* cacheId) {
    if (response == nullptr) return -1;
    char* copy = nullptr;
    // Copying before the old id is freed keeps that id when memory runs out, and lets a caller
    // pass the response's own id. Null clears the id.
    if (cacheId != nullptr && (copy = esiStrDup(cacheId)) == nullptr) return -1;
    esiFree(response->cacheId);
    response->cacheId = copy;
    return 0;
}

int32_t esiResponseGetSize(EsiResponse* response) {
    return response != nullptr ? response->size : 0;
}

int64_t esiResponseGetLastMod(EsiResponse* response) {
    // Relaxed order is enough for reading the date by itself; it says nothing about when other
    // fields become visible.
    return response != nullptr ? response->lastMod.load(std::memory_order_relaxed) : 0;
}

void esiResponseSetLastMod(EsiResponse* response, int64_t lastMod) {
    if (response != nullptr) response->lastMod.store(lastMod, std::memory_order_relaxed);
}

EsiControl* esiResponseGetControl(EsiResponse* response) {
    return response != nullptr ? response->control : nullptr;
}

EsiList* esiResponseGetDependencies(EsiResponse* response) {
    return response != nullptr ? esiControlGetDependencies(response->control) : nullptr;
}

int64_t esiResponseGetExpireTime(EsiResponse* response) {
    return response != nullptr ? esiControlGetExpireTime(response->control) : 0;
}

// Stores the pointer without copying, so bytes must live as long as the element. Only literal
// bytes are added to size; include elements add none.
int esiResponseAddData(EsiResponse* response, const char* bytes, int32_t length) {
    ESI_DEBUG("ESI: esiResponseAddData");
    if (response == nullptr || length < 0) return -1;
    auto* ele = static_cast<EsiResponseEle*>(esiMalloc(sizeof(EsiResponseEle)));
    if (ele == nullptr) return -1;
    ele->type = ESI_ELE_DATA;  // set by calloc: src, alt, continueOnError
    ele->data = bytes;
    ele->length = length;
    if (esiListAddTail(response->elements, ele) == nullptr) return -1;
    response->size += length;
    ESI_DEBUG("ESI: esiResponseAddData: added %d bytes", length);
    return 0;
}

// Parses one tag, given from "<esi:" up to but not including its "/>". It works on a private copy,
// because names and values are ended by writing NULs into the text while the body must stay
// unchanged. Attributes may come in any order, with space around '='. The element joins the
// response only once the whole tag has been accepted.
int esiResponseAddEsiTag(EsiResponse* response, const char* text, int32_t length) {
    if (response == nullptr || text == nullptr || length < 0) return -1;
    char* copy = static_cast<char*>(esiMalloc((size_t)length + 1));
    if (copy == nullptr) return -1;
    // The copy's last byte stays zero from esiMalloc and ends the string for the scans below.
    memcpy(copy, text, (size_t)length);
    ESI_DEBUG("ESI: esiResponseAddEsiTag: '%.*s'", shown((size_t)length), copy);
    // The 13 characters include the blank after "include", so parsing starts at the first
    // attribute.
    if (strncmp(copy, "<esi:include ", 13) != 0) {
        ESI_ERROR("ESI: esiResponseAddEsiTag: unsupported ESI tag: %.*s", shown((size_t)length),
                  copy);
        esiFree(copy);
        return -1;
    }
    auto* ele = static_cast<EsiResponseEle*>(esiMalloc(sizeof(EsiResponseEle)));
    if (ele == nullptr) {
        esiFree(copy);
        return -1;
    }
    ele->type = ESI_ELE_INCLUDE;
    char* p = copy + 13;
    for (;;) {
        while (esiIsSpace((unsigned char)*p)) ++p;
        if (*p == '\0') break;

        /* name */
        char* name = p;
        while (esiIsAlpha((unsigned char)*p)) ++p;
        char* nameEnd = p;
        while (esiIsSpace((unsigned char)*p)) ++p;
        // Only letters make a name, so src2="/a" stops at the '2' and fails the tag. Text that is
        // not an attribute ends here as well, so the loop cannot stall on it.
        if (*p != '=') {
            ESI_ERROR("ESI: esiResponseAddEsiTag: no value for '%.*s'", shown(strlen(name)), name);
            return tagFail(ele, copy);
        }
        // Step past '=' before ending the name: without space between them, nameEnd is the '='
        // itself.
        ++p;
        *nameEnd = '\0';
        while (esiIsSpace((unsigned char)*p)) ++p;

        /* value */
        char* value = p;
        if (*p == '"') {
            // A quote after a backslash does not end the value, and the backslash stays in it. For
            // "" the byte before the closing quote is the opening one, so the value is empty.
            value = ++p;
            while (*p != '\0' && !(*p == '"' && p[-1] != '\\')) ++p;
            if (*p == '\0') {
                ESI_ERROR("ESI: esiResponseAddEsiTag: no closing \" for value '%.*s'",
                          shown(strlen(value)), value);
                return tagFail(ele, copy);
            }
            *p++ = '\0';
        } else if (*p == '\0') {
            ESI_ERROR("ESI: esiResponseAddEsiTag: no value found for '%.*s'", shown(strlen(name)),
                      name);
            return tagFail(ele, copy);
        } else {
            while (*p != '\0' && !esiIsSpace((unsigned char)*p)) ++p;
            // At the end of the copy p stays on the final NUL, so the outer loop sees it and
            // stops.
            if (*p != '\0') *p++ = '\0';
        }
        ESI_DEBUG("ESI: responseAddEsiTag: name='%.*s'; value='%.*s'", shown(strlen(name)), name,
                  shown(strlen(value)), value);

        if (strcmp(name, "src") == 0 || strcmp(name, "alt") == 0) {
            char* encoded = encodeUnsafe(value);
            EsiUrl* url = encoded != nullptr ? esiUrlCreate(encoded, nullptr, nullptr) : nullptr;
            esiFree(encoded);
            if (url == nullptr) return tagFail(ele, copy);
            // a repeated attribute replaces the earlier URL
            EsiUrl** slot = name[0] == 's' ? &ele->src : &ele->alt;
            esiUrlDestroy(*slot);
            *slot = url;
        } else if (strcmp(name, "onerror") == 0) {
            // "continue" is the only value accepted; anything else fails the whole tag, while an
            // unknown attribute is merely skipped.
            if (strcmp(value, "continue") != 0) {
                ESI_ERROR("ESI: responseAddEsiTag: unknown 'onerror' value: '%.*s'",
                          shown(strlen(value)), value);
                return tagFail(ele, copy);
            }
            ele->continueOnError = 1;
        } else {
            ESI_WARN("ESI: responseAddEsiTag: unknown tag name, '%.*s'; ignoring ...",
                     shown(strlen(name)), name);
        }
    }
    // An alt alone is not enough: the tag fails and its alt URL is freed with the element.
    if (ele->src == nullptr) {
        memcpy(copy, text, (size_t)length);  // the attributes were cut up in place
        ESI_ERROR("ESI: responseAddEsiTag: 'src' was not found in include tag: %.*s",
                  shown((size_t)length), copy);
        return tagFail(ele, copy);
    }
    esiFree(copy);
    if (esiListAddTail(response->elements, ele) == nullptr) return -1;
    response->hasInclude = 1;
    ESI_DEBUG("ESI: responseAddEsiTag: success");
    return 0;
}

// For ab<esi:include src="/x"/>cd the tag starts at offset 2 and its "/>" at 23, so literal moves
// to 25. The result is data "ab", an include, and data "cd". On failure the elements added so far
// stay in the list until the response is destroyed.
int esiResponseProcessBody(EsiResponse* response) {
    ESI_DEBUG("ESI: esiResponseProcessBody");
    if (response == nullptr) return -1;
    EsiBodyChunk* body = response->body;
    if (body == nullptr) return 0;
    const char* start = body->bytes;
    const char* end = start + body->length;
    // Without parsing the whole body becomes one data element, and an empty body gets none.
    if (!esiControlShouldParse(response->control)) {
        if (body->length > 0 && esiResponseAddData(response, start, body->length) != 0) return -1;
        return 0;
    }
    // the markup is searched as text: up to the first NUL
    const char* textEnd = start + strnlen(start, (size_t)body->length);
    const char* literal = start;
    const char* pos = start;
    // each pattern's next occurrence is searched again only once passed, so
    // that every byte is looked at a bounded number of times
    const char* nextTag = nullptr;
    const char* nextComment = nullptr;
    // Once no comment is left, this stops every later tag from scanning the rest of the text for
    // one again.
    bool commentsLeft = true;
    for (;;) {
        // A tag found inside a skipped comment now lies before pos and is searched anew; one
        // beyond the comment is still good and is reused.
        if (nextTag == nullptr || nextTag < pos) nextTag = find(pos, textEnd, "<esi:", 5);
        if (nextTag == nullptr) break;
        if (commentsLeft && (nextComment == nullptr || nextComment < pos)) {
            nextComment = find(pos, textEnd, "<!--", 4);
            commentsLeft = nextComment != nullptr;
        }
        if (nextComment != nullptr && nextComment >= pos && nextComment < nextTag) {
            const char* close = find(nextComment + 4, textEnd, "-->", 3);
            // An open comment fails the body only when a tag follows it, because the loop ends
            // first when no tag is left.
            if (close == nullptr) {
                ESI_ERROR("ESI: esiResponseProcessBody: non-terminated HTML comment: %.*s",
                          shown((size_t)(textEnd - nextComment)), nextComment);
                return -1;
            }
            pos = close + 3;  // the comment stays literal text
            continue;
        }
        const char* close = find(nextTag + 5, textEnd, "/>", 2);
        if (close == nullptr) {
            ESI_ERROR("ESI: esiResponseProcessBody: no closing '/>': %.*s",
                      shown((size_t)(textEnd - nextTag)), nextTag);
            return -1;
        }
        // A tag right after another one, or at the very start, gets no empty data element before
        // it.
        if (nextTag > literal &&
            esiResponseAddData(response, literal, (int32_t)(nextTag - literal)) != 0)
            return -1;
        if (esiResponseAddEsiTag(response, nextTag, (int32_t)(close - nextTag)) != 0) return -1;
        literal = pos = close + 2;
    }
    // Runs to end, not textEnd, so bytes behind a NUL are still kept as literal data.
    if (end > literal && esiResponseAddData(response, literal, (int32_t)(end - literal)) != 0)
        return -1;
    ESI_DEBUG("ESI: esiResponseProcessBody: success");
    return 0;
}

// Counts the literal bytes only; what the includes will contribute is not part of it. The example
// at esiResponseProcessBody gives 4.
int32_t esiResponseGetContentLength(EsiResponse* response) {
    if (response == nullptr) {
        ESI_DEBUG("ESI: esiResponseGetContentLength: no response");
        return 0;
    }
    int32_t length = 0;
    for (EsiListEle* at = esiListGetHead(response->elements); at != nullptr;
         at = esiListGetNext(at)) {
        auto* ele = static_cast<EsiResponseEle*>(esiListGetObj(at));
        if (ele->type == ESI_ELE_DATA) length += ele->length;
    }
    ESI_DEBUG("ESI: esiResponseGetContentLength: length= %d", length);
    return length;
}

// Takes the status and reason; headers are added one by one with esiHdrInfoAddHdr. The message is
// checked before anything is allocated, so that failure needs no cleanup.
EsiHdrInfo* esiHdrInfoCreate(void* request) {
    ESI_DEBUG("ESI: esiHdrInfoCreate");
    const EsiCallbacks* cb = _esiCb.load(std::memory_order_acquire);
    if (cb == nullptr || cb->getResponseStatus == nullptr || cb->getResponseMessage == nullptr)
        return nullptr;
    const char* message = cb->getResponseMessage(request);
    if (message == nullptr) {
        ESI_ERROR("ESI: esiHdrInfoCreate: null response message");
        return nullptr;
    }
    auto* info = static_cast<EsiHdrInfo*>(esiMalloc(sizeof(EsiHdrInfo)));
    if (info == nullptr) return nullptr;
    info->status = cb->getResponseStatus(request);
    info->reason = esiStrDup(message);
    info->headers = esiListCreate(nullptr, hdrDestroy);
    if (info->reason == nullptr || info->headers == nullptr) {
        esiHdrInfoDestroy(info);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiHdrInfoCreate: success");
    return info;
}

// Both strings are copied. The header returned stays owned by the list, and a repeated name
// becomes a further entry, not a replacement.
EsiHdr* esiHdrInfoAddHdr(EsiHdrInfo* info, const char* name, const char* value) {
    ESI_DEBUG("ESI: esiHdrInfoAddHdr");
    if (info == nullptr || name == nullptr || value == nullptr) return nullptr;
    auto* hdr = static_cast<EsiHdr*>(esiMalloc(sizeof(EsiHdr)));
    if (hdr == nullptr) return nullptr;
    hdr->name = esiStrDup(name);
    hdr->value = esiStrDup(value);
    if (hdr->name == nullptr || hdr->value == nullptr) {
        hdrDestroy(hdr);
        return nullptr;
    }
    if (esiListAddTail(info->headers, hdr) == nullptr) return nullptr;
    return hdr;
}

// Stops at the first setter that fails and returns that setter's own status, so the request may be
// left with part of the snapshot. -1 means that info or a needed callback was missing and nothing
// was set.
int esiHdrInfoCopy(EsiHdrInfo* info, void* request) {
    ESI_DEBUG("ESI: esiHdrInfoCopy");
    const EsiCallbacks* cb = _esiCb.load(std::memory_order_acquire);
    if (info == nullptr || cb == nullptr || cb->setResponseStatus == nullptr ||
        cb->setResponseMessage == nullptr || cb->setResponseHeader == nullptr)
        return -1;
    int rc = cb->setResponseStatus(request, info->status);
    if (rc != 0) {
        ESI_ERROR("ESI: esiHdrInfoCopy: failed to set status");
        return rc;
    }
    rc = cb->setResponseMessage(request, info->reason);
    if (rc != 0) {
        ESI_ERROR("ESI: esiHdrInfoCopy: failed to set message");
        return rc;
    }
    for (EsiListEle* at = esiListGetHead(info->headers); at != nullptr; at = esiListGetNext(at)) {
        auto* hdr = static_cast<EsiHdr*>(esiListGetObj(at));
        rc = cb->setResponseHeader(request, hdr->name, hdr->value);
        if (rc != 0) {
            ESI_ERROR("ESI: esiHdrInfoCopy: failed to set header");
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiHdrInfoCopy: success");
    return 0;
}

int esiHdrInfoGetStatus(EsiHdrInfo* info) {
    if (info == nullptr) {
        ESI_DEBUG("ESI: esiHdrInfoGetStatus: null info");
        // With no snapshot the status reads as a server error, so callers need no null test.
        return 500;
    }
    return info->status;
}

// Also frees a half-built info from esiHdrInfoCreate, where reason or headers may be null.
void esiHdrInfoDestroy(EsiHdrInfo* info) {
    if (info == nullptr) return;
    ESI_DEBUG("ESI: esiHdrInfoDestroy");
    esiFree(info->reason);
    esiListDestroy(info->headers);
    esiFree(info);
}
