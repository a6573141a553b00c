// The response reader over a real local socket: the test serves the
// application server's bytes, the plug-in side parses the head and the body.
#include "lib_htresponse.h"
#include "lib_http_syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_request_info.h"
#include "stream_pair.h"

namespace {

class HtResponseTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(pair.ok());
        response = htresponseCreate(pool, 300);
        ASSERT_NE(response, nullptr);
    }
    void TearDown() override { mpoolDestroy(pool); }

    // Serves the bytes, ends the connection, and reads the head.
    int readHead(const std::string& bytes, bool end = true) {
        EXPECT_TRUE(pair.serve(bytes));
        if (end) pair.endServing();
        return htresponseRead(response, pair.stream());
    }
    // Reads the body to its end; the lengths of the pieces, the last one 0 or -1.
    std::vector<int> readBody(std::string* body, int maxLength = 0) {
        std::vector<int> lengths;
        for (int i = 0; i < 100; ++i) {
            int length = 0;
            char* block = htresponseReadBody(response, pair.stream(), maxLength, &length);
            lengths.push_back(length);
            if (block == nullptr || length <= 0) break;
            body->append(block, (size_t)length);
        }
        return lengths;
    }
    std::vector<std::string> headerNames() {
        std::vector<std::string> names;
        for (int i = 0; HtHeader* h = htresponseGetHeaderAtIndex(response, i); ++i)
            names.emplace_back(h->name);
        return names;
    }

    LogCapture cap{LOG_TRACE};
    Mpool* pool = mpoolCreate();
    StreamPair pair;
    HtResponse* response = nullptr;
};

// Status line and body by Content-Length: one block of 5 bytes, then 0; reason phrases stay whole.
TEST_F(HtResponseTest, StatusLineAndLengthBody) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 1);
    EXPECT_EQ(htresponseGetReturnCode(response), 200);
    EXPECT_STREQ(htresponseGetMessage(response), "OK");
    EXPECT_STREQ(htresponseGetProtocol(response), "HTTP/1.1");
    EXPECT_EQ(htresponseGetContentLength(response), 5);
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{5, 0}));
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(htresponseGetChunkLength(response), 5);

    // Java servers send no reason phrase: with or without the blank after the code it is empty.
    const std::pair<const char*, const char*> reasons[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", "Not Found"},
        {"HTTP/1.0 500 Internal  Server Error\r\n\r\n", "Internal  Server Error"},
        {"HTTP/1.1 200 200\r\n\r\n", "200"},
        {"HTTP/1.1 200 \r\n\r\n", ""},
        {"HTTP/1.1 200\r\n\r\n", ""},
        {"HTTP/1.1 404 \r\n\r\n", ""},
    };
    for (const auto& [line, reason] : reasons) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        ASSERT_TRUE(p.serve(line));
        ASSERT_EQ(htresponseRead(r, p.stream()), 1) << line;
        EXPECT_STREQ(htresponseGetMessage(r), reason);
    }
}

// Connection: close marks the stream closing and is never stored; other values do not mark it.
TEST_F(HtResponseTest, ConnectionHeader) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"), 1);
    EXPECT_EQ(streamIsClosing(pair.stream()), 1);
    EXPECT_EQ(headerNames(), std::vector<std::string>{"Content-Length"});

    StreamPair p;
    HtResponse* r = htresponseCreate(pool, 300);
    ASSERT_TRUE(p.serve("HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n\r\n"));
    ASSERT_EQ(htresponseRead(r, p.stream()), 1);
    EXPECT_EQ(streamIsClosing(p.stream()), 0);
    EXPECT_EQ(htresponseGetHeader(r, "Connection"), nullptr);
}

// Folded headers keep their inner line breaks; repeated Set-Cookie headers are all kept.
TEST_F(HtResponseTest, FoldedAndRepeatedHeaders) {
    ASSERT_EQ(
        readHead(
            "HTTP/1.1 200 OK\r\nX-A: first part\r\n   more\r\n\tand more\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Name : v\r\nContent-Length: 0\r\n\r\n"),
        1);
    EXPECT_STREQ(htresponseGetHeader(response, "x-a"), "first part\r\n   more\r\n\tand more");
    EXPECT_EQ(headerNames(), (std::vector<std::string>{"X-A", "Set-Cookie", "Set-Cookie", "X-Name ",
                                                       "Content-Length"}));
    EXPECT_STREQ(htresponseGetHeaderAtIndex(response, 2)->value, "b=2");
    EXPECT_EQ(htresponseGetHeaderAtIndex(response, 300), nullptr);
    EXPECT_TRUE(cap.containsFragment("Multi-line header...   more"));
}

// A 304 keeps no Content-Length and has no body; so has a 204.
TEST_F(HtResponseTest, NoBodyResponses) {
    for (const char* head : {"HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
                             "HTTP/1.1 204 No Content\r\n\r\n"}) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        ASSERT_TRUE(p.serve(head));
        ASSERT_EQ(htresponseRead(r, p.stream()), 1);
        EXPECT_EQ(htresponseGetHeader(r, "Content-Length"), nullptr);
        EXPECT_EQ(htresponseGetContentLength(r), -1);
        int length = 99;
        EXPECT_EQ(htresponseReadBody(r, p.stream(), 0, &length), nullptr);
        EXPECT_EQ(length, 0);
    }
    EXPECT_TRUE(cap.contains("lib_htresponse: htresponseReadBody: No response body to read"));
}

// Chunked bodies: one block per chunk, an extra blank line before a size line skipped once,
// the trailer dropped, a Content-Length beside the chunking dropped.
TEST_F(HtResponseTest, ChunkedBody) {
    ASSERT_EQ(
        readHead(
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\na;ext=1\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"),
        1);
    EXPECT_EQ(htresponseGetHeader(response, "Content-Length"), nullptr);
    EXPECT_EQ(htresponseGetContentLength(response), -1);
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{5, 10, 0}));
    EXPECT_EQ(body, "hello0123456789");
    EXPECT_EQ(htresponseGetError(response), 0);
    EXPECT_TRUE(cap.contains(
        "lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next line"));
    EXPECT_TRUE(
        cap.contains("lib_htresponse: htresponseGetChunk: Chunk length hex: a;ext=1 -> 10"));
    EXPECT_TRUE(cap.contains(
        "lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers"));
}

// A chunk larger than the block buffer is handed out in buffer-sized pieces:
// the size a server announces never decides how much memory is taken.
TEST_F(HtResponseTest, LargeChunkComesInPieces) {
    std::string chunk(70000, 'c');
    chunk[65535] = 'x';
    chunk[65536] = 'y';
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + chunk +
                       "\r\n3\r\nabc\r\n0\r\n\r\n"),
              1);
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{65536, 4464, 3, 0}));
    EXPECT_EQ(body, chunk + "abc");
    EXPECT_EQ(htresponseGetChunkLength(response), 65536);
}

// A huge announced chunk that the server does not deliver fails as a short
// read, without a buffer of the announced size.
TEST_F(HtResponseTest, HugeAnnouncedChunkIsNotBufferedWhole) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFF00\r\nshort"), 1);
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{-1}));
    EXPECT_EQ(htresponseGetChunkLength(response), 65536);
    EXPECT_TRUE(cap.contains("lib_htresponse: htresponseGetChunk: Didn't read the full chunk 5"))
        << cap.dump();
}

// Malformed chunk framing fails with length -1 and the message of its step, never with a crash.
TEST_F(HtResponseTest, BadChunks) {
    struct Case {
        std::string bytes;
        const char* log;
    };
    const Case cases[] = {
        {"zz\r\n", "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
        {"-5\r\nhello\r\n",
         "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
        {"FFFFFFFFFFFFFFFFF1\r\n",
         "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
        {"7FFFFFFD\r\n",
         "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
        {"100000000\r\n",
         "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
        {"5\r\nhel", "lib_htresponse: htresponseGetChunk: Didn't read the full chunk 3"},
        {"", "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk"},
        {"\r\n",
         "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk after extra blank line"},
        {std::string(8190, '1'),
         "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"},
    };
    for (const Case& c : cases) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        cap.clear();
        ASSERT_TRUE(p.serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.bytes));
        p.endServing();
        ASSERT_EQ(htresponseRead(r, p.stream()), 1);
        int length = 0;
        EXPECT_EQ(htresponseReadBody(r, p.stream(), 0, &length), nullptr) << c.bytes;
        EXPECT_EQ(length, -1) << c.bytes;
        EXPECT_TRUE(cap.contains(c.log)) << c.bytes << "\n" << cap.dump();
    }
}

// The chunk-size scanner: hexadecimal in either case, blanks before, anything after ignored, no
// overflow.
TEST(HtResponseChunkSize, Scan) {
    struct Case {
        const char* line;
        int ok;
        int size;
    };
    const Case cases[] = {
        {"0\r\n", 1, 0},
        {"ff\r\n", 1, 255},
        {"FF;name=value\r\n", 1, 255},
        {"1a \r\n", 1, 26},
        {"  1a \r\n", 0, 0},
        {"0x5\r\n", 0, 0},
        {"5zz\r\n", 0, 0},
        {"5 zz\r\n", 0, 0},
        {"5\t;a=b\r\n", 1, 5},
        {"5\n", 1, 5},
        {"7FFFFFFC", 1, 0x7FFFFFFC},
        {"7FFFFFFD", 0, 0},
        {"000000000000000000001", 1, 1},
        {"FFFFFFFFFFFFFFFF", 0, 0},
        {"", 0, 0},
        {"x1", 0, 0},
        {"+1", 0, 0},
        {"-1", 0, 0},
    };
    for (const Case& c : cases) {
        int size = -7;
        EXPECT_EQ(htresponseParseChunkSize(c.line, &size), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

// Without a length or chunking the body runs to the end of the connection and ends with 0, not a
// failure.
TEST_F(HtResponseTest, BodyToEndOfConnection) {
    std::string served(150000, 'e');
    ASSERT_EQ(readHead("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", false), 1);
    std::thread server([&] {
        pair.serve(served);
        pair.endServing();
    });
    std::string body;
    std::vector<int> lengths = readBody(&body, 0);
    server.join();
    EXPECT_EQ(lengths, (std::vector<int>{65536, 65536, 150000 - 131072, 0}));
    EXPECT_EQ(body, served);
    EXPECT_EQ(htresponseGetError(response), 0);
    EXPECT_EQ(rerror(pair.stream()->rio), 0u);
}

// A body cut short of its Content-Length fails with -1 and READ_FAILED; the relay's block size
// bounds the pieces.
TEST_F(HtResponseTest, TruncatedLengthBody) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"), 1);
    std::string body;
    EXPECT_EQ(readBody(&body, 3), (std::vector<int>{3, 1, -1}));
    EXPECT_EQ(body, "0123");
    EXPECT_EQ(htresponseGetError(response), HT_READ_FAILED);
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING,
        "lib_htresponse: htresponseGetContentBlock: Read 1; not expected length of 3"));
}

// Content-Length is a 64-bit count; negative, non-numeric or conflicting values are refused.
TEST_F(HtResponseTest, ContentLengthValues) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n0123456789"), 1);
    EXPECT_EQ(htresponseGetContentLength(response), 3000000000LL);
    int length = 4;
    char* block = htresponseReadBody(response, pair.stream(), 4, &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 4), "0123");
    EXPECT_EQ(response->remaining, 3000000000LL - 4);

    const char* invalid[] = {
        "Content-Length: -1\r\n",
        "Content-Length: 12abc\r\n",
        "Content-Length:\r\n",
        "Content-Length: 99999999999999999999\r\n",
        "Content-Length: 5\r\nContent-Length: 6\r\n",
    };
    for (const char* header : invalid) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        ASSERT_TRUE(p.serve(std::string("HTTP/1.1 200 OK\r\n") + header + "\r\n"));
        EXPECT_EQ(htresponseRead(r, p.stream()), 0) << header;
        EXPECT_EQ(htresponseGetError(r), HT_INVALID_FORMAT) << header;
    }
    StreamPair p;
    HtResponse* r = htresponseCreate(pool, 300);
    ASSERT_TRUE(p.serve("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5 \r\n\r\n"));
    EXPECT_EQ(htresponseRead(r, p.stream()), 1);
    EXPECT_EQ(htresponseGetContentLength(r), 5);
}

// The status-line splitter decides what a head is; the reason phrase is optional.
TEST(HttpStatusLine, Split) {
    struct Case {
        const char* line;
        int fields;
        int code;
        const char* protocol;
        const char* reason;  // null: none
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 3, 200, "HTTP/1.1", "OK"},
        {"HTTP/1.1 200", 2, 200, "HTTP/1.1", ""},
        {"HTTP/1.1 200 ", 2, 200, "HTTP/1.1", ""},
        {"HTTP/1.1 500 Internal Server Error", 3, 500, "HTTP/1.1", "Internal Server Error"},
        {"HTTP/1.1200 OK", 1, 0, "HTTP/1.1200", nullptr},  // code glued to the version
        {"HTTP/1.1 OK", 1, 0, "HTTP/1.1", nullptr},
        {"HTTP/1.1", 1, 0, "HTTP/1.1", nullptr},
        {"HTTP/1.1 200OK", 1, 200, "HTTP/1.1", nullptr},
        {"HTTP/1.1 99999999999 Big", 1, 0, "HTTP/1.1", nullptr},  // does not fit an int
        {"HTTP/1.1 -200 OK", 1, -200, "HTTP/1.1", nullptr},
        {"HTTP/1.1 +200 OK", 1, 200, "HTTP/1.1", nullptr},
        {"HTTP/1.1 99 X", 1, 99, "HTTP/1.1", nullptr},
        {"HTTP/1.1 600 X", 1, 600, "HTTP/1.1", nullptr},
        {"HTTP/1.1 1000 X", 1, 1000, "HTTP/1.1", nullptr},
        {"HTTP/1.1 0200 OK", 1, 200, "HTTP/1.1", nullptr},
        {"", 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string copy = c.line;
        char* protocol = nullptr;
        char* reason = nullptr;
        int code = -1;
        EXPECT_EQ(httpSplitStatusLine(copy.data(), &protocol, &code, &reason), c.fields) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
        if (c.protocol != nullptr) {
            ASSERT_NE(protocol, nullptr) << c.line;
            EXPECT_STREQ(protocol, c.protocol) << c.line;
        }
        if (c.reason != nullptr) {
            ASSERT_NE(reason, nullptr) << c.line;
            EXPECT_STREQ(reason, c.reason) << c.line;
        }
    }
}

// A response is chunked when its last transfer coding is; another last coding runs to the close.
TEST_F(HtResponseTest, LastTransferCodingDecidesTheFraming) {
    ASSERT_EQ(readHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
              1);
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{5, 0}));
    EXPECT_EQ(body, "hello");

    StreamPair p;
    HtResponse* r = htresponseCreate(pool, 300);
    ASSERT_TRUE(p.serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef"));
    p.endServing();
    ASSERT_EQ(htresponseRead(r, p.stream()), 1);
    EXPECT_EQ(r->chunked, 0);
    EXPECT_EQ(htresponseGetContentLength(r), -1);  // a coding overrides the length
    EXPECT_EQ(htresponseGetHeader(r, "Content-Length"), nullptr);
    EXPECT_EQ(streamIsClosing(p.stream()), 1);
    std::string rest;
    int length = 0;
    while (char* block = htresponseReadBody(r, p.stream(), 0, &length)) {
        if (length <= 0) break;
        rest.append(block, (size_t)length);
        length = 0;
    }
    EXPECT_EQ(rest, "abcdef");
}

// Heads that cannot be used fail with their error code and never crash.
TEST_F(HtResponseTest, MalformedHeads) {
    struct Case {
        std::string bytes;
        int error;
        const char* log;  // null: none to check
    };
    const Case cases[] = {
        {"", HT_READ_FAILED, nullptr},
        {"HTTP/1.1 OK\r\n\r\n", HT_INVALID_FORMAT,
         "lib_htresponse: htresponseRead: Response code 0 received. Error occured in reading response 1."},
        {"garbage\r\n\r\n", HT_INVALID_FORMAT,
         "lib_htresponse: htresponseRead: Response code 0 received. Error occured in reading response 1."},
        {"HTTP/1.1 -200 OK\r\n\r\n", HT_INVALID_FORMAT,
         "lib_htresponse: htresponseRead: The status line received was |HTTP/1.1 -200 OK|"},
        {"HTTP/1.1 99 X\r\n\r\n", HT_INVALID_FORMAT, nullptr},
        {"HTTP/1.1 1000 X\r\n\r\n", HT_INVALID_FORMAT, nullptr},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", HT_INVALID_FORMAT, nullptr},
        {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", HT_INVALID_FORMAT, nullptr},
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n", HT_READ_FAILED, nullptr},
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded", HT_READ_FAILED, nullptr},
        {"HTTP/1.1 200 OK\r\n", HT_READ_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        cap.clear();
        ASSERT_TRUE(p.serve(c.bytes));
        p.endServing();
        EXPECT_EQ(htresponseRead(r, p.stream()), 0) << c.bytes;
        EXPECT_EQ(htresponseGetError(r), c.error) << c.bytes;
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.log)) << cap.dump();
        }
    }
}

// A 503 is refused after all its headers have been read; the head stays for the executor.
TEST_F(HtResponseTest, ServiceUnavailableIsRefusedAfterHeaders) {
    ASSERT_EQ(
        readHead("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"),
        0);
    EXPECT_EQ(htresponseGetReturnCode(response), 503);
    EXPECT_STREQ(htresponseGetHeader(response, "Retry-After"), "5");
    EXPECT_EQ(streamIsClosing(pair.stream()), 1);
    EXPECT_EQ(htresponseGetError(response), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "lib_htresponse: htresponseRead: Response code 503 received; retrying"));
}

// Interim heads are passed over until the real one; 101 is the answer itself.
TEST_F(HtResponseTest, InterimHeadsAreSkipped) {
    ASSERT_EQ(
        readHead(
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok"),
        1);
    EXPECT_EQ(htresponseGetReturnCode(response), 201);
    EXPECT_EQ(headerNames(), (std::vector<std::string>{"Location", "Content-Length"}));
    std::string body;
    EXPECT_EQ(readBody(&body), (std::vector<int>{2, 0}));
    EXPECT_EQ(body, "ok");

    StreamPair p;
    HtResponse* r = htresponseCreate(pool, 300);
    ASSERT_TRUE(p.serve("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_EQ(htresponseRead(r, p.stream()), 1);
    EXPECT_EQ(htresponseGetReturnCode(r), 101);
}

std::vector<int> seenStates;
void recordState(RequestInfo*, int state) {
    seenStates.push_back(state);
}

// The host hears of the head being read (5) and of its status line (6), on every attempt.
TEST_F(HtResponseTest, ProgressStates) {
    HostCallbacks callbacks{};
    callbacks.cb_set_state = &recordState;
    struct Restore {
        HostCallbacks* saved = qvCallbacks;
        ~Restore() { qvCallbacks = saved; }
    } restore;
    qvCallbacks = &callbacks;
    RequestInfo info{};
    int hostRequest = 0;
    info.callbackArg = &hostRequest;
    seenStates.clear();
    response->requestInfo = &info;
    ASSERT_EQ(readHead("HTTP/1.1 204 No Content\r\n\r\n"), 1);
    StreamPair p;
    ASSERT_TRUE(p.serve("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(htresponseRead(response, p.stream()), 1);
    EXPECT_EQ(response->requestInfo, &info);
    EXPECT_EQ(seenStates, (std::vector<int>{5, 6, 5, 6}));
}

// A reused response object starts each read from a fresh state.
TEST_F(HtResponseTest, ReuseReinitialises) {
    ASSERT_EQ(readHead("HTTP/1.1 404 Not Found\r\nX-First: 1\r\nContent-Length: 0\r\n\r\n"), 1);
    StreamPair p;
    ASSERT_TRUE(p.serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_EQ(htresponseRead(response, p.stream()), 1);
    EXPECT_EQ(response->readCount, 2);
    EXPECT_EQ(htresponseGetHeader(response, "X-First"), nullptr);
    EXPECT_EQ(htresponseGetContentLength(response), -1);
    EXPECT_EQ(response->chunked, 1);
    EXPECT_STREQ(htresponseGetMessage(response), "OK");
}

// Header lines longer than the 8190-character line buffer are read whole up to 409600 bytes; longer
// values, in one line or folded, are refused.
TEST_F(HtResponseTest, LongHeaders) {
    struct Case {
        std::string header;
        size_t valueLength;  // 0: refused
        const char* log;
    };
    const std::string line8190 = "X-L: " + std::string(8185, 'a');  // exactly fills the line buffer
    const Case cases[] = {
        {"X-L: " + std::string(8184, 'a') + "\r\n", 8184, nullptr},
        {line8190 + "\r\n", 8185, nullptr},
        {"X-L: " + std::string(20000, 'b') + "\r\n", 20000, nullptr},
        {"X-L: " + std::string(409600, 'c') + "\r\n", 409600, nullptr},
        {"X-L: " + std::string(500 * 1024, 'd') + "\r\n", 0,
         "Response header exceeds 409603 limit"},
        {"X-L: " + std::string(8000, 'e') + "\r\n" + std::string(300, ' ') +
             std::string(7000, 'f') + "\r\n",
         15302, nullptr},
        {"X-L: a\r\n " + std::string(9000, 'g') + "\r\n", 9004, nullptr},
        {"X-L: " + std::string(405000, 'h') + "\r\n " + std::string(8000, 'i') + "\r\n", 0,
         "Response header exceeds 100k limit"},
    };
    for (const Case& c : cases) {
        StreamPair p;
        HtResponse* r = htresponseCreate(pool, 300);
        cap.clear();
        std::string bytes = "HTTP/1.1 200 OK\r\n" + c.header + "X-Next: n\r\n\r\n";
        std::thread server([&] {
            p.serve(bytes);
            p.endServing();
        });
        int result = htresponseRead(r, p.stream());
        // A refused head leaves bytes unread: let the server's last send fail rather than wait.
        shutdown(p.stream()->socket, SHUT_RDWR);
        server.join();
        if (c.valueLength == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(htresponseGetError(r), HT_INVALID_FORMAT);
            EXPECT_TRUE(cap.contains(c.log)) << cap.dump().substr(0, 2000);
        } else {
            ASSERT_EQ(result, 1) << c.header.size();
            ASSERT_NE(htresponseGetHeader(r, "X-L"), nullptr);
            EXPECT_EQ(strlen(htresponseGetHeader(r, "X-L")), c.valueLength) << c.header.size();
            EXPECT_STREQ(htresponseGetHeader(r, "X-Next"), "n");
        }
    }
}

// Setting and removing response headers keeps the table without gaps; a full table refuses more.
TEST_F(HtResponseTest, HeaderTable) {
    HtResponse* r = htresponseCreate(pool, 3);
    EXPECT_EQ(htresponseSetHeader(r, "A", "1"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "B", "2"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "a", "3"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "C", "4"), 0);
    EXPECT_TRUE(cap.contains(
        "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been reached. Ignoring the rest"));
    EXPECT_EQ(htresponseSetHeader(r, "A", nullptr), 2);
    EXPECT_STREQ(htresponseGetHeaderAtIndex(r, 0)->name, "B");
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 1), nullptr);
    EXPECT_EQ(htresponseSetHeader(r, "C", "4"), 1);
    htresponseClearHeaders(r);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 0), nullptr);
}

}  // namespace
