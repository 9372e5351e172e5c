// Addresses as the protocols write them: URLs parsed, composed and escaped,
// paths normalised, and the address of an FTP PASV or EPSV reply.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "frontend/runctl.h"
#include "support/path.h"
#include "transfer/ftp.h"
#include "transfer/redirect.h"
#include "transfer/url.h"

namespace {

// scheme|user|password|host|port|path, "-" for an absent field, or "refused".
std::string parsed(const char *text) {
    Url url;
    url.user = "left over";
    if (!url_parse(text, url)) {
        EXPECT_TRUE(url.scheme.empty() && url.path.empty() && !url.user && !url.host)
            << text << ": a refusal keeps nothing";
        return "refused";
    }
    std::string result = url.scheme + "|";
    for (const auto &field : {url.user, url.password, url.host})
        result += field.value_or("-") + "|";
    return result + std::to_string(url.port) + "|" + url.path;
}

TEST(Url, ParseTable) {
    // clang-format off
    constexpr std::pair<const char *, const char *> kCases[] = {
        {"ftp://host/pub/qavo/qavoe.info", "ftp|-|-|host|21|pub/qavo/qavoe.info"},
        // The login is decoded, the host not.
        {"http://us%65r:p%40ss@mirror%41:8080", "http|user|p@ss|mirror%41|8080|/"},
        {"ftp://anon@host/x", "ftp|anon|-|host|21|x"}, {"ftp://a:b:c@host/", "ftp|a|b:c|host|21|"},
        {"ftp://a:b@c:d@host/", "ftp|c|d|host|21|"}, {"ftp://a@b@host/", "refused"},
        {"http://host", "http|-|-|host|80|/"}, {"http://host:0/x", "http|-|-|host|80|x"},
        {"http://host:-5/x", "http|-|-|host|80|x"}, {"ftp://host:21x/", "ftp|-|-|host|21|"},
        {"FTP://host/", "refused"}, {"h2://host/", "refused"}, {"http:/host/", "refused"},
        {"://host/", "refused"}, {"qavonosuchscheme://host/", "refused"},
        // High bytes only outside the authority.
        {"http://h\xe9st/", "refused"}, {"http://host:8\xe9/", "refused"},
        {"http://host/caf\xe9", "http|-|-|host|80|caf\xe9"},
        // The path is normalised before it is decoded.
        {"http://h/a/./b/../%2e%2e/c%20d", "http|-|-|h|80|a/../c d"},
        {"http://h//abs/x", "http|-|-|h|80|/abs/x"},
        {"ftp://us%zzer:pw@host/", "refused"}, {"ftp://u:p@host:21/x%zz", "refused"},
        // IPv6 literals: kept without brackets; only an address inside, a port or path after.
        {"http://[::1]:3128/x", "http|-|-|::1|3128|x"}, {"http://[::1]", "http|-|-|::1|80|/"},
        {"ftp://u:p%40@[fe80::A:1.2.3.4]:/a", "ftp|u|p@|fe80::A:1.2.3.4|21|a"},
        {"http://[::1/", "refused"}, {"http://[::1]x/", "refused"}, {"http://[]/", "refused"},
        {"http://[::g]/", "refused"}, {"http://[::1]:8a/", "refused"}, {"http://[1.2.3.4]/", "refused"},
        {"http://h[::1]/", "refused"}, {"http://[::1]@h/", "refused"}};
    // clang-format on
    for (const auto &[text, expected] : kCases) EXPECT_EQ(parsed(text), expected) << text;
}

TEST(Url, ComposeAndEscape) {
    const auto shown = [](const auto &text) { return text.value_or("<null>"); };
    Url url;
    ASSERT_TRUE(url_parse("ftp://me%40home:a%3ab@mirror/pub/qavo/qavoe.info", url));
    url.directory = "pub/qavo/../x";
    url.path = "a b/c:d";
    EXPECT_EQ(shown(url_compose(url)), "ftp://me%40home:a%3ab@mirror:21/pub/x/a%20b/c:d");
    url.user.reset();  // a password alone is not written
    EXPECT_EQ(shown(url_compose(url)), "ftp://mirror:21/pub/x/a%20b/c:d");
    url.path = "/abs/./y";  // an absolute path ignores the directory
    EXPECT_EQ(shown(url_compose(url)), "ftp://mirror:21///abs/y");
    url.directory.reset();
    EXPECT_EQ(shown(url_compose(url)), "<null>");
    // Brackets come back around an IPv6 host: the composed URL parses to the same fields.
    ASSERT_TRUE(url_parse("http://u%3a:p@[::1]:8080/x", url));
    url.directory = "d";
    EXPECT_EQ(parsed(url_compose(url).value_or("").c_str()), "http|u:|p|::1|8080|d/x");

    constexpr std::pair<const char *, const char *> kEscaped[] = {
        {"a:b@c&/;=?", "a%3ab%40c%26%2f%3b%3d%3f"},
        {"\"#%'<>[\\]^{|}~ \t\xe9", "%22%23%25%27%3c%3e%5b%5c%5d%5e%7b%7c%7d%7e%20%09%e9"},
        {"Az09!$()*+,-._`\x7f", "Az09!$()*+,-._`\x7f"}};
    for (const auto &[text, expected] : kEscaped) EXPECT_EQ(url_escape(text), expected) << text;
    EXPECT_EQ(url_escape_path("a b/c:d?y=1&z@w;100%"), "a%20b/c:d?y=1&z@w;100%25");
    // clang-format off
    constexpr std::pair<const char *, const char *> kUnescaped[] = {
        {"%4A%4aa%20b%2Fc", "JJa b/c"}, {"%4", "<null>"}, {"abc%", "<null>"}, {"%zz", "<null>"},
        {"%4z", "<null>"}};
    // clang-format on
    for (const auto &[text, expected] : kUnescaped)
        EXPECT_EQ(shown(url_unescape(text)), expected) << text;
    std::string all;
    for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
    EXPECT_EQ(shown(url_unescape(url_escape(all))), all);
    EXPECT_EQ(shown(url_unescape(url_escape_path(all))), all);
    EXPECT_EQ(url_escaped_length("a b/c\x01"), 12u);
}

TEST(Url, RedirectionsResolvedAndRefused) {
    const std::string no = "redirect to ", invalid = " refused: not a valid location";
    const std::string only = " refused: only http:// and https:// locations are followed";
    // clang-format off
    const std::tuple<const char *, std::string, std::string> kCases[] = {
        {"http://h:8080/pub/qavo/x.info", "/m/./a/../x?q=%41 b#f", "http://h:8080/m/x?q=%41%20b"},
        {"http://h/p/x?a", "?v=2", "http://h:80/p/x?v=2"}, 
        {"http://h/a/b", "../../c", "http://h:80/c"},
        {"http://h/p/x?a", "", "http://h:80/p/x?a"}, {"https://h/p", "//o/z", "https://o:443/z"},
        {"http://u:pw@h:81/p", " HTTPS://u:pw@o/z\t", "https://o:443/z"},
        {"https://h/p", "http://u:pw@o/z", no + "http://o:80/z refused: it leaves https:// for "
                                                "http://"},
        {"http://h/p", "mailto:a", no + "mailto:a" + only},
        {"http://h/p", "gopher://" + std::string(400, 'a'),
         no + "gopher://" + std::string(151, 'a') + "..." + only},
        {"http://h/p", "/a\x1b[2J\r\nb", no + "/a%1b[2J%0d%0ab" + invalid},
        {"http://h/p", "http://u:pw@o:99999/", no + "http://o:99999/" + invalid},
        {"http://h/p", "http:///x", no + "http:///x" + invalid},
        {"http://h/p", "http://o\"/x", no + "http://o\"/x" + invalid}};
    // clang-format on
    for (const auto &[from, location, expected] : kCases) {
        Url base, to;
        ASSERT_TRUE(url_parse(from, base)) << from;
        const std::string refusal = redirect_resolve(base, location, to);
        EXPECT_EQ(refusal.empty() ? url_text(to, true) : refusal, expected) << location;
    }
}

// The host option's mirrors, each with the protocol's port or its own.
TEST(Url, MirrorsOfTheHostOption) {
    Settings settings{.proxy_auth = {"none"},
                      .manifest = {"off"},
                      .protocol = {"ftp"},
                      .infofile = "i",
                      .login = ProtocolLogin{"u", "p", 21}};
    const auto mirrors = [&settings](const char *hosts) {
        settings.hosts.value = hosts;
        testing::internal::CaptureStdout();
        const std::optional<EngineSettings> got = engine_settings(settings);
        const std::string said = testing::internal::GetCapturedStdout();
        std::string urls;
        for (const std::string &url : got ? got->mirror_urls : std::vector<std::string>{})
            urls += url + " ";
        return urls + said;
    };
    EXPECT_EQ(mirrors("a, [::1]:8080	127.0.0.1:1 ::1 [::2]"),
              "ftp://u:p@a:21/i ftp://u:p@[::1]:8080/i ftp://u:p@127.0.0.1:1/i "
              "ftp://u:p@[::1]:21/i ftp://u:p@[::2]:21/i ");
    for (const char *bad : {"a:0", "a:65536", "a:x", "[::1]x:1", "[::1"})
        EXPECT_EQ(mirrors(bad), "Fatal Error:Command line:Bad host '" + std::string(bad) +
                                    "': the port must be a number from 1 to 65535\n");
}

TEST(Paths, NormaliseWhatCanBeResolvedAndKeepTheRest) {
    // clang-format off
    constexpr std::pair<const char *, const char *> kCases[] = {
        {"/a/./b/../c/", "/a/c"}, {"a/..", "."}, {"a//b", "a/b"}, {"x/", "x"},
        {"a/b/../c/../../d", "./d"}, {"../../x", "../../x"}, {"/..", "/.."}, {"/a/../..", "/.."},
        {"./../x", "./x"}, {"./a", "./a"}, {"/", "/"}, {"//", "//"}, {"///a", "//a"},
        {"//a//b/", "//a/b"}, {"", ""}, {"/a/.b/..c/d.", "/a/.b/..c/d."}};
    // clang-format on
    for (const auto &[path, normal] : kCases) {
        std::string text = path;
        normalize_path(text);
        EXPECT_EQ(text, normal) << path;
    }
}

TEST(Paths, PassiveReplyAddresses) {
    const auto parsed = [](const std::string &reply) {
        char host[16] = "";
        uint16_t port = 0;
        const auto result = static_cast<size_t>(ftp_parse_pasv(reply.c_str(), host, &port));
        return std::string(std::array{"0 ", "none", "bad"}.at(result)) +
               (result == 0 ? std::string(host) + ":" + std::to_string(port) : "");
    };
    // clang-format off
    constexpr std::pair<const char *, const char *> kCases[] = {
        {"227 Entering Passive Mode\r\n", "none"}, {"227 (1,2,3)", "bad"}, {"227 (1,2,3,4,5,)", "bad"},
        {"227 (1,,3,4,5,6)", "bad"}, {"227 (1 ,2,3,4,5,6)", "bad"},
        {"227 (1,2,3,4,5,6,7)", "0 1.2.3.4:1286"}, {"227 (1,0,0,1,99999999999999999999,1)", "bad"},
        {"227 (10, 0,\t0, 7,+19, 137)", "0 10.0.0.7:5001"}};  // each number as %d reads it
    // clang-format on
    for (const auto &[reply, expected] : kCases) EXPECT_EQ(parsed(reply), expected) << reply;
    // Every number from 0 to 999 in each place, as is, signed and after a blank. The first
    // number is read from its digits back from the first comma, the others as %d reads them.
    for (int place = 0; place < 6; place++)
        for (int value = 0; value < 1000; value++)
            for (const std::string sign : {"", "+", "-", " "}) {
                int numbers[6] = {127, 0, 0, 1, 255, 255};
                numbers[place] = value;
                std::string reply = "227 =", host;
                for (int i = 0; i < 6; i++) {
                    reply +=
                        (i > 0 ? "," : "") + (i == place ? sign : "") + std::to_string(numbers[i]);
                    if (i < 4) host += (i > 0 ? "." : "") + std::to_string(numbers[i]);
                }
                const int port = numbers[4] * 256 + numbers[5];
                const bool good = value <= 255 && (sign != "-" || place == 0 || value == 0);
                ASSERT_EQ(parsed(reply), good ? "0 " + host + ":" + std::to_string(port) : "bad")
                    << reply;
            }
    // 229 replies: the port alone, between four equal printable delimiters.
    // clang-format off
    constexpr std::pair<const char *, int> kExtended[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446}, {"229 (!!!65535!)", 65535},
        {"229 (|||9999999999|)", -1}, {"229 (|||x|)", -1}, {"229 (||| 1|)", -1},
        {"229 (|||+1|)", -1}, {"229 (||6446|)", -1}, {"229 (|||6446)", -1}, {"229 (|||6446!)", -1},
        {"229 |||1|", -1}};
    // clang-format on
    const auto extended = [](const std::string &reply) {
        uint16_t port = 0;
        return ftp_parse_epsv(reply.c_str(), &port) == 0 ? port : -1;
    };
    for (const auto &[reply, expected] : kExtended) EXPECT_EQ(extended(reply), expected) << reply;
    for (int port = 0; port < 100000; port++)
        ASSERT_EQ(extended("229 (|||" + std::to_string(port) + "|)"),
                  port >= 1 && port <= 65535 ? port : -1)
            << port;
}

}  // namespace
