// The FTP client against a scripted server on loopback: reply reading and
// classification, greeting, login, PASV and PORT, RETR paths and QUIT; and
// the ftp plugin's reading of the information file's URL.
#include "transfer/ftp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/event_recorder.h"
#include "config/updconfig.h"
#include "transfer/plugin.h"

namespace {

// Codes and texts of the events; the recorder of the support tests keeps
// no protocol lines.
struct Dialogue {
    Dialogue() {
        context.ui_event = &Dialogue::callback;
        context.run_state = reinterpret_cast<RunState *>(this);
        context.error = &error;
        context.timeout = 1;
        context.tries = 3;
    }
    static int callback(RunState *state, UiEvent *event) {
        auto *self = reinterpret_cast<Dialogue *>(state);
        self->codes.push_back(event->code);
        if (event->code == UI_SENT_LINE) self->sent.push_back(static_cast<char *>(event->data));
        if (event->code == UI_RECEIVED_LINE)
            self->received.push_back(static_cast<char *>(event->data));
        if (event->code == UI_ERROR) self->errors.push_back(self->error);
        return 0;
    }
    size_t count(int code) const {
        size_t n = 0;
        for (int seen : codes) n += seen == code;
        return n;
    }

    EngineContext context{};
    ErrorRecord error{};
    std::vector<int> codes;
    std::vector<std::string> sent, received;
    std::vector<ErrorRecord> errors;
};

// One control connection: each step waits for a command line (unless
// empty), checks nothing itself, and answers with the reply text.
class ScriptServer {
   public:
    explicit ScriptServer(std::vector<std::pair<bool, std::string>> steps)
        : steps_(std::move(steps)) {
        listener_ = loopback_listener(&port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptServer() {
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port = 0;
    std::vector<std::string> commands;

   private:
    void run() {
        int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        for (const auto &[wait, reply] : steps_) {
            if (wait && !read_command(peer)) break;
            if (!reply.empty()) send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Let the client read to the end before the connection goes.
        pollfd event{peer, POLLIN, 0};
        if (poll(&event, 1, 200) > 0) read_command(peer);
        close(peer);
    }
    bool read_command(int peer) {
        std::string line;
        char byte;
        while (recv(peer, &byte, 1, 0) == 1) {
            line += byte;
            if (byte == '\n') {
                commands.push_back(line);
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<bool, std::string>> steps_;
    int listener_ = -1;
    std::thread thread_;
};

class FtpClientTest : public ::testing::Test {
   protected:
    void SetUp() override {
        client.control = -1;
        client.data = -1;
        client.context = &d.context;
        client.host = strdup("127.0.0.1");
        client.user = strdup("ftp");
        client.password = strdup("secret");
        client.directory = strdup("pub/qavo");
    }
    void TearDown() override {
        ftp_close_data(&client);
        ftp_close_control(&client);
        free(client.host);
        free(client.user);
        free(client.password);
        free(client.directory);
        for (int end : ends)
            if (end >= 0) close(end);
    }
    // A control connection whose server side the test writes itself.
    void pair_control() {
        ASSERT_TRUE(tcp_pair(ends));
        client.control = ends[0];
        ends[0] = -1;  // the client owns it now
    }
    void server_says(const std::string &text) {
        ASSERT_EQ(send(ends[1], text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    std::string client_said() {
        std::string all;
        char buffer[1024];
        pollfd event{ends[1], POLLIN, 0};
        while (poll(&event, 1, 100) > 0) {
            ssize_t count = recv(ends[1], buffer, sizeof(buffer), 0);
            if (count <= 0) break;
            all.append(buffer, static_cast<size_t>(count));
        }
        return all;
    }

    Dialogue d;
    FtpClient client{};
    int ends[2] = {-1, -1};
};

TEST_F(FtpClientTest, MultiLineReplyIsOneEventWithTheLastLinesCode) {
    pair_control();
    server_says("220-Welcome\r\nplain text line\r\n220-more\r\n000 not the end\r\n220 Ready\r\n");
    EXPECT_EQ(ftp_read_reply(&client), 220);
    ASSERT_EQ(d.received.size(), 1u);
    EXPECT_EQ(d.received[0],
              "220-Welcome\r\nplain text line\r\n220-more\r\n000 not the end\r\n220 Ready\r\n");
    EXPECT_EQ(std::string(client.reply), d.received[0]);

    // The buffer is emptied for the next reply, not appended to.
    server_says("200 ok\r\n");
    EXPECT_EQ(ftp_read_reply(&client), 200);
    EXPECT_STREQ(client.reply, "200 ok\r\n");
}

TEST_F(FtpClientTest, ReplyCutOffOrSilentIsUnreadable) {
    pair_control();
    server_says("220-Welcome\r\n");
    d.context.tries = 2;
    EXPECT_EQ(ftp_read_reply(&client), -1);
    EXPECT_EQ(client.attempts, 2);  // both expired waits counted
    EXPECT_EQ(d.count(UI_TIMEOUT), 2u);
    EXPECT_TRUE(d.received.empty());

    client.attempts = 0;
    server_says("220 fine\r\n");
    close(ends[1]);
    ends[1] = -1;
    EXPECT_EQ(ftp_read_reply(&client), 220);
    EXPECT_EQ(ftp_read_reply(&client), -1);
    EXPECT_EQ(client.control, -1);  // the reader closed it at the end of data
}

TEST_F(FtpClientTest, ClassificationTable) {
    for (int code :
         {110, 120, 125, 200, 202, 211, 212, 213, 214, 215, 220, 221, 225, 226, 230, 250, 350}) {
        EXPECT_EQ(ftp_handle_reply(&client, code), 0) << code;
    }
    EXPECT_EQ(d.count(UI_ERROR), 0u);
    EXPECT_EQ(client.need_password, 0);
    EXPECT_EQ(ftp_handle_reply(&client, 331), 0);
    EXPECT_EQ(client.need_password, 1);

    std::vector<int> refused = {332, 450, 451, 500, 501, 502, 503,
                                504, 530, 532, 550, 551, 552, 553};
    for (int code : refused) EXPECT_EQ(ftp_handle_reply(&client, code), -1) << code;
    std::vector<int> bad = {227, -1, 0, 100, 331 + 1000, 426, 999};
    for (int code : bad) EXPECT_EQ(ftp_handle_reply(&client, code), -1) << code;
    ASSERT_EQ(d.errors.size(), refused.size() + bad.size());
    for (size_t i = 0; i < d.errors.size(); i++) {
        EXPECT_EQ(d.errors[i].class_, ERR_FTP);
        EXPECT_STREQ(d.errors[i].call, "ftp_handle_reply");
        EXPECT_EQ(d.errors[i].code, i < refused.size() ? refused[i] : 1);
    }
    EXPECT_EQ(client.need_password, 1);  // never cleared
}

TEST_F(FtpClientTest, Reply421ClosesTheControlConnection) {
    pair_control();
    EXPECT_EQ(ftp_handle_reply(&client, 421), -1);
    EXPECT_EQ(client.control, -1);
    EXPECT_EQ(d.error.code, 421);
    EXPECT_EQ(d.count(UI_CONNECTION_CLOSED), 1u);
    // Nothing can be sent on it any more.
    EXPECT_EQ(ftp_send(&client, "NOOP\r\n"), -1);
}

TEST_F(FtpClientTest, GreetingAfterA120AndLoginWithPassword) {
    ScriptServer server({{false, "120 wait a little\r\n"},
                         {false, "220 ok\r\n"},
                         {true, "331 password please\r\n"},
                         {true, "230 in\r\n"},
                         {true, "200 binary\r\n"},
                         {true, "250 changed\r\n"}});
    client.port = server.port;
    ASSERT_EQ(ftp_connect(&client), 0);
    EXPECT_EQ(ftp_user(&client), 0);
    EXPECT_EQ(client.need_password, 1);
    EXPECT_EQ(ftp_pass(&client), 0);
    EXPECT_EQ(ftp_type(&client), 0);
    EXPECT_EQ(ftp_cwd(&client), 0);
    EXPECT_EQ(d.sent, (std::vector<std::string>{"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                                "CWD pub/qavo\r\n"}));
    EXPECT_EQ(d.received.front(), "120 wait a little\r\n");
    EXPECT_EQ(d.received.at(1), "220 ok\r\n");
    EXPECT_EQ(d.count(UI_ERROR), 0u);
}

TEST_F(FtpClientTest, UserAnswered230SendsNoPassword) {
    pair_control();
    server_says("230 welcome\r\n");
    EXPECT_EQ(ftp_user(&client), 0);
    EXPECT_EQ(ftp_pass(&client), 0);
    EXPECT_EQ(client_said(), "USER ftp\r\n");
    free(client.user);
    client.user = nullptr;
    EXPECT_EQ(ftp_pass(&client), -1);
}

TEST_F(FtpClientTest, ServerClosingBeforeGreetingCountsAs421) {
    ScriptServer server({});
    client.port = server.port;
    EXPECT_EQ(ftp_connect(&client), -1);
    ASSERT_FALSE(d.received.empty());
    EXPECT_EQ(d.received.back(),
              "421 Service not available, remote server has closed connection\r\n");
    EXPECT_EQ(d.error.class_, ERR_FTP);
    EXPECT_EQ(d.error.code, 421);
    EXPECT_EQ(client.control, -1);

    client.port = 0;
    EXPECT_EQ(ftp_connect(&client), -1);
}

TEST(FtpPasvTest, ReplyParsing) {
    char host[16];
    uint16_t port = 0;
    EXPECT_EQ(ftp_parse_pasv("227 Entering Passive Mode (10,0,0,7,19,137)\r\n", host, &port), 0);
    EXPECT_STREQ(host, "10.0.0.7");
    EXPECT_EQ(port, 5001);
    EXPECT_EQ(ftp_parse_pasv("227 =127,0,0,1,255,255", host, &port), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(ftp_parse_pasv("227 Entering Passive Mode\r\n", host, &port), -1);
    EXPECT_EQ(ftp_parse_pasv("227 (1,2,3)\r\n", host, &port), -2);
    EXPECT_EQ(ftp_parse_pasv("227 (256,0,0,1,1,1)\r\n", host, &port), -2);
    EXPECT_EQ(ftp_parse_pasv("227 (1,0,0,1,-1,1)\r\n", host, &port), -2);
    EXPECT_EQ(ftp_parse_pasv("227 (1,0,0,1,99999999999999999999,1)\r\n", host, &port), -2);
}

TEST_F(FtpClientTest, PasvConnectsToTheAnnouncedPort) {
    pair_control();
    uint16_t data_port = 0;
    int listener = loopback_listener(&data_port);
    ASSERT_GE(listener, 0);
    server_says("227 Entering Passive Mode (127,0,0,1," + std::to_string(data_port / 256) + "," +
                std::to_string(data_port % 256) + ")\r\n");
    EXPECT_EQ(ftp_pasv(&client), 0);
    EXPECT_GE(client.data, 0);
    EXPECT_EQ(client_said(), "PASV\r\n");
    close(listener);

    client.active = 1;
    EXPECT_EQ(ftp_pasv(&client), -1);  // not in active mode
    client.active = 0;
    ftp_close_data(&client);
    server_says("227 nothing to read here\r\n");
    EXPECT_EQ(ftp_pasv(&client), -1);
    EXPECT_EQ(d.count(UI_ERROR), 0u);  // no comma: nothing recorded
    server_says("500 no passive\r\n");
    EXPECT_EQ(ftp_pasv(&client), -1);
    EXPECT_EQ(d.error.code, 500);
}

TEST_F(FtpClientTest, PortAnnouncesTheListenerOnTheControlAddress) {
    pair_control();
    client.active = 1;
    server_says("200 PORT ok\r\n");
    ASSERT_EQ(ftp_port(&client), 0);
    ASSERT_GE(client.data, 0);
    uint16_t port = local_port_of(client.data);
    EXPECT_EQ(client_said(), "PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                 std::to_string(port % 256) + "\r\n");
    client.active = 0;
    EXPECT_EQ(ftp_port(&client), -1);
}

int received_bytes = 0;

int count_data(FtpClient *client, int descriptor, long offset) {
    char buffer[256];
    received_bytes = static_cast<int>(offset);
    ssize_t count;
    while ((count = recv(client->data, buffer, sizeof(buffer), 0)) > 0) {
        received_bytes += static_cast<int>(count);
    }
    return descriptor;
}

TEST_F(FtpClientTest, RetrMovesTheDataAndJudgesByTheClosingReply) {
    pair_control();
    int data[2];
    ASSERT_TRUE(tcp_pair(data));
    client.data = data[0];
    ASSERT_EQ(send(data[1], "0123456789", 10, 0), 10);
    close(data[1]);
    server_says("150 here it comes\r\n226 done\r\n");
    EXPECT_EQ(ftp_retr(&client, "sub/file", count_data, 5, 100), 0);
    EXPECT_EQ(received_bytes, 110);
    EXPECT_EQ(client.data, -1);
    EXPECT_EQ(d.count(UI_TRANSFER_DONE), 1u);
    EXPECT_EQ(client_said(), "RETR sub/file\r\n");

    ASSERT_TRUE(tcp_pair(data));
    client.data = data[0];
    close(data[1]);
    server_says("125 already open\r\n426 aborted\r\n");
    EXPECT_EQ(ftp_retr(&client, "sub/file", count_data, 5, 0), -1);
    EXPECT_EQ(d.error.code, 1);
    EXPECT_EQ(ftp_retr(&client, nullptr, count_data, 5, 0), -1);
}

TEST_F(FtpClientTest, Retr550SaysGoodbyeAndClosesBoth) {
    pair_control();
    int data[2];
    ASSERT_TRUE(tcp_pair(data));
    client.data = data[0];
    close(data[1]);
    server_says("550 no such file\r\n221 bye\r\n");
    EXPECT_EQ(ftp_retr(&client, "missing", count_data, 5, 0), -1);
    EXPECT_EQ(d.error.code, 550);
    EXPECT_EQ(client.control, -1);
    EXPECT_EQ(client.data, -1);
    EXPECT_EQ(client.reply, nullptr);
    EXPECT_EQ(client_said(), "RETR missing\r\nQUIT\r\n");
}

TEST_F(FtpClientTest, QuitResults) {
    EXPECT_EQ(ftp_quit(nullptr), 1);
    EXPECT_EQ(ftp_quit(&client), -1);  // nothing to send on
    pair_control();
    server_says("500 what\r\n");
    EXPECT_EQ(ftp_quit(&client), -1);
    EXPECT_EQ(client.control, -1);  // closed whatever the reply
    EXPECT_EQ(d.error.code, 500);
}

TEST_F(FtpClientTest, RestSendsTheOffsetText) {
    pair_control();
    server_says("350 restarting\r\n502 no\r\n");
    EXPECT_EQ(ftp_rest(&client, "1000"), 0);
    EXPECT_EQ(ftp_rest(&client, "2000"), -1);
    EXPECT_EQ(d.error.code, 502);
    EXPECT_EQ(ftp_rest(&client, nullptr), -1);
    EXPECT_EQ(client_said(), "REST 1000\r\nREST 2000\r\n");
}

class FtpPluginOpenTest : public ::testing::Test {
   protected:
    FtpClient *open(const char *url) {
        text = url;
        d.context.info_url = text.data();
        return static_cast<FtpClient *>(ftp_plugin.open(&d.context));
    }
    Dialogue d;
    std::string text;
    int32_t passive = 0;
};

TEST_F(FtpPluginOpenTest, LoginDataFromTheUrl) {
    FtpClient *client = open("ftp://host/pub/qavo/qavoe.info");
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->host, "host");
    EXPECT_EQ(client->port, 21);
    EXPECT_STREQ(client->user, "ftp");
    EXPECT_STREQ(client->password, QAVO_ANONYMOUS_PASSWORD);
    EXPECT_EQ(strlen(QAVO_ANONYMOUS_PASSWORD), 45u);
    EXPECT_STREQ(client->directory, "pub/qavo");
    EXPECT_EQ(client->control, -1);
    EXPECT_EQ(client->data, -1);
    EXPECT_EQ(client->active, 0);
    EXPECT_EQ(client->context, &d.context);
    EXPECT_EQ(ftp_plugin.close(client), 0);

    client = open("ftp://me:p%40ss@host:2121/dir/qavoe.info");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->port, 2121);
    EXPECT_STREQ(client->user, "me");
    EXPECT_STREQ(client->password, "p@ss");
    EXPECT_STREQ(client->directory, "dir");
    ftp_plugin.close(client);

    for (auto [url, directory] :
         {std::pair{"ftp://host/qavoe.info", "."}, std::pair{"ftp://host", "/"}}) {
        client = open(url);
        ASSERT_NE(client, nullptr) << url;
        EXPECT_STREQ(client->directory, directory) << url;
        ftp_plugin.close(client);
    }
    EXPECT_TRUE(d.sent.empty());  // closing an unconnected client sends nothing
}

TEST_F(FtpPluginOpenTest, PassiveOptionOnSelectsPort) {
    d.context.proxy_or_passive = &passive;
    passive = 1;
    FtpClient *client = open("ftp://host/qavoe.info");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->active, 1);
    ftp_plugin.close(client);
    passive = 0;
    client = open("ftp://host/qavoe.info");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->active, 0);
    ftp_plugin.close(client);
}

TEST_F(FtpPluginOpenTest, Declines) {
    EXPECT_EQ(open("http://host/qavoe.info"), nullptr);
    EXPECT_EQ(open("FTP://host/qavoe.info"), nullptr);
    EXPECT_EQ(open("ftp:/host/qavoe.info"), nullptr);
    EXPECT_EQ(open("ftp://a@b@host/qavoe.info"), nullptr);
    d.context.use_proxy = 1;
    EXPECT_EQ(open("ftp://host/qavoe.info"), nullptr);
    d.context.use_proxy = 0;
    d.context.ui_event = nullptr;
    EXPECT_EQ(open("ftp://host/qavoe.info"), nullptr);
    EXPECT_EQ(ftp_plugin.get(nullptr, nullptr), -1);
}

}  // namespace
