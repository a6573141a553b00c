// The request writer over a real local socket: the test reads what the plug-in
// sent, plays the application server's interim answers, and supplies the
// client's body through a host callback table of its own.
#include "lib_htrequest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_request_info.h"
#include "stream_pair.h"
#include "test_app_server.h"

namespace {

// One answer of the client-body callback.
struct Piece {
    int status;
    std::string bytes;
};

// The host side of one request: the scripted client body and the states seen.
struct Host {
    std::vector<Piece> pieces;
    size_t next = 0;
    std::vector<int> asked;   // length asked by each read
    std::vector<int> states;  // cb_set_state calls
    std::function<void()> beforeRead;
};

int readBody(RequestInfo* info, char* buffer, int length, int* bytesRead) {
    auto* host = static_cast<Host*>(info->callbackArg);
    host->asked.push_back(length);
    if (host->beforeRead) host->beforeRead();
    *bytesRead = 0;
    if (host->next >= host->pieces.size()) return RC_CLIENT_IO_ERROR;
    Piece& piece = host->pieces[host->next];
    size_t n = std::min(piece.bytes.size(), (size_t)length);
    std::copy_n(piece.bytes.data(), n, buffer);
    *bytesRead = (int)n;
    int status = piece.status;
    if (n < piece.bytes.size())
        piece.bytes.erase(0, n);  // the rest comes with the next read
    else
        ++host->next;
    return status;
}

void setState(RequestInfo* info, int state) {
    static_cast<Host*>(info->callbackArg)->states.push_back(state);
}

class HtRequestTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(pair.ok());
        callbacks.cb_read_body = &readBody;
        callbacks.cb_set_state = &setState;
        saved = qvCallbacks;
        qvCallbacks = &callbacks;
        info.callbackArg = &host;
        request = htrequestCreate(pool, 300);
        ASSERT_NE(request, nullptr);
        request->requestInfo = &info;
        htrequestSetURL(request, "/app/page");
        htrequestSetHeader(request, "Host", "apphost:9080");
    }
    void TearDown() override {
        qvCallbacks = saved;
        mpoolDestroy(pool);
    }

    // A POST whose body the client sends with this Content-Length.
    void post(int64_t length) {
        htrequestSetMethod(request, "POST");
        htrequestSetContentLength(request, length);
        htrequestSetHeader(request, "Content-Length", std::to_string(length).c_str());
        htrequestSetExpectContent(request, 1);
    }
    // A POST whose body the client sends chunked.
    void chunkedPost() {
        htrequestSetMethod(request, "POST");
        htrequestSetHeader(request, "Transfer-Encoding", "chunked");
        htrequestSetExpectContent(request, 1);
    }
    static std::string body(size_t n, char c = 'b') { return std::string(n, c); }

    const std::string postHead =
        "POST /app/page HTTP/1.1\r\nHost: apphost:9080\r\nContent-Length: 10\r\nExpect: 100-Continue\r\n\r\n";
    const std::string chunkedHead =
        "POST /app/page HTTP/1.1\r\nHost: apphost:9080\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n";

    LogCapture cap{LOG_TRACE};
    Mpool* pool = mpoolCreate();
    StreamPair pair;
    Host host;
    HostCallbacks callbacks{};
    HostCallbacks* saved = nullptr;
    RequestInfo info{};
    HtRequest* request = nullptr;
};

// A GET without body goes out as request line, headers and the empty line, with no Expect and no
// wait.
TEST_F(HtRequestTest, GetIsWrittenWithoutExpectOrWait) {
    htrequestSetQueryString(request, "x=1");
    htrequestSetHeader(request, "Accept", "*/*");
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(pair.received(),
              "GET /app/page?x=1 HTTP/1.1\r\nHost: apphost:9080\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(htrequestGetWaitForContinue(request), 0);
    EXPECT_EQ(host.states, std::vector<int>{3});
    EXPECT_TRUE(host.asked.empty());
    EXPECT_TRUE(cap.containsAt(LOG_DETAIL, "   GET /app/page?x=1 HTTP/1.1")) << cap.dump();
}

// The header table: duplicates, removal without gaps, the Host flag, Connection never stored, the
// maximum.
TEST_F(HtRequestTest, HeaderTableRules) {
    EXPECT_EQ(htrequestHostHeaderIsSet(request), 1);
    EXPECT_EQ(htrequestSetHeader(request, "A", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(request, "A", "1"), 1);  // exact duplicate: not added
    EXPECT_EQ(htrequestSetHeader(request, "B", "2"), 1);
    EXPECT_EQ(htrequestSetHeader(request, "a", "3"), 1);  // second value: second header
    EXPECT_EQ(htrequestSetHeader(request, "connection", "close"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(request), 4);
    EXPECT_EQ(htrequestGetHeader(request, "CONNECTION"), nullptr);
    EXPECT_EQ(htrequestSetHeader(request, nullptr, "x"), 0);

    EXPECT_EQ(htrequestSetHeader(request, "A", nullptr), 2);
    ASSERT_EQ(htrequestGetNumHeaders(request), 2);
    HtHeader** slots = htrequestGetHeaders(request);
    EXPECT_STREQ(slots[0]->name, "Host");
    EXPECT_STREQ(slots[1]->name, "B");
    EXPECT_EQ(slots[2], nullptr);

    for (int i = 2; i < 300; ++i)
        ASSERT_EQ(htrequestSetHeader(request, ("H" + std::to_string(i)).c_str(), "v"), 1);
    EXPECT_EQ(htrequestSetHeader(request, "H300", "v"), 0);
    EXPECT_TRUE(cap.contains(
        "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached."));
}

// A Connection header that reached the slot table directly is still not sent, and CR/LF in
// names and values cannot start a header line of their own.
TEST_F(HtRequestTest, HeadersCannotForgeLines) {
    htrequestSetHeader(request, "X-Note", "a\r\nInjected: 1\nTwo: 2");
    htrequestSetHeader(request, "Bad\r\nName", "v");
    HtHeader* connection = htheaderCreate("Connection", "Upgrade", pool);
    ASSERT_NE(connection, nullptr);
    HtHeader** slots = htrequestGetHeaders(request);
    slots[request->headerCount++] = connection;
    htrequestSetHeader(request, "After", "z");

    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(
        pair.received(),
        "GET /app/page HTTP/1.1\r\nHost: apphost:9080\r\nX-Note: a  Injected: 1 Two: 2\r\nBad  Name: v\r\nAfter: z\r\n\r\n");
}

// Setting a cookie replaces the Cookie header of the same name, or adds one.
TEST_F(HtRequestTest, SetCookieReplacesOrAdds) {
    htrequestSetHeader(request, "Cookie", "JSESSIONID=old");
    EXPECT_EQ(htrequestSetCookie(request, "JSESSIONID=abc"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(request), 2);
    EXPECT_STREQ(htrequestGetHeader(request, "Cookie"), "JSESSIONID=abc");
    EXPECT_EQ(htrequestSetCookie(request, "other=1"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(request), 3);
    EXPECT_STREQ(htrequestGetHeaders(request)[2]->value, "other=1");
    EXPECT_EQ(htrequestSetCookie(request, "novalue"), 0);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "lib_htrequest: htrequestSetCookie: no '=' in cookie: |novalue|"));
    EXPECT_STREQ(htrequestGetCookie(request, "other"), "other=1");
    EXPECT_EQ(htrequestGetCookie(request, "missing"), nullptr);
}

// Cookie values are collected over all Cookie headers, by exact name, up to the end of each text.
TEST_F(HtRequestTest, CookieValues) {
    struct Case {
        std::vector<std::string> cookies;
        std::vector<std::string> values;  // empty: null result
    };
    const Case cases[] = {
        {{"a=1; JSESSIONID=x:1, JSESSIONID=y"}, {"x:1", "y"}},
        {{"jsessionid=z"}, {}},
        {{"JSESSIONID=last"}, {"last"}},
        {{"flag; JSESSIONID=a=b ;x=2"}, {"a=b "}},
        {{"XJSESSIONID=no", "JSESSIONID=first", "b=2; JSESSIONID=second;"}, {"first", "second"}},
        {{"JSESSIONID="}, {""}},
        {{"JSESSIONID"}, {}},
    };
    for (const Case& c : cases) {
        HtRequest* r = htrequestCreate(pool, 300);
        ASSERT_NE(r, nullptr);
        // Each value in a heap block of its own size, so that reading past its end is caught.
        std::vector<std::unique_ptr<char, decltype(&free)>> texts;
        for (const auto& cookie : c.cookies) {
            texts.emplace_back(strdup(cookie.c_str()), &free);
            HtHeader* header = htheaderCreate("Cookie", nullptr, pool);
            ASSERT_NE(header, nullptr);
            header->value = texts.back().get();
            r->headers[r->headerCount++] = header;
        }
        List* list = htrequestGetCookieValue(r, "JSESSIONID");
        std::vector<std::string> got;
        ListElement* cursor = nullptr;
        for (void* v = list != nullptr ? listGetHead(list, &cursor) : nullptr; v != nullptr;
             v = listGetNext(list, &cursor))
            got.emplace_back(static_cast<char*>(v));
        EXPECT_EQ(got, c.values) << c.cookies[0];
        EXPECT_EQ(list == nullptr, c.values.empty()) << c.cookies[0];
        listDestroy(list);
    }
}

// A POST with a length gets the Expect line, waits for 100 Continue, then sends the body and keeps
// a copy.
TEST_F(HtRequestTest, PostWaitsForContinueThenSendsBody) {
    post(10);
    host.pieces = {{0, "0123"}, {0, "456789"}};
    ASSERT_TRUE(pair.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(pair.received(), postHead + "0123456789");
    EXPECT_EQ(host.states, (std::vector<int>{3, 4}));
    EXPECT_EQ(host.asked, (std::vector<int>{10, 6}));
    EXPECT_EQ(htrequestGetContentBuffered(request), 1);
    EXPECT_EQ(request->bufferedLength, 10);
    EXPECT_EQ(request->resendable, 0);
    EXPECT_EQ(std::string(request->contentBuffer, 10), "0123456789");
}

// The interim answer decides whether the body is sent. A final answer in its place is the
// response: it stays on the connection for the response reader and the body is not sent.
TEST_F(HtRequestTest, InterimAnswers) {
    struct Case {
        std::string answer;
        int status;
        int error;
        bool bodySent;
        const char* early;  // the status line left for the response reader, or null
        const char* log;    // null: none expected
    };
    const Case cases[] = {
        {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", RC_OK, 0, false,
         "HTTP/1.1 417 Expectation Failed\r\n",
         "lib_htrequest: htrequestWrite: Read 417 instead of the continue response; not sending the post content"},
        {"HTTP/1.1 404 \r\n\r\n", RC_OK, 0, false, "HTTP/1.1 404 \r\n", nullptr},
        {"HTTP/1.1 500 Oops\r\n\r\n", RC_OK, 0, false, "HTTP/1.1 500 Oops\r\n", nullptr},
        {"HTTP/1.1 100\r\n\r\n", RC_OK, 0, true, nullptr, nullptr},
        {"HTTP/1.1 100 \r\n\r\n", RC_OK, 0, true, nullptr, nullptr},
        {"HTTP/1.1 Continue\r\n\r\n", RC_RETRY, HT_READ_FAILED, false, nullptr,
         "lib_htrequest: htrequestWrite: Failed to read correct number of args for continue response"},
        {"HTTP/1.1 1000 Continue\r\n\r\n", RC_RETRY, HT_READ_FAILED, false, nullptr,
         "lib_htrequest: htrequestWrite: Failed to read correct number of args for continue response"},
        {"", RC_RETRY, HT_READ_FAILED, false, nullptr,
         "lib_htrequest: htrequestWrite: Failed to read the first line of the continue response"},
        {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n", RC_OK,
         0, true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        StreamPair p;
        ASSERT_TRUE(p.ok());
        HtRequest* r = htrequestCreate(pool, 300);
        ASSERT_NE(r, nullptr);
        r->requestInfo = &info;
        htrequestSetURL(r, "/u");
        htrequestSetMethod(r, "POST");
        htrequestSetContentLength(r, 3);
        htrequestSetExpectContent(r, 1);
        host.pieces = {{0, "abc"}};
        host.next = 0;
        cap.clear();
        ASSERT_TRUE(p.serve(c.answer));
        p.endServing();
        EXPECT_EQ(htrequestWrite(r, p.stream(), -1, 65536), c.status) << c.answer;
        EXPECT_EQ(htrequestGetError(r), c.error) << c.answer;
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.log)) << c.answer << cap.dump();
        }
        EXPECT_EQ(r->earlyAnswer, c.early != nullptr ? 1 : 0) << c.answer;
        if (c.early != nullptr) {
            char line[256];
            ASSERT_NE(readLine(p.stream(), line, sizeof line), nullptr) << c.answer;
            EXPECT_STREQ(line, c.early);
            EXPECT_EQ(r->resendable, 1) << "nothing of the body was consumed";
        }
        std::string sent = p.received();
        std::string head = "POST /u HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n";
        EXPECT_EQ(sent, c.bodySent ? head + "abc" : head) << c.answer;
    }
}

// A server that never answers the expectation (an HTTP/1.0 server, or one that simply waits for
// the body) gets the body after the continue time-out instead of the whole I/O time-out.
TEST_F(HtRequestTest, SilentServerGetsTheBodyAfterTheContinueTimeout) {
    post(10);
    host.pieces = {{0, body(10)}};
    request->continueTimeout = 150;
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(pair.received(), postHead + body(10));
    EXPECT_EQ(request->earlyAnswer, 0);
    EXPECT_EQ(request->resendable, 0);  // the body counts as sent
    EXPECT_EQ(htrequestGetContentBuffered(request), 1);
    EXPECT_TRUE(cap.contains(
        "lib_htrequest: htrequestWrite: No continue response within 150 ms; sending the content"))
        << cap.dump();
}

// A client Expect header with 100-continue in any case is sent once, and a WaitForContinue GET
// waits too.
TEST_F(HtRequestTest, ExpectLineIsWrittenOnce) {
    post(10);
    htrequestSetHeader(request, "Expect", "100-continue");
    host.pieces = {{0, body(10)}};
    ASSERT_TRUE(pair.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(
        pair.received(),
        "POST /app/page HTTP/1.1\r\nHost: apphost:9080\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n" +
            body(10));

    StreamPair p;
    HtRequest* get = htrequestCreate(pool, 300);
    htrequestSetURL(get, "/g");
    htrequestSetWaitForContinue(get, 1);
    ASSERT_TRUE(p.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(get, p.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(p.received(), "GET /g HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n");
    EXPECT_TRUE(
        cap.contains("  WaitForContinue specified in config, adding Expect: 100-Continue header"));
}

// With the continue time-out off, a silent server: the shortened wait expires, the handle is
// marked with the short time-out and the status is 2.
TEST_F(HtRequestTest, InterimWaitTimesOutWithShortTimeout) {
    StreamPair p(30, 1);
    info.useConnectTimeoutForHandshake = 1;
    post(10);
    request->continueTimeout = 0;  // wait for the interim answer as for any read
    EXPECT_EQ(htrequestWrite(request, p.stream(), -1, 65536), RC_SERVER_ERROR);
    EXPECT_EQ(htrequestGetError(request), HT_READ_FAILED);
    EXPECT_NE(rerror(p.stream()->rio) & RIO_SHORT_TIMEOUT, 0u);
    EXPECT_EQ(p.stream()->rio->currentTimeout, 30);
    EXPECT_TRUE(cap.containsAt(
        LOG_DETAIL,
        "lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response using shortened timeout (connectTimeout) $d"))
        << cap.dump();
    EXPECT_TRUE(host.asked.empty());
}

// A chunked client body is re-chunked one chunk per client read, sizes in upper-case hexadecimal.
TEST_F(HtRequestTest, ChunkedBodyIsRechunked) {
    chunkedPost();
    host.pieces = {{0, "abc"}, {0, "12345"}, {0, body(255, 'z')}, {0, ""}};
    ASSERT_TRUE(pair.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(pair.received(),
              chunkedHead + "3\r\nabc\r\n5\r\n12345\r\nFF\r\n" + body(255, 'z') + "\r\n0\r\n\r\n");
    EXPECT_EQ(info.chunkedBody, 1);
    EXPECT_EQ(host.asked, (std::vector<int>{65535, 65535, 65535, 65535}));
    EXPECT_EQ(request->bufferedLength, 263);
    EXPECT_EQ(htrequestGetContentBuffered(request), 1);
}

// A client body that fails part-way never gets the last chunk, so the server cannot take it for
// complete.
TEST_F(HtRequestTest, FailedChunkedBodyIsNotTerminated) {
    struct Case {
        Piece failure;
        int status;
    };
    const Case cases[] = {{{RC_CLIENT_IO_ERROR, ""}, RC_CLIENT_IO_ERROR},
                          {{RC_CLIENT_IO_ERROR, "xy"}, RC_CLIENT_IO_ERROR},
                          {{413, ""}, RC_BAD_REQUEST}};
    for (const Case& c : cases) {
        StreamPair p;
        HtRequest* r = htrequestCreate(pool, 300);
        r->requestInfo = &info;
        htrequestSetURL(r, "/u");
        htrequestSetHeader(r, "Transfer-Encoding", "chunked");
        htrequestSetExpectContent(r, 1);
        host.pieces = {{0, "abc"}, c.failure};
        host.next = 0;
        cap.clear();
        ASSERT_TRUE(p.serve("HTTP/1.1 100 Continue\r\n\r\n"));
        EXPECT_EQ(htrequestWrite(r, p.stream(), -1, 65536), c.status);
        EXPECT_EQ(htrequestGetError(r), HT_READ_FAILED);
        flushStream(p.stream());  // what a close of the connection would still send
        std::string sent = p.received();
        ASSERT_GE(sent.size(), 8u);
        EXPECT_EQ(sent.substr(sent.size() - 8), "3\r\nabc\r\n") << sent;
        EXPECT_EQ(sent.find("0\r\n\r\n"), std::string::npos);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_htrequest: htrequestWrite: just_read is " +
                                                  std::to_string(c.failure.bytes.size()) +
                                                  "; reading of chunked content failed rc=" +
                                                  std::to_string(c.failure.status)))
            << cap.dump();
    }
}

// A client body with a length that cannot be read gives 6 for a host refusal and 7 otherwise,
// including a callback that claims success without bytes.
TEST_F(HtRequestTest, FailedSizedBody) {
    struct Case {
        Piece failure;
        int status;
    };
    const Case cases[] = {{{RC_CLIENT_IO_ERROR, ""}, RC_CLIENT_IO_ERROR},
                          {{400, ""}, RC_BAD_REQUEST},
                          {{0, ""}, RC_CLIENT_IO_ERROR}};
    for (const Case& c : cases) {
        StreamPair p;
        HtRequest* r = htrequestCreate(pool, 300);
        r->requestInfo = &info;
        htrequestSetURL(r, "/u");
        htrequestSetContentLength(r, 10);
        htrequestSetExpectContent(r, 1);
        host.pieces = {{0, "abc"}, c.failure};
        host.next = 0;
        cap.clear();
        ASSERT_TRUE(p.serve("HTTP/1.1 100 Continue\r\n\r\n"));
        EXPECT_EQ(htrequestWrite(r, p.stream(), -1, 65536), c.status);
        EXPECT_EQ(htrequestGetError(r), HT_READ_FAILED);
        EXPECT_EQ(r->resendable, 0);
        // A client that went away is not an error of the plug-in.
        EXPECT_EQ(
            cap.containsAt(LOG_ERROR, "lib_htrequest: htrequestWrite: Failed to read the body 1"),
            c.status == RC_BAD_REQUEST);
    }
}

// A failed send of the body is a write failure: retried while the body is buffered, not otherwise.
TEST_F(HtRequestTest, BodyWriteFailure) {
    struct Case {
        int postBufferSize;
        int status;
        const char* log;
    };
    const Case cases[] = {
        {0, RC_NO_RETRY, "lib_htrequest: htrequestWrite: Write failed and request is not retried"},
        {65536, RC_RETRY,
         "lib_htrequest: htrequestWrite: Write failed and request will be retried"},
    };
    for (const Case& c : cases) {
        StreamPair p;
        HtRequest* r = htrequestCreate(pool, 300);
        r->requestInfo = &info;
        htrequestSetURL(r, "/u");
        htrequestSetContentLength(r, 100);
        htrequestSetExpectContent(r, 1);
        host.pieces = {{0, body(100)}};
        host.next = 0;
        // The server hangs up after its 100 Continue, before the body arrives.
        host.beforeRead = [&p] { p.closePeer(); };
        cap.clear();
        ASSERT_TRUE(p.serve("HTTP/1.1 100 Continue\r\n\r\n"));
        EXPECT_EQ(htrequestWrite(r, p.stream(), -1, c.postBufferSize), c.status);
        EXPECT_EQ(htrequestGetError(r), HT_WRITE_FAILED);
        EXPECT_EQ(htrequestGetContentBuffered(r), c.postBufferSize > 0 ? 1 : 0);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.log)) << cap.dump();
        host.beforeRead = nullptr;
    }
}

// A head that cannot be sent is a write failure that allows a retry.
TEST_F(HtRequestTest, HeadWriteFailure) {
    pair.closePeer();
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_RETRY);
    EXPECT_EQ(htrequestGetError(request), HT_WRITE_FAILED);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "lib_htrequest: htrequestWrite: Failed writing the request headers"));
}

// A second attempt replays the buffered body without reading the client again.
TEST_F(HtRequestTest, ResendReplaysBufferedBody) {
    post(10);
    host.pieces = {{0, "0123456789"}};
    ASSERT_TRUE(pair.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    ASSERT_EQ(host.asked.size(), 1u);

    StreamPair second;
    ASSERT_TRUE(second.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(request, second.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(second.received(), postHead + "0123456789");
    EXPECT_EQ(host.asked.size(), 1u);

    HtRequest* chunked = htrequestCreate(pool, 300);
    chunked->requestInfo = &info;
    htrequestSetURL(chunked, "/c");
    htrequestSetHeader(chunked, "Transfer-Encoding", "chunked");
    htrequestSetExpectContent(chunked, 1);
    host.pieces = {{0, "abc"}, {0, "de"}, {0, ""}, {0, ""}};
    host.next = 0;
    StreamPair third, fourth;
    ASSERT_TRUE(third.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_EQ(htrequestWrite(chunked, third.stream(), -1, 65536), RC_OK);
    ASSERT_TRUE(fourth.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(chunked, fourth.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(
        fourth.received(),
        "GET /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n5\r\nabcde\r\n0\r\n\r\n");
}

// Buffering limits: a chunked body stops being kept once it passes PostBufferSize, a sized body
// above it is never kept, and a chunked body above PostSizeLimit is refused.
TEST_F(HtRequestTest, BufferAndSizeLimits) {
    chunkedPost();
    host.pieces = {{0, body(40000)}, {0, body(30000)}, {0, ""}};
    ASSERT_TRUE(pair.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(request, pair.stream(), -1, 65536), RC_OK);
    EXPECT_EQ(htrequestGetContentBuffered(request), 0);
    EXPECT_EQ(request->bufferedLength, 40000);
    std::string sent = pair.received();
    EXPECT_EQ(sent.size(), chunkedHead.size() + 6 + 40000 + 2 + 6 + 30000 + 2 + 5);
    EXPECT_EQ(sent.substr(chunkedHead.size(), 6), "9C40\r\n");

    StreamPair p;
    HtRequest* sized = htrequestCreate(pool, 300);
    sized->requestInfo = &info;
    htrequestSetURL(sized, "/s");
    htrequestSetContentLength(sized, 100);
    htrequestSetExpectContent(sized, 1);
    host.pieces = {{0, body(100)}};
    host.next = 0;
    ASSERT_TRUE(p.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(sized, p.stream(), -1, 0), RC_OK);
    EXPECT_EQ(htrequestGetContentBuffered(sized), 0);
    EXPECT_TRUE(cap.contains(
        "lib_htrequest: htrequestWrite: Post content is not buffered. Content length- 100 Buffer size- 0"));

    StreamPair q;
    HtRequest* large = htrequestCreate(pool, 300);
    large->requestInfo = &info;
    htrequestSetURL(large, "/l");
    htrequestSetHeader(large, "Transfer-Encoding", "chunked");
    htrequestSetExpectContent(large, 1);
    host.pieces = {{0, body(600)}, {0, body(600)}, {0, ""}};
    host.next = 0;
    ASSERT_TRUE(q.serve("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_EQ(htrequestWrite(large, q.stream(), 1000, 65536), RC_CONTENT_TOO_LARGE);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_common: tolvaroCreateClient: POST (request content) greater than the size limit; please adjust PostSizeLimit attribute for this server group if you wish to allow for this. 1200 > 1000."));
}

// Body pieces written after the head: chunks with a chunked request (0 closes the body), raw bytes
// otherwise.
TEST_F(HtRequestTest, WriteBodyPieces) {
    htrequestSetHeader(request, "Transfer-Encoding", "chunked");
    EXPECT_EQ(htrequestWriteBody(request, pair.stream(), "abc", 3), 1);
    EXPECT_EQ(htrequestWriteBody(request, pair.stream(), nullptr, 0), 1);
    EXPECT_EQ(pair.received(), "3\r\nabc\r\n0\r\n\r\n");

    HtRequest* plain = htrequestCreate(pool, 300);
    EXPECT_EQ(htrequestWriteBody(plain, pair.stream(), "raw", 3), 1);
    EXPECT_EQ(pair.received(), "raw");
    pair.closePeer();
    EXPECT_EQ(htrequestWriteBody(plain, pair.stream(), "raw", 3), 0);
    EXPECT_EQ(htrequestGetError(plain), HT_WRITE_FAILED);
}

// A copy shares the headers and texts of its source but keeps its own table.
TEST_F(HtRequestTest, DupCopiesFields) {
    htrequestSetHeader(request, "A", "1");
    HtRequest* copy = htrequestDup(request);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(htrequestGetURL(copy), htrequestGetURL(request));
    EXPECT_EQ(htrequestGetHeaders(copy)[1], htrequestGetHeaders(request)[1]);
    htrequestSetHeader(copy, "B", "2");
    EXPECT_EQ(htrequestGetNumHeaders(request), 2);
    EXPECT_EQ(htrequestGetNumHeaders(copy), 3);
}

// A whole exchange with the test application server over TCP: a chunked upload after 100 Continue,
// then the echoed answer read back by the response reader.
TEST_F(HtRequestTest, RoundTripWithApplicationServer) {
    TestAppServer server;
    ASSERT_TRUE(server.start());
    ResponsePlan plan;
    plan.echo = true;
    plan.framing = TestFraming::Chunked;
    plan.chunkSize = 7;
    server.setResponse(plan);
    server.setContinueMode(ContinueMode::Send);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int status = -1;
    Stream* stream = openStream(fd, 0, 10, nullptr, &status);
    ASSERT_NE(stream, nullptr);

    chunkedPost();
    host.pieces = {{0, "first piece "}, {0, "second"}, {0, ""}};
    ASSERT_EQ(htrequestWrite(request, stream, -1, 65536), RC_OK);
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    TestRequest seen = server.lastRequest();
    EXPECT_EQ(seen.body, "first piece second");
    EXPECT_TRUE(seen.chunked);
    ASSERT_NE(seen.header("Expect"), nullptr);

    HtResponse* response = htresponseCreate(pool, 300);
    ASSERT_EQ(htresponseRead(response, stream), 1);
    EXPECT_EQ(htresponseGetReturnCode(response), 200);
    std::string echoed;
    for (;;) {
        int length = 0;
        char* block = htresponseReadBody(response, stream, 0, &length);
        if (block == nullptr || length <= 0) {
            EXPECT_EQ(length, 0);
            break;
        }
        echoed.append(block, (size_t)length);
    }
    EXPECT_EQ(echoed, seen.raw);
    destroyStream(stream);
}

}  // namespace

namespace {

// One rule decides whether the client's body is chunked, for the executor and
// the writer alike: the last coding of all Transfer-Encoding headers.
TEST(HtRequestTransferCoding, LastCodingDecides) {
    struct Case {
        std::vector<std::string> values;  // one Transfer-Encoding header each
        int chunked;
    };
    const Case cases[] = {
        {{"chunked"}, 1},
        {{"Chunked"}, 1},
        {{"gzip, chunked"}, 1},
        {{"gzip", "chunked"}, 1},
        {{"chunked, gzip"}, 0},
        {{"chunked", "gzip"}, 0},
        {{"chunked, "}, 1},  // an empty element does not count
        {{"chunkedX"}, 0},
        {{" chunked "}, 1},
        {{}, 0},
    };
    for (const Case& c : cases) {
        Mpool* pool = mpoolCreate();
        ASSERT_NE(pool, nullptr);
        HtRequest* r = htrequestCreate(pool, 300);
        ASSERT_NE(r, nullptr);
        std::string shown;
        for (const std::string& v : c.values) {
            htrequestSetHeader(r, "Transfer-Encoding", v.c_str());
            shown += "[" + v + "]";
        }
        EXPECT_EQ(htrequestLastCodingIsChunked(r), c.chunked) << shown;
        mpoolDestroy(pool);
    }
}

}  // namespace
