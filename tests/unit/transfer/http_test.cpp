// The HTTP client over a loopback TCP pair (requests, status, headers and the
// three body framings) and the http plugin against a scripted server thread.
#include "transfer/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/event_recorder.h"
#include "transfer/http_plugin.h"
#include "transfer/plugin.h"

namespace {

// Reads what arrived on a socket so far (the sender has finished).
std::string drain(int descriptor) {
    std::string data;
    char buffer[4096];
    for (;;) {
        timeval wait{0, 200000};
        if (wait_readable(descriptor, &wait) != 1) break;
        ssize_t count = recv(descriptor, buffer, sizeof(buffer), 0);
        if (count <= 0) break;
        data.append(buffer, static_cast<size_t>(count));
    }
    return data;
}

void put(int descriptor, const std::string &data) {
    ASSERT_EQ(send(descriptor, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
}

std::vector<std::string> header_pairs(const HttpMessage *message) {
    std::vector<std::string> pairs;
    for (int32_t i = 0; i < message->headers->count; i++) {
        const auto *header = vector_at<HttpHeader>(message->headers, i);
        pairs.push_back(std::string(header->name) + "=" + header->value);
    }
    return pairs;
}

// A sink that collects the body in memory, one entry per call.
struct Collected {
    std::vector<std::string> calls;
    std::vector<int32_t> expected;
};

int collect(int socket, int32_t *length, void *arguments) {
    auto *into = static_cast<Collected *>(arguments);
    into->expected.push_back(*length);
    std::string data;
    char buffer[4096];
    while (*length < 0 || static_cast<int32_t>(data.size()) < *length) {
        size_t want = sizeof(buffer);
        if (*length >= 0) want = std::min(want, static_cast<size_t>(*length) - data.size());
        ssize_t count = recv(socket, buffer, want, 0);
        if (count <= 0) break;
        data.append(buffer, static_cast<size_t>(count));
    }
    *length = static_cast<int32_t>(data.size());
    into->calls.push_back(data);
    return 0;
}

class HttpClientTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(tcp_pair(ends));
        client = http_client_new();
        client->socket = ends[0];
        client->context = &events.context;
        reply = http_message_new();
    }
    void TearDown() override {
        http_message_free(reply);
        http_client_free(client);
        close(ends[1]);
    }
    // Status line, header block and body of one reply already on the wire.
    // With `then_close`, the server closes its side after the wire.
    int read_reply(const std::string &wire, Collected *body, bool then_close = false) {
        put(ends[1], wire);
        if (then_close) shutdown(ends[1], SHUT_WR);
        if (http_read_status(client, reply) < 0) return -1;
        if (http_read_headers(client, reply) < 0) return -2;
        return http_read_body(client, reply, collect, body);
    }

    int ends[2] = {-1, -1};
    EventRecorder events{1, 3};
    HttpClient *client = nullptr;
    HttpMessage *reply = nullptr;
};

TEST_F(HttpClientTest, RequestHeadersGoOutSortedInOneBlock) {
    HttpMessage *request = http_message_new();
    ASSERT_EQ(http_set_start_line(request, "GET", "http://m:80/a", "HTTP/1.1"), 0);
    ASSERT_EQ(http_add_header(request, "Host", "m"), 0);
    ASSERT_EQ(http_add_header(request, "Accept", "*.*"), 0);
    ASSERT_EQ(http_add_header(request, "User-Agent", "ua"), 0);
    EXPECT_EQ(header_pairs(request),
              (std::vector<std::string>{"Host=m", "Accept=*.*", "User-Agent=ua"}));
    ASSERT_EQ(vector_sort(request->headers, message_header_compare), 0);
    // Replacing keeps one line; a new name is added in its sorted place.
    ASSERT_EQ(http_set_header(request, "Host", "other"), 0);
    ASSERT_EQ(http_set_header(request, "Range", "bytes=5-"), 0);
    EXPECT_STREQ(http_find_header(request, "Host"), "other");

    ASSERT_EQ(http_send_message(client, request), 0);
    const std::string expected =
        "GET http://m:80/a HTTP/1.1\r\nAccept: *.*\r\nHost: other\r\nRange: bytes=5-\r\n"
        "User-Agent: ua\r\n\r\n";
    EXPECT_EQ(drain(ends[1]), expected);
    ASSERT_EQ(events.count(UI_SENT_LINE), 1u);
    http_message_free(request);
}

TEST_F(HttpClientTest, NullArgumentsAndRefusedSends) {
    HttpMessage *request = http_message_new();
    EXPECT_EQ(http_set_start_line(request, "GET", nullptr, "HTTP/1.1"), -1);
    EXPECT_EQ(http_add_header(request, "Host", nullptr), -1);
    EXPECT_EQ(http_add_header(nullptr, "Host", "x"), -1);
    EXPECT_EQ(http_send_message(client, request), -1);  // no start line yet
    EXPECT_EQ(client->socket, ends[0]);

    // Something unasked on the connection: it is closed, not reused.
    ASSERT_EQ(http_set_start_line(request, "GET", "/", "HTTP/1.1"), 0);
    put(ends[1], "x");
    timeval wait{1, 0};
    ASSERT_EQ(wait_readable(ends[0], &wait), 1);
    EXPECT_EQ(http_send_message(client, request), -1);
    EXPECT_EQ(client->socket, -1);
    EXPECT_EQ(events.count(UI_CONNECTION_CLOSED), 1u);
    EXPECT_EQ(events.count(UI_SENT_LINE), 0u);
    http_message_free(request);
}

TEST_F(HttpClientTest, StatusesUpTo305AreAcceptedAbove404IsReported) {
    for (const char *line : {"HTTP/1.1 206 Partial Content\r\n", "HTTP/1.1 302 Found\r\n",
                             "HTTP/1.1 305 Use Proxy\r\n"}) {
        put(ends[1], line);
        EXPECT_EQ(http_read_status(client, reply), 0) << line;
        EXPECT_STREQ(reply->start_line, line);
    }
    EXPECT_EQ(client->status, 305);
    EXPECT_EQ(events.count(UI_RECEIVED_LINE), 3u);
    EXPECT_EQ(events.count(UI_ERROR), 0u);

    put(ends[1], "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(http_read_status(client, reply), -1);
    ASSERT_EQ(events.count(UI_ERROR), 1u);
    ErrorRecord error = events.of(UI_ERROR)[0].error;
    EXPECT_EQ(error.class_, ERR_HTTP);
    EXPECT_EQ(error.code, 404);
    EXPECT_STREQ(error.call, "http_report_error");
    EXPECT_EQ(client->socket, -1);
    EXPECT_EQ(events.count(UI_CONNECTION_CLOSED), 1u);
}

TEST_F(HttpClientTest, Status306IsTheFirstRefused) {
    client->status = 306;
    EXPECT_EQ(http_report_error(client), -1);
    EXPECT_EQ(events.of(UI_ERROR).at(0).error.code, 306);
    client->status = 200;
    EXPECT_EQ(http_report_error(client), 0);
}

TEST_F(HttpClientTest, StatusLineWithoutSpaceFailsAndCloses) {
    put(ends[1], "HTTP/1.1-200-OK\r\n");
    EXPECT_EQ(http_read_status(client, reply), -1);
    EXPECT_EQ(client->socket, -1);
    EXPECT_EQ(events.count(UI_ERROR), 0u);
    EXPECT_EQ(events.count(UI_CONNECTION_CLOSED), 1u);
}

TEST_F(HttpClientTest, StatusLineIsReadByteByByteWithSpinEvents) {
    client->attempts = 2;
    std::string line = "HTTP/1.1 200 " + std::string(600, 'k') + "\r\n";
    put(ends[1], line + "Next: x\r\n");
    EXPECT_EQ(http_read_status(client, reply), 0);
    EXPECT_EQ(reply->start_line, line);
    EXPECT_EQ(client->head_capacity, 1024u);  // 256 doubled twice
    auto spins = events.of(UI_SPIN_IO);
    ASSERT_EQ(spins.size(), line.size());
    EXPECT_EQ(spins[0].words[0], 2);
    EXPECT_EQ(spins[0].words[1], 3);
    // Nothing past the line end was taken from the socket.
    EXPECT_EQ(drain(ends[0]), "Next: x\r\n");
}

TEST_F(HttpClientTest, EndlessStatusLineIsRefusedAtTheLimit) {
    std::thread writer([&] {
        std::string block(4096, 'a');
        for (uint32_t sent = 0; sent <= kHttpHeadLimit; sent += 4096)
            if (send(ends[1], block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
    });
    EXPECT_EQ(http_read_status(client, reply), -1);
    EXPECT_EQ(client->socket, -1);
    EXPECT_LE(client->head_capacity, kHttpHeadLimit);
    writer.join();
}

TEST_F(HttpClientTest, PeerClosingMidStatusFails) {
    put(ends[1], "HTTP/1.1 2");
    shutdown(ends[1], SHUT_WR);
    EXPECT_EQ(http_read_status(client, reply), -1);
    EXPECT_EQ(client->socket, -1);
}

TEST_F(HttpClientTest, HeaderValuesKeepTheirBlankAndRepeatsStaySeparate) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nSet: b\r\nContent-Length: 3\r\nSet: a\r\n"
                         "Empty:\r\nX-Odd:no-cr\n\r\nabc",
                         &body),
              0);
    std::vector<std::string> pairs = header_pairs(reply);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], "Content-Length= 3");
    EXPECT_EQ(pairs[1], "Empty=");
    EXPECT_TRUE((pairs[2] == "Set= b" && pairs[3] == "Set= a") ||
                (pairs[2] == "Set= a" && pairs[3] == "Set= b"));
    EXPECT_EQ(pairs[4], "X-Odd=no-c");  // the byte before the line feed is dropped
    EXPECT_EQ(body.calls, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(body.expected, (std::vector<int32_t>{3}));
    // The block is reported as one received line, without the blank line.
    EXPECT_EQ(events.count(UI_RECEIVED_LINE), 2u);
    EXPECT_EQ(events.count(UI_TRANSFER_DONE), 1u);
    EXPECT_EQ(client->socket, ends[0]);  // kept for the next request
}

TEST_F(HttpClientTest, LineWithoutColonEndsTheHeaderParse) {
    put(ends[1], "HTTP/1.1 200 OK\r\nA: 1\r\nbroken line\r\nB: 2\r\n\r\n");
    ASSERT_EQ(http_read_status(client, reply), 0);
    EXPECT_EQ(http_read_headers(client, reply), 0);
    EXPECT_EQ(header_pairs(reply), (std::vector<std::string>{"A= 1"}));
}

TEST_F(HttpClientTest, HeaderBlockCutByThePeerAddsNothing) {
    put(ends[1], "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n");
    shutdown(ends[1], SHUT_WR);
    ASSERT_EQ(http_read_status(client, reply), 0);
    EXPECT_EQ(http_read_headers(client, reply), -1);
    EXPECT_EQ(reply->headers->count, 0);
    EXPECT_EQ(client->socket, -1);
}

TEST_F(HttpClientTest, CountedBodyCutShortFails) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", &body, true), -1);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(client->socket, -1);
    EXPECT_EQ(events.count(UI_TRANSFER_DONE), 0u);
}

TEST_F(HttpClientTest, BodyWithoutLengthRunsToTheEndOfTheConnection) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nServer: t\r\n\r\nall of it", &body, true), 0);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"all of it"}));
    EXPECT_EQ(body.expected, (std::vector<int32_t>{-1}));
}

TEST_F(HttpClientTest, ChunkedBodyArrivesInOneSinkCallPerChunk) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\n\r\n",
                         &body),
              0);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"abcd", "efg"}));
    EXPECT_EQ(body.expected, (std::vector<int32_t>{4, 3}));
    EXPECT_EQ(events.count(UI_TRANSFER_DONE), 1u);
}

TEST_F(HttpClientTest, ChunkLongerThanItsSizeBreaksTheFraming) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "2\r\nabcd\r\n0\r\n\r\n",
                         &body),
              -1);
    EXPECT_EQ(client->socket, -1);
}

TEST_F(HttpClientTest, LowerCaseHeaderNamesAreNotRecognised) {
    Collected body;
    // Not chunked, no Content-Length either: read until the peer closes.
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n0\r\n\r\n",
                         &body, true),
              0);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"3\r\nabc\r\n0\r\n\r\n"}));
}

TEST_F(HttpClientTest, OtherTransferCodingHasNoLength) {
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n"
                         "abcdef",
                         &body, true),
              0);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"abcdef"}));
}

TEST_F(HttpClientTest, UnusableContentLengthFails) {
    for (const char *length : {"-5", "99999999999"}) {
        SCOPED_TRACE(length);
        HttpMessage *message = http_message_new();
        http_add_header(message, "Content-Length", length);
        Collected body;
        EXPECT_EQ(http_read_body(client, message, collect, &body), -1);
        EXPECT_TRUE(body.calls.empty());
        http_message_free(message);
    }
}

TEST_F(HttpClientTest, ChunkLinesWithTriesZeroAreReadWithOneWaitEach) {
    events.context.tries = 0;
    Collected body;
    EXPECT_EQ(read_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n0\r\n\r\n",
                         &body),
              0);
    EXPECT_EQ(body.calls, (std::vector<std::string>{"hello"}));

    // A server that stops before the next chunk-size line fails after one
    // time-out instead of waiting for ever.
    EXPECT_EQ(drain(ends[0]), "\r\n");  // the blank line after the last chunk is left
    http_message_free(reply);
    reply = http_message_new();
    http_add_header(reply, "Transfer-Encoding", " chunked");
    time_t before = time(nullptr);
    EXPECT_EQ(http_read_body(client, reply, collect, &body), -1);
    EXPECT_LE(time(nullptr) - before, 3);
    EXPECT_EQ(events.count(UI_TIMEOUT), 1u);
    EXPECT_EQ(client->attempts, 0);  // the shared count is left alone
}

TEST_F(HttpClientTest, ExpiredChunkWaitsCountAsAttempts) {
    events.context.tries = 3;
    client->attempts = 1;
    http_add_header(reply, "Transfer-Encoding", " chunked");
    Collected body;
    EXPECT_EQ(http_read_body(client, reply, collect, &body), -1);
    EXPECT_EQ(client->attempts, 3);
    EXPECT_EQ(events.count(UI_TIMEOUT), 2u);
}

// ---------------------------------------------------------------- plugin

// A server thread that answers each request with the next scripted reply;
// a reply marked `close` ends its connection.
struct Scripted {
    std::string reply;
    bool close = false;
};

class ScriptedServer {
   public:
    explicit ScriptedServer(std::vector<Scripted> script) : script_(std::move(script)) {
        listener_ = loopback_listener(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int accepted() const { return accepted_; }

    uint16_t port = 0;

   private:
    void serve() {
        size_t next = 0;
        while (!stop_ && next < script_.size()) {
            int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            accepted_++;
            std::string pending;
            while (next < script_.size()) {
                size_t end;
                while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                    char buffer[1024];
                    ssize_t count = recv(peer, buffer, sizeof(buffer), 0);
                    if (count <= 0) break;
                    pending.append(buffer, static_cast<size_t>(count));
                }
                if (end == std::string::npos) break;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(pending.substr(0, end + 4));
                }
                pending.erase(0, end + 4);
                const Scripted &step = script_[next++];
                send(peer, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
                if (step.close) break;
            }
            close(peer);
        }
    }

    std::vector<Scripted> script_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

using engine_test::Harness;
using engine_test::make_file;
using engine_test::read_text;

using engine_test::write_text;

class HttpPluginTest : public ::testing::Test {
   protected:
    void SetUp() override {
        h.context.error = &error;
        h.context.tries = 3;
        h.context.timeout = 2;
        temp = dir.file("copy");
        write_text(temp, "");
    }
    void TearDown() override {
        if (handle != nullptr) http_plugin.close(handle);
        file_free(nullptr, file);
    }
    void open_at(uint16_t port, const std::string &path = "pub/qavo/qavoe.info") {
        url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/" + path;
        h.context.info_url = url.data();
        handle = http_plugin.open(&h.context);
        ASSERT_NE(handle, nullptr);
    }
    void prepare(const std::string &sitepath, const std::string &content, int32_t time) {
        file = make_file(sitepath, "", content);
        file->tempfile = strdup(temp.c_str());
        file->time = time;
    }
    std::string start_line(const std::string &request) {
        return request.substr(0, request.find("\r\n"));
    }

    ScratchDir dir;
    Harness h;
    ErrorRecord error{};
    std::string url, proxy, temp;
    void *handle = nullptr;
    FileRecord *file = nullptr;
};

std::string ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpPluginTest, OpenChoosesByTheUrlAndTheProxy) {
    struct Case {
        const char *info;
        int32_t use_proxy;
        const char *proxy;
        bool served;
    };
    for (const Case &c : {Case{"http://m/pub/qavoe.info", 0, nullptr, true},
                          Case{"ftp://m/pub/qavoe.info", 0, nullptr, false},
                          Case{"ftp://m/pub/qavoe.info", 1, "http://p:3128", true},
                          Case{"http://m/pub/qavoe.info", 1, "socks://p:1080", false},
                          Case{"ftp://m/pub/qavoe.info", 1, "HTTP://p:3128", false},
                          Case{"http://m/pub/qavoe.info", 1, "http://p:99999", false},
                          Case{"http:/m/qavoe.info", 0, nullptr, false},
                          Case{"file:///m/qavoe.info", 0, nullptr, false}}) {
        SCOPED_TRACE(c.info);
        std::string info = c.info;
        std::string proxy_text = c.proxy != nullptr ? c.proxy : "";
        h.context.info_url = info.data();
        h.context.use_proxy = c.use_proxy;
        h.context.proxy_or_passive = c.proxy != nullptr ? proxy_text.data() : nullptr;
        void *opened = http_plugin.open(&h.context);
        EXPECT_EQ(opened != nullptr, c.served);
        if (opened != nullptr) {
            auto *client = static_cast<HttpClient *>(opened);
            EXPECT_STREQ(client->target->directory, "pub");
            EXPECT_EQ(client->target->path, nullptr);
            EXPECT_EQ(client->socket, -1);
            EXPECT_EQ(client->proxy != nullptr, c.use_proxy != 0);
            http_plugin.close(opened);
        }
    }
    std::string info = "http://m/qavoe.info";
    h.context.info_url = info.data();
    h.context.use_proxy = 0;
    h.context.ui_event = nullptr;
    EXPECT_EQ(http_plugin.open(&h.context), nullptr);
}

TEST_F(HttpPluginTest, RequestIsAbsoluteWithoutUserAndAgedByTheFile) {
    ScriptedServer server({{ok("hello")}, {ok("no time")}});
    open_at(server.port);
    time_t listed = time(nullptr) - 3600;
    prepare("sub/a file", "hello", static_cast<int32_t>(listed));
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    EXPECT_EQ(read_text(temp), "hello");

    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string port = std::to_string(server.port);
    std::string request = requests[0];
    std::string age = request.substr(request.find("max-age=") + 8);
    long seconds = std::stol(age.substr(0, age.find("\r\n")));
    EXPECT_GE(seconds, 3600);
    EXPECT_LE(seconds, 3700);
    EXPECT_EQ(request, "GET http://127.0.0.1:" + port +
                           "/pub/qavo/sub/a%20file HTTP/1.1\r\n"
                           "Accept: *.*\r\nCache-Control: max-age=" +
                           std::to_string(seconds) +
                           "\r\n"
                           "Host: 127.0.0.1\r\nUser-Agent: QAVO Update/snapshot-20021125\r\n\r\n");
    EXPECT_EQ(h.count(UI_CONNECTING), 1u);
    EXPECT_EQ(h.count(UI_TRANSFER_DONE), 1u);

    // The information file's own record has no time: no-cache. The idle
    // connection serves the second file.
    file_free(nullptr, file);  // which deletes the copy; the engine makes a new one
    write_text(temp, "");
    prepare("qavoe.info", "no time", 0);
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(h.count(UI_CONNECTING), 1u);
}

TEST_F(HttpPluginTest, OldCopyIsEmptiedNotResumed) {
    ScriptedServer server({{ok(std::string(1000, 'n'))}});
    open_at(server.port);
    prepare("data", std::string(1000, 'n'), 1);
    write_text(temp, std::string(500, 'o'));
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    EXPECT_EQ(read_text(temp), std::string(1000, 'n'));
    EXPECT_EQ(server.requests().at(0).find("Range"), std::string::npos);
}

TEST_F(HttpPluginTest, CutBodyIsResumedWithARangeOnTheRetry) {
    std::string data;
    for (int i = 0; i < 1000; i++) data += static_cast<char>('a' + i % 26);
    ScriptedServer server(
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + data.substr(0, 600), true},
         {"HTTP/1.1 206 Partial Content\r\nContent-Length: 400\r\n\r\n" + data.substr(600)}});
    open_at(server.port);
    prepare("data", data, 1);
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    EXPECT_EQ(read_text(temp), data);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Range"), std::string::npos);
    // Range sorts between Host and User-Agent.
    EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1\r\nRange: bytes=600-\r\nUser-Agent: "),
              std::string::npos);
    EXPECT_EQ(start_line(requests[0]), start_line(requests[1]));
    auto retries = h.of(UI_RETRY);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].words[0], 1);
    EXPECT_EQ(retries[0].words[1], 3);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpPluginTest, EveryAttemptRefusedEndsWithFailure) {
    std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer server({{missing}, {missing}, {missing}, {ok("never")}});
    open_at(server.port);
    prepare("gone", "x", 1);
    EXPECT_EQ(http_plugin.get(file, handle), -1);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(h.count(UI_RETRY), 2u);
    auto errors = h.of(UI_ERROR);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[2].error.class_, ERR_HTTP);
    EXPECT_EQ(errors[2].error.code, 404);
}

TEST_F(HttpPluginTest, RefusedRetryEndsTheGet) {
    ScriptedServer server({{"HTTP/1.1 500 Oops\r\n\r\n"}, {ok("x")}});
    open_at(server.port);
    prepare("f", "x", 1);
    h.answer = [](const engine_test::Event &event) { return event.code == UI_RETRY ? -1 : 0; };
    EXPECT_EQ(http_plugin.get(file, handle), -1);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpPluginTest, ProxiedFtpUrlKeepsItsLoginAndDefaultPort) {
    ScriptedServer server(
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}});
    url = "ftp://anon:pw%40x@mirror/pub/qavo/qavoe.info";
    proxy = "http://127.0.0.1:" + std::to_string(server.port);
    h.context.info_url = url.data();
    h.context.use_proxy = 1;
    h.context.proxy_or_passive = proxy.data();
    handle = http_plugin.open(&h.context);
    ASSERT_NE(handle, nullptr);
    prepare("qavoe.info", "abcde", 0);
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    EXPECT_EQ(read_text(temp), "abcde");
    std::string request = server.requests().at(0);
    EXPECT_EQ(start_line(request), "GET ftp://anon:pw%40x@mirror:21/pub/qavo/qavoe.info HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: mirror\r\n"), std::string::npos);
    EXPECT_EQ(h.of(UI_CONNECTING).at(0).name, "127.0.0.1");
}

TEST_F(HttpPluginTest, ClosedConnectionIsMadeAnewForTheNextFile) {
    ScriptedServer server({{ok("one"), true}, {ok("two"), true}});
    open_at(server.port);
    prepare("one", "one", 1);
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    file_free(nullptr, file);
    write_text(temp, "");
    prepare("two", "two", 1);
    ASSERT_EQ(http_plugin.get(file, handle), 0);
    EXPECT_EQ(read_text(temp), "two");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(h.count(UI_RETRY), 0u);
}

TEST_F(HttpPluginTest, SinkAppendsAndNeverCreates) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    put(pair[1], "tail");
    auto *client = http_client_new();
    client->socket = -1;
    client->context = &h.context;
    write_text(temp, "head-");
    HttpSinkArguments arguments{temp.c_str(), client, 0};
    int32_t length = 4;
    EXPECT_EQ(http_file_sink(pair[0], &length, &arguments), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(read_text(temp), "head-tail");
    EXPECT_EQ(h.of(UI_PROGRESS).back().done, 9);

    std::string absent = dir.file("absent");
    arguments.tempfile = absent.c_str();
    EXPECT_EQ(http_file_sink(pair[0], &length, &arguments), -1);
    EXPECT_FALSE(engine_test::exists(absent));
    EXPECT_EQ(h.of(UI_ERROR).back().call, "open");
    close(pair[0]);
    close(pair[1]);
    http_client_free(client);
}

}  // namespace
