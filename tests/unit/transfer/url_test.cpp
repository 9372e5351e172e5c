// URL parsing (states, default ports, refusals) and composing.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "transfer/url.h"

namespace {

struct UrlDeleter {
    void operator()(Url *url) const { url_free(url); }
};
using UrlPtr = std::unique_ptr<Url, UrlDeleter>;

UrlPtr parsed(const char *text) {
    UrlPtr url(url_new());
    if (url_parse(text, url.get()) < 0) return nullptr;
    return url;
}

// scheme|user|password|host|port|path, "-" for an absent field; "refused"
// when the parse fails.
std::string summary(const char *text) {
    UrlPtr url = parsed(text);
    if (url == nullptr) return "refused";
    std::string result;
    for (const char *field : {url->scheme, url->user, url->password, url->host})
        result += std::string(field != nullptr ? field : "-") + "|";
    EXPECT_EQ(url->directory, nullptr) << text;
    return result + std::to_string(url->port) + "|" + (url->path != nullptr ? url->path : "-");
}

char *copy(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

TEST(UrlParse, FieldsPortsAndRefusals) {
    constexpr std::pair<const char *, const char *> kCases[] = {
        {"ftp://host/pub/qavo/qavoe.info", "ftp|-|-|host|21|pub/qavo/qavoe.info"},
        {"file:///var/mirror/qavoe.info", "file|-|-|-|0|/var/mirror/qavoe.info"},
        // Login decoded, host not.
        {"http://us%65r:p%40ss@mirror%41:8080", "http|user|p@ss|mirror%41|8080|/"},
        {"ftp://anon@host/x", "ftp|anon|-|host|21|x"},
        {"ftp://a:b:c@host/", "ftp|a|b:c|host|21|"},
        {"ftp://a:b@c:d@host/", "ftp|c|d|host|21|"},
        {"ftp://a@b@host/", "refused"},
        {"ftp://a:b@c@host/", "refused"},
        // Missing, zero or junk ports.
        {"http://host", "http|-|-|host|80|/"},
        {"http://host:0/x", "http|-|-|host|80|x"},
        {"http://host:/x", "http|-|-|host|80|x"},
        {"http://host:-5/x", "http|-|-|host|80|x"},
        {"ftp://", "ftp|-|-||21|/"},
        {"ftp://host:21x/", "ftp|-|-|host|21|"},
        // Schemes are letters, looked up case-sensitively.
        {"FTP://host/", "refused"},
        {"x-y://host/", "refused"},
        {"h2://host/", "refused"},
        {"http:/host/", "refused"},
        {"http", "refused"},
        {"://host/", "refused"},  // the empty scheme has no port
        {"qavonosuchscheme://host/", "refused"},
        // High bytes are refused in the authority only.
        {"http://h\xe9st/", "refused"},
        {"http://host:8\xe9/", "refused"},
        {"http://host/caf\xe9", "http|-|-|host|80|caf\xe9"},
        // The path is normalised before it is decoded.
        {"http://h/a/./b/../%2e%2e/c%20d", "http|-|-|h|80|a/../c d"},
        {"http://h//abs/x", "http|-|-|h|80|/abs/x"},
    };
    for (const auto &[text, expected] : kCases) EXPECT_EQ(summary(text), expected) << text;

    // Schemes beyond the built-in table come from the services database.
    const servent *gopher = getservbyname("gopher", "tcp");
    EXPECT_EQ(summary("gopher://host/"),
              gopher == nullptr
                  ? "refused"
                  : "gopher|-|-|host|" +
                        std::to_string(ntohs(static_cast<uint16_t>(gopher->s_port))) + "|");
}

TEST(UrlParse, MalformedEscapesAndNullsRefuseReleasingEveryField) {
    UrlPtr url(url_new());
    // The last one fails only once every other field is set.
    for (const char *text : {"ftp://us%zzer:pw@host/", "ftp://user:p%4@host/", "ftp://host/a%2",
                             "ftp://u:p@host:21/x%zz"}) {
        EXPECT_EQ(url_parse(text, url.get()), -1) << text;
        for (char *field : {url->scheme, url->user, url->password, url->host, url->path})
            EXPECT_EQ(field, nullptr) << text;
    }
    EXPECT_EQ(url_parse(nullptr, url.get()), -1);
    EXPECT_EQ(url_parse("http://h/", nullptr), -1);
    EXPECT_EQ(url_free(nullptr), -1);
}

class UrlCompose : public ::testing::Test {
   protected:
    void SetUp() override {
        url.reset(url_new());
        url->scheme = copy("http");
        url->host = copy("mirror");
        url->port = 80;
        url->directory = copy("pub/qavo");
        url->path = copy("qavoe.info");
    }
    void set(char **field, const char *text) {
        free(*field);
        *field = copy(text);
    }
    std::string composed() {
        char *text = url_compose(url.get());
        std::string result = text != nullptr ? text : "<null>";
        free(text);
        return result;
    }
    UrlPtr url;
};

TEST_F(UrlCompose, WritesThePortAndNormalisesTheDirectory) {
    EXPECT_EQ(composed(), "http://mirror:80/pub/qavo/qavoe.info");
    set(&url->directory, "pub/qavo/../x");
    EXPECT_EQ(composed(), "http://mirror:80/pub/x/qavoe.info");
    set(&url->path, "a b/c:d");
    EXPECT_EQ(composed(), "http://mirror:80/pub/x/a%20b/c:d");
    set(&url->path, "/abs/../x");  // an absolute path leaves the directory out
    EXPECT_EQ(composed(), "http://mirror:80///x");
}

TEST_F(UrlCompose, EscapesTheLogin) {
    set(&url->user, "me@home");
    EXPECT_EQ(composed(), "http://me%40home@mirror:80/pub/qavo/qavoe.info");
    set(&url->password, "a:b");
    EXPECT_EQ(composed(), "http://me%40home:a%3ab@mirror:80/pub/qavo/qavoe.info");
    set(&url->user, nullptr);  // a password alone is not written
    EXPECT_EQ(composed(), "http://mirror:80/pub/qavo/qavoe.info");
}

TEST_F(UrlCompose, MissingPartsGiveNull) {
    set(&url->directory, nullptr);
    EXPECT_EQ(composed(), "<null>");
    set(&url->directory, "d");
    set(&url->host, nullptr);
    EXPECT_EQ(composed(), "<null>");
    EXPECT_EQ(url_compose(nullptr), nullptr);
}

TEST_F(UrlCompose, ComposesAParsedUrlWithAnotherPath) {
    url = parsed("ftp://anon:x%3ay@mirror/pub/qavo/qavoe.info");
    ASSERT_NE(url, nullptr);
    url->directory = copy("pub/qavo");
    set(&url->path, "engine.bin");
    EXPECT_EQ(composed(), "ftp://anon:x%3ay@mirror:21/pub/qavo/engine.bin");
}

}  // namespace
