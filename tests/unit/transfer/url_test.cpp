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

std::string text_of(const char *field) {
    return field != nullptr ? field : "<absent>";
}

std::string composed(const Url &url) {
    char *text = url_compose(&url);
    std::string result = text != nullptr ? text : "<null>";
    free(text);
    return result;
}

char *copy(const char *text) {
    return text != nullptr ? strdup(text) : nullptr;
}

TEST(UrlParse, SplitsFtpAndFileUrls) {
    UrlPtr ftp = parsed("ftp://host/pub/qavo/qavoe.info");
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(text_of(ftp->scheme), "ftp");
    EXPECT_EQ(text_of(ftp->host), "host");
    EXPECT_EQ(ftp->port, 21);
    EXPECT_EQ(text_of(ftp->path), "pub/qavo/qavoe.info");
    EXPECT_EQ(ftp->user, nullptr);
    EXPECT_EQ(ftp->password, nullptr);
    EXPECT_EQ(ftp->directory, nullptr);

    UrlPtr file = parsed("file:///var/mirror/qavoe.info");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(text_of(file->scheme), "file");
    EXPECT_EQ(text_of(file->path), "/var/mirror/qavoe.info");
    EXPECT_EQ(file->host, nullptr);
    EXPECT_EQ(file->port, 0);
}

TEST(UrlParse, DecodesUserAndPasswordButNotTheHost) {
    UrlPtr url = parsed("http://us%65r:p%40ss@mirror%41:8080");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(text_of(url->user), "user");
    EXPECT_EQ(text_of(url->password), "p@ss");
    EXPECT_EQ(text_of(url->host), "mirror%41");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(text_of(url->path), "/");

    UrlPtr user_only = parsed("ftp://anon@host/x");
    ASSERT_NE(user_only, nullptr);
    EXPECT_EQ(text_of(user_only->user), "anon");
    EXPECT_EQ(user_only->password, nullptr);
}

TEST(UrlParse, ColonsAndRepeatedLogins) {
    UrlPtr colons = parsed("ftp://a:b:c@host/");
    ASSERT_NE(colons, nullptr);
    EXPECT_EQ(text_of(colons->user), "a");
    EXPECT_EQ(text_of(colons->password), "b:c");
    EXPECT_EQ(text_of(colons->path), "");

    UrlPtr twice = parsed("ftp://a:b@c:d@host/");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(text_of(twice->user), "c");
    EXPECT_EQ(text_of(twice->password), "d");

    EXPECT_EQ(parsed("ftp://a@b@host/"), nullptr);
    EXPECT_EQ(parsed("ftp://a:b@c@host/"), nullptr);
}

TEST(UrlParse, MissingOrZeroPortTakesTheDefault) {
    UrlPtr bare = parsed("http://host");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->port, 80);
    EXPECT_EQ(text_of(bare->path), "/");
    for (const char *text : {"http://host:0/x", "http://host:/x", "http://host:-5/x"}) {
        UrlPtr url = parsed(text);
        ASSERT_NE(url, nullptr) << text;
        EXPECT_EQ(url->port, 80) << text;
        EXPECT_EQ(text_of(url->path), "x") << text;
    }
    UrlPtr empty = parsed("ftp://");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(text_of(empty->host), "");
    EXPECT_EQ(empty->port, 21);
    EXPECT_EQ(text_of(empty->path), "/");
    UrlPtr junk = parsed("ftp://host:21x/");
    ASSERT_NE(junk, nullptr);
    EXPECT_EQ(junk->port, 21);
}

TEST(UrlParse, SchemesAreLettersAndLookedUpCaseSensitively) {
    EXPECT_EQ(parsed("FTP://host/"), nullptr);
    EXPECT_EQ(parsed("x-y://host/"), nullptr);
    EXPECT_EQ(parsed("h2://host/"), nullptr);
    EXPECT_EQ(parsed("http:/host/"), nullptr);
    EXPECT_EQ(parsed("http"), nullptr);
    EXPECT_EQ(parsed("://host/"), nullptr);  // the empty scheme has no port
    EXPECT_EQ(parsed("qavonosuchscheme://host/"), nullptr);
    // Schemes beyond the built-in table come from the services database.
    const servent *gopher = getservbyname("gopher", "tcp");
    UrlPtr url = parsed("gopher://host/");
    if (gopher != nullptr) {
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->port, ntohs(static_cast<uint16_t>(gopher->s_port)));
    } else {
        EXPECT_EQ(url, nullptr);
    }
}

TEST(UrlParse, HighBytesAreRefusedInTheAuthorityOnly) {
    EXPECT_EQ(parsed("http://h\xe9st/"), nullptr);
    EXPECT_EQ(parsed("http://host:8\xe9/"), nullptr);
    UrlPtr url = parsed("http://host/caf\xe9");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(text_of(url->path), "caf\xe9");
}

TEST(UrlParse, PathIsNormalisedBeforeItIsDecoded) {
    UrlPtr url = parsed("http://h/a/./b/../%2e%2e/c%20d");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(text_of(url->path), "a/../c d");
    UrlPtr absolute = parsed("http://h//abs/x");
    ASSERT_NE(absolute, nullptr);
    EXPECT_EQ(text_of(absolute->path), "/abs/x");
}

TEST(UrlParse, MalformedEscapeRefusesTheUrl) {
    UrlPtr url(url_new());
    EXPECT_EQ(url_parse("ftp://us%zzer:pw@host/", url.get()), -1);
    EXPECT_EQ(url->scheme, nullptr);
    EXPECT_EQ(url->user, nullptr);
    EXPECT_EQ(url_parse("ftp://user:p%4@host/", url.get()), -1);
    EXPECT_EQ(url_parse("ftp://host/a%2", url.get()), -1);
    EXPECT_EQ(url->host, nullptr);
    EXPECT_EQ(url->path, nullptr);
}

TEST(UrlParse, FailureReleasesEveryField) {
    UrlPtr url(url_new());
    // Every other field is set when the path fails to decode.
    EXPECT_EQ(url_parse("ftp://u:p@host:21/x%zz", url.get()), -1);
    EXPECT_EQ(url->scheme, nullptr);
    EXPECT_EQ(url->user, nullptr);
    EXPECT_EQ(url->password, nullptr);
    EXPECT_EQ(url->host, nullptr);
    EXPECT_EQ(url->path, nullptr);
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
    UrlPtr url;
};

TEST_F(UrlCompose, WritesThePortAndNormalisesTheDirectory) {
    EXPECT_EQ(composed(*url), "http://mirror:80/pub/qavo/qavoe.info");
    set(&url->directory, "pub/qavo/../x");
    EXPECT_EQ(composed(*url), "http://mirror:80/pub/x/qavoe.info");
    set(&url->path, "a b/c:d");
    EXPECT_EQ(composed(*url), "http://mirror:80/pub/x/a%20b/c:d");
}

TEST_F(UrlCompose, EscapesTheLogin) {
    set(&url->user, "me@home");
    EXPECT_EQ(composed(*url), "http://me%40home@mirror:80/pub/qavo/qavoe.info");
    set(&url->password, "a:b");
    EXPECT_EQ(composed(*url), "http://me%40home:a%3ab@mirror:80/pub/qavo/qavoe.info");
    set(&url->user, nullptr);  // a password alone is not written
    EXPECT_EQ(composed(*url), "http://mirror:80/pub/qavo/qavoe.info");
}

TEST_F(UrlCompose, AbsolutePathLeavesTheDirectoryOut) {
    set(&url->path, "/abs/../x");
    EXPECT_EQ(composed(*url), "http://mirror:80///x");
}

TEST_F(UrlCompose, MissingPartsGiveNull) {
    set(&url->directory, nullptr);
    EXPECT_EQ(url_compose(url.get()), nullptr);
    set(&url->directory, "d");
    set(&url->host, nullptr);
    EXPECT_EQ(url_compose(url.get()), nullptr);
    EXPECT_EQ(url_compose(nullptr), nullptr);
}

TEST(UrlRoundTrip, ComposesAParsedUrlWithAnotherPath) {
    UrlPtr url = parsed("ftp://anon:x%3ay@mirror/pub/qavo/qavoe.info");
    ASSERT_NE(url, nullptr);
    url->directory = copy("pub/qavo");
    free(url->path);
    url->path = copy("engine.bin");
    EXPECT_EQ(composed(*url), "ftp://anon:x%3ay@mirror:21/pub/qavo/engine.bin");
}

}  // namespace
