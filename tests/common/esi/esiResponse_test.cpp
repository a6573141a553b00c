/*
 * Checks how a response record cuts its body into data and include elements, counts its references
 * and copies a header snapshot back to the core. The markup tests build a response with
 * bodyResponse, run esiResponseProcessBody and compare the list, turned into short strings by
 * elements, with the expected one. The control is set before processing, since its content
 * directive decides whether the body is parsed or kept whole. EsiLogCapture collects messages up
 * to the level it is given, and many tests compare their exact text. The snapshot tests replace
 * the core's header callbacks with fakes that can fail at a chosen call.
 */
#include "esi/esiResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi_test_support.h"

namespace {

using esitest::EsiLogCapture;

// A response whose body is text, parsed when content is set.
EsiResponse* bodyResponse(const std::string& text, bool content = true) {
    // The caller receives the single reference the record starts with and drops it with
    // esiResponseDecr.
    EsiResponse* r = esiResponseNew();
    if (content) esiResponseSetControl(r, esiControlCreate(r, "content=\"ESI/1.0\""));
    EXPECT_EQ(esiResponseSetBody(r, text.data(), (int32_t)text.size()), 0);
    return r;
}

// The elements as "d:<data>" and "i:<src>[|<alt>][+continue]".
std::vector<std::string> elements(EsiResponse* r) {
    std::vector<std::string> out;
    for (EsiListEle* e = esiListGetHead(r->elements); e != nullptr; e = esiListGetNext(e)) {
        auto* ele = static_cast<EsiResponseEle*>(esiListGetObj(e));
        if (ele->type == ESI_ELE_DATA) {
            // The length bounds the copy, so a NUL inside the data is kept; building the string
            // from the pointer alone would stop there.
            out.push_back("d:" + std::string(ele->data, (size_t)ele->length));
        } else {
            // Whatever is not data is shown as an include, so a further element type would need
            // its own branch. An include with src /x?a=1 and alt /y becomes "i:/x?a=1|/y".
            std::string s = "i:" + std::string(esiUrlGetFull(ele->src));
            if (ele->alt != nullptr) s += "|" + std::string(esiUrlGetFull(ele->alt));
            if (ele->continueOnError) s += "+continue";
            out.push_back(s);
        }
    }
    return out;
}

struct MarkupCase {
    std::string body;
    std::vector<std::string> elements;
};

// Bodies that cut cleanly: the elements in order, and a size that is the data's.
TEST(EsiResponseMarkup, BodiesThatCut) {
    // The capture is not cleared between bodies, so the check after the loop sees the warnings of
    // the whole table together.
    EsiLogCapture log(2);
    // The table also fixes finer rules: a tag inside a closed comment stays data, a value may
    // stand without quotes, spaces around '=' are skipped, and a repeated src or alt takes the
    // last value given.
    const MarkupCase cases[] = {
        {"a<esi:include src=\"/x\"/>b", {"d:a", "i:/x", "d:b"}},
        {"<!-- <esi:include src=\"/x\"/> -->", {"d:<!-- <esi:include src=\"/x\"/> -->"}},
        {"<esi:include src=/x onerror=continue />", {"i:/x+continue"}},
        {"<esi:include src=\"/x\" foo=\"1\"/>", {"i:/x"}},
        {"<esi:include  src = \"/x?a=1\"  alt=\"/y\" />", {"i:/x?a=1|/y"}},
        {"<esi:include src=\"/first\" src=\"/second\" alt=\"/a1\" alt=\"/a2\"/>",
         {"i:/second|/a2"}},
        {"x<!--c-->y<esi:include src=\"/a\"/>z<!--d--><esi:include src=\"/b\"/>",
         {"d:x<!--c-->y", "i:/a", "d:z<!--d-->", "i:/b"}},
        {"a<esi:include src=\"/x\"/><!-- open", {"d:a", "i:/x", "d:<!-- open"}},  // no tag after it
        {"<!-- open, and no tag at all", {"d:<!-- open, and no tag at all"}},
        {"<esi:include src=\"/a\"/><esi:include src=\"/b\"/>", {"i:/a", "i:/b"}},
        {"<esi:include src=\"/q\\\"x\"/>", {"i:/q\\\"x"}},  // the backslash stays
        {"plain text", {"d:plain text"}},
        {"", {}},
        // a src or alt cannot add a line or a header to the request that fetches it
        {"<esi:include src=\"/a b\r\nX: y\" alt=\"/\x7f\xff\"/>", {"i:/a%20b%0D%0AX:%20y|/%7F%FF"}},
    };
    for (const MarkupCase& c : cases) {
        EsiResponse* r = bodyResponse(c.body);
        ASSERT_EQ(esiResponseProcessBody(r), 0) << c.body << "\n" << log.dump();
        EXPECT_EQ(elements(r), c.elements) << c.body;
        int32_t data = 0;
        bool include = false;
        for (auto& e : c.elements) {
            // Takes off the two-byte "d:" prefix. For "a", an include and "b" the sum is 1 + 1 =
            // 2: the markup of an include does not count towards the size.
            if (e.rfind("d:", 0) == 0) data += (int32_t)e.size() - 2;
            include |= e.rfind("i:", 0) == 0;
        }
        EXPECT_EQ(esiResponseGetSize(r), data) << c.body;
        EXPECT_EQ(esiResponseGetContentLength(r), data) << c.body;
        EXPECT_EQ(r->hasInclude != 0, include) << c.body;
        esiResponseDecr(r);
    }
    // Just the body with foo="1" may warn. The unknown attribute is dropped and its include still
    // works, whereas an unknown onerror value fails the body in MarkupErrors.
    EXPECT_EQ(log.at(2), std::vector<std::string>{
                             "ESI: responseAddEsiTag: unknown tag name, 'foo'; ignoring ..."});
}

// Without a "content" directive the body is one data element, markup and all.
TEST(EsiResponseMarkup, UnparsedBodyIsOneElement) {
    EsiLogCapture log(0);
    // The last tag has no closing '/>', which is an error in a parsed body; success here shows
    // that the markup is not examined.
    std::string text = "a<esi:include src=\"/x\"/><esi:broken";
    EsiResponse* r = bodyResponse(text, false);
    ASSERT_EQ(esiResponseProcessBody(r), 0);
    EXPECT_EQ(elements(r), std::vector<std::string>{"d:" + text});
    EXPECT_EQ(esiResponseGetSize(r), (int32_t)text.size());
    esiResponseDecr(r);
}

// Bytes after an embedded NUL are not searched but are still data.
TEST(EsiResponseMarkup, EmbeddedNulEndsTheSearch) {
    EsiLogCapture log(0);
    static const char raw[] = "a<esi:include src=\"/x\"/>b\0<esi:include src=\"/y\"/>c";
    // sizeof counts the terminator, so one byte is taken off. Without the explicit length the
    // string would end at the embedded NUL.
    std::string text(raw, sizeof raw - 1);
    EsiResponse* r = bodyResponse(text);
    ASSERT_EQ(esiResponseProcessBody(r), 0);
    // "a" is 1 byte and the include tag 23, so the rest starts at offset 24. It holds "b", the
    // NUL, the second tag and "c", 26 bytes, and with the leading "a" the size is 27.
    EXPECT_EQ(elements(r), (std::vector<std::string>{"d:a", "i:/x", "d:" + text.substr(24)}));
    EXPECT_EQ(esiResponseGetSize(r), 27);
    esiResponseDecr(r);
}

// Markup errors fail the body with their exact message.
TEST(EsiResponseMarkup, MarkupErrors) {
    EsiLogCapture log(1);
    // Errors about the body as a whole quote it from the unclosed tag or comment onwards. Errors
    // about a tag quote it without its '/>', so "<esi:remove/>" is reported as "<esi:remove". A
    // comma does not separate attributes: it becomes part of the next name, as in ',src="/x"'.
    struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"<esi:include src=\"/x\">",
         "ESI: esiResponseProcessBody: no closing '/>': <esi:include src=\"/x\">"},
        {"<!-- unterminated <esi:include src=\"/x\"/>",
         "ESI: esiResponseProcessBody: non-terminated HTML comment: <!-- unterminated <esi:include src=\"/x\"/>"},
        {"<esi:remove/>", "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:remove"},
        {"<esi:includesrc=\"/x\"/>",
         "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:includesrc=\"/x\""},
        {"<esi:include alt=\"/y\"/>",
         "ESI: responseAddEsiTag: 'src' was not found in include tag: <esi:include alt=\"/y\""},
        {"<esi:include src=\"/x\" onerror=\"abort\"/>",
         "ESI: responseAddEsiTag: unknown 'onerror' value: 'abort'"},
        {"<esi:include src/>", "ESI: esiResponseAddEsiTag: no value for 'src'"},
        {"<esi:include ,src=\"/x\"/>", "ESI: esiResponseAddEsiTag: no value for ',src=\"/x\"'"},
        {"<esi:include src=\"/x\",alt=\"/y\"/>",
         "ESI: esiResponseAddEsiTag: no value for ',alt=\"/y\"'"},
        {"<esi:include src=\"/x/>", "ESI: esiResponseAddEsiTag: no closing \" for value '/x'"},
        {"<esi:include src= />", "ESI: esiResponseAddEsiTag: no value found for 'src'"},
    };
    for (const auto& c : cases) {
        // Needed because the check below compares the complete list of errors: each body must log
        // exactly one.
        log.clear();
        EsiResponse* r = bodyResponse(c.body);
        EXPECT_EQ(esiResponseProcessBody(r), -1) << c.body;
        EXPECT_EQ(log.at(1), std::vector<std::string>{c.error}) << c.body;
        esiResponseDecr(r);
    }
}

// Messages that quote the body or a tag show at most its first 64 bytes, a URL
// from a tag at most 512.
TEST(EsiResponseMarkup, QuotedTextIsCut) {
    EsiLogCapture log(6);
    std::string filler(1 << 20, 'x');
    // Each body puts the 1 MiB filler where another error quotes it: an unclosed tag, an unclosed
    // comment, an unsupported tag, an attribute without a value after a very long URL, and an
    // unknown onerror value.
    for (const std::string& body :
         {"<esi:include src=\"/a\"" + filler, "<!--" + filler + "<esi:include src=\"/a\"/>",
          "<esi:other " + filler + "/>", "<esi:include src=\"/" + filler + "\" bad" + filler + "/>",
          "<esi:include src=\"/" + filler + "\" onerror=\"" + filler + "\"/>"}) {
        log.clear();
        EsiResponse* r = bodyResponse(body);
        EXPECT_EQ(esiResponseProcessBody(r), -1);
        EXPECT_FALSE(log.at(1).empty());
        // The limits leave room for the wording around the quote: 600 - 512 = 88 bytes for lines
        // that name esiUrl, 200 - 64 = 136 for the others. The capture is at level 6, so trace
        // lines are held to them too.
        for (const auto& line : log.lines())
            EXPECT_LE(line.text.size(), line.text.find("esiUrl") != std::string::npos ? 600u : 200u)
                << line.text.substr(0, 120);
        esiResponseDecr(r);
    }
    log.clear();
    EsiResponse* r = bodyResponse("<esi:other " + filler + "/>");
    EXPECT_EQ(esiResponseProcessBody(r), -1);
    // "<esi:other " takes 11 of the 64 bytes, which leaves 64 - 11 = 53 for the filler.
    EXPECT_EQ(log.at(1), std::vector<std::string>{
                             "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:other " +
                             filler.substr(0, 53)});
    esiResponseDecr(r);
}

// Reference counting, and the accessors the cache uses.
TEST(EsiResponseRecord, CountsAndAccessors) {
    EsiLogCapture log(5);
    EsiResponse* r = esiResponseNew();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->refCount, 1);
    // Before a control is set there are no dependencies and the expiry time is 0.
    EXPECT_EQ(esiResponseGetDependencies(r), nullptr);
    EXPECT_EQ(esiResponseGetExpireTime(r), 0);
    esiResponseSetControl(r, esiControlCreate(r, "max-age=5, depid=a, depid=b"));
    esiResponseSetControl(r, esiControlCreate(r, "max-age=7, depid=c"));  // replaces the first
    // One entry, from depid=c. Had the second control been merged with the first, there would be
    // three.
    EXPECT_EQ(esiListGetCount(esiResponseGetDependencies(r)), 1);
    // The expiry is the control's creation time plus max-age, so the difference is 7 whatever the
    // clock says.
    EXPECT_EQ(esiResponseGetExpireTime(r) - esiControlGetCreateTime(esiResponseGetControl(r)), 7);
    ASSERT_EQ(esiResponseSetCacheId(r, "GET_http_/p"), 0);
    ASSERT_EQ(esiResponseSetCacheId(r, "GET_http_/q"), 0);
    EXPECT_STREQ(esiResponseGetCacheId(r), "GET_http_/q");
    esiResponseSetLastMod(r, -1);
    EXPECT_EQ(esiResponseGetLastMod(r), -1);
    ASSERT_EQ(esiResponseSetBody(r, "abc", 3), 0);
    // The byte after the body is a NUL although the given length, 3, does not include it; the
    // search for tags stops at a NUL.
    EXPECT_EQ(r->body->bytes[3], '\0');
    // A negative length is refused with -1, and the lines below go on using the body set before
    // it.
    EXPECT_EQ(esiResponseSetBody(r, "abc", -1), -1);
    // The two elements cover overlapping parts of the body, "abc" and "bc". The content length
    // adds up the elements, 3 + 2 = 5, and does not look at the 3-byte body.
    EXPECT_EQ(esiResponseAddData(r, r->body->bytes, 3), 0);
    EXPECT_EQ(esiResponseAddData(r, r->body->bytes + 1, 2), 0);
    EXPECT_EQ(esiResponseGetContentLength(r), 5);
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResponseGetContentLength: length= 5"));
    esiResponseIncr(r);
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResponseIncr: 2"));
    esiResponseDecr(r);
    // Reading the record is still valid here, as one reference is left; after the next call r must
    // not be used.
    EXPECT_EQ(r->refCount, 1);
    esiResponseDecr(r);  // destroyed; the sanitizer sees any leak or double free
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResponseDecr: 0"));
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResponseDestroy"));
    EXPECT_EQ(esiResponseGetContentLength(nullptr), 0);
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResponseGetContentLength: no response"));
}

// A core response as the header callbacks see it.
struct FakeCoreResponse {
    // The tests fill this struct by position, as in {203, "Partial", {}}, so the order of the
    // first three fields matters.
    int status = 200;
    const char* message = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    int failAt = -1;  // 0 status, 1 message, 2+ header n-2
    // Counts setter calls, failed ones included. The getters leave it alone, so failAt numbers the
    // writes alone; -1 matches no call.
    int calls = 0;
};

int fakeGetStatus(void* r) {
    return static_cast<FakeCoreResponse*>(r)->status;
}
const char* fakeGetMessage(void* r) {
    return static_cast<FakeCoreResponse*>(r)->message;
}
int fakeSetStatus(void* r, int status) {
    auto* f = static_cast<FakeCoreResponse*>(r);
    // The comparison uses the number of this call, counted from 0, before it is increased. A
    // failing call returns 1 and stores nothing.
    if (f->failAt == f->calls++) return 1;
    f->status = status;
    return 0;
}
int fakeSetMessage(void* r, const char* message) {
    auto* f = static_cast<FakeCoreResponse*>(r);
    if (f->failAt == f->calls++) return 1;
    // Keeps the pointer, not a copy, so the text must outlive the reads of message. The round trip
    // test reads it before it destroys the snapshot.
    f->message = message;
    return 0;
}
int fakeSetHeader(void* r, const char* name, const char* value) {
    auto* f = static_cast<FakeCoreResponse*>(r);
    if (f->failAt == f->calls++) return 1;
    f->headers.emplace_back(name, value);
    return 0;
}

class EsiHdrInfoTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // Has to be a reference: the entries are replaced in the shared table, and a copy would
        // leave the fakes unused.
        EsiCallbacks& cb = esitest::callbacks();
        cb.getResponseStatus = fakeGetStatus;
        cb.getResponseMessage = fakeGetMessage;
        cb.setResponseStatus = fakeSetStatus;
        cb.setResponseMessage = fakeSetMessage;
        cb.setResponseHeader = fakeSetHeader;
    }
    EsiLogCapture log_{5};
};

// A snapshot is written back in order: status, message, headers.
TEST_F(EsiHdrInfoTest, SnapshotRoundTrip) {
    FakeCoreResponse from{203, "Partial", {}};
    // Status and message are read through the getters at this point; headers are added one by one
    // below.
    EsiHdrInfo* info = esiHdrInfoCreate(&from);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(esiHdrInfoGetStatus(info), 203);
    ASSERT_NE(esiHdrInfoAddHdr(info, "Content-Type", "text/html"), nullptr);
    ASSERT_NE(esiHdrInfoAddHdr(info, "X-A", "1"), nullptr);
    // Starts as 200 "OK" with no headers, so the values checked below can have come from the copy
    // alone.
    FakeCoreResponse to;
    EXPECT_EQ(esiHdrInfoCopy(info, &to), 0);
    EXPECT_EQ(to.status, 203);
    EXPECT_STREQ(to.message, "Partial");
    EXPECT_EQ(to.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/html"}, {"X-A", "1"}}));
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiHdrInfoCopy: success"));

    const char* errors[] = {
        "ESI: esiHdrInfoCopy: failed to set status", "ESI: esiHdrInfoCopy: failed to set message",
        "ESI: esiHdrInfoCopy: failed to set header", "ESI: esiHdrInfoCopy: failed to set header"};
    // The snapshot makes four writes: status, message and two headers. With failAt 2 the first
    // header fails as the third call, so calls ends at 3 and the second header is not tried.
    for (int failAt = 0; failAt < 4; ++failAt) {
        log_.clear();
        FakeCoreResponse failing;
        failing.failAt = failAt;
        EXPECT_EQ(esiHdrInfoCopy(info, &failing), 1);
        EXPECT_EQ(failing.calls, failAt + 1);  // stops at the first failure
        EXPECT_EQ(log_.at(1), std::vector<std::string>{errors[failAt]});
    }
    esiHdrInfoDestroy(info);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiHdrInfoDestroy"));
}

// No reason phrase: no snapshot; no snapshot: status 500.
TEST_F(EsiHdrInfoTest, MissingMessageAndMissingSnapshot) {
    FakeCoreResponse from{200, nullptr, {}};
    EXPECT_EQ(esiHdrInfoCreate(&from), nullptr);
    EXPECT_TRUE(log_.containsAt(1, "ESI: esiHdrInfoCreate: null response message"));
    // A null snapshot is a valid argument for both the status getter and the destroy call below.
    EXPECT_EQ(esiHdrInfoGetStatus(nullptr), 500);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiHdrInfoGetStatus: null info"));
    esiHdrInfoDestroy(nullptr);
}

}  // namespace
