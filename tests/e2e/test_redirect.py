"""Redirections from nginx: relative and absolute Locations, across ports, and the refused ones."""
import unittest

from harness import SiteTest, access_log, loopback, server

REFUSED = "Error: redirect to %s refused: "


def hops(count):
    """count redirections from /pub/ through /r<count-1>/ ... /r1/ to the mirror under /m/."""
    names = ["/pub/"] + ["/r%d/" % n for n in range(count - 1, 0, -1)] + ["/m/"]
    return "".join("location %s { rewrite ^%s(.*)$ %s$1 redirect; }\n" % (a, a, b)
                   for a, b in zip(names, names[1:]))


class RedirectTest(SiteTest):
    def test_followed_and_refused(self):
        www = self.site.path("www")
        other = server(self, loopback.Nginx, www)
        here = "http://127.0.0.1:%d/"
        cases = [  # (directives, status, replies to each file, connections here, lines that must appear)
            (hops(1), 0, ["302", "200"], 1, []),
            ("location ~ \\.moved$ { rewrite ^(.*)\\.moved$ $1 break; }\n"
             "location ~ ^/pub/.*/([^/]+)$ { return 302 ./x/../$1.moved?q=1; }\n", 0, ["302", "200"], 1, []),
            ("location /pub/ { return 301 http://127.0.0.1:%d$request_uri; }\n" % other.port, 0,
             ["301", "200"], 4, ["Connecting to 127.0.0.1:%d" % other.port]),
            ("location /pub/ { return 308 //127.0.0.1:%d$request_uri; }\n" % other.port, 0,
             ["308", "200"], 4, []),
            (hops(5), 0, ["302"] * 5 + ["200"], 1, []),
            (hops(6), 6, ["302"] * 6, 1, [REFUSED % (here + "m/qavo/qavoe.info") + "more than 5 redirects"]),
            ("location /pub/ { return 301 ftp://me:secret@127.0.0.1/x; }\n", 6, ["301"], 1,
             [REFUSED % "ftp://127.0.0.1/x" + "only http:// and https:// locations are followed"]),
        ]
        for directives, status, replies, connections, lines in cases:
            with self.subTest(directives=directives):
                extra = "absolute_redirect off;\nlocation /m/ { alias %s/pub/; }\n" % www + directives
                nginx = server(self, type("Redirecting", (loopback.Nginx,), {"server_extra": extra}), www)
                self.site.uninstall()
                self.site.configure(nginx.port)
                got = self.site.update("-S")
                self.assertRun(got, status, *[line.replace(here, here % nginx.port) for line in lines])
                self.assertEqual((got.matching(r"^-<<- HTTP/1.1 (\d+) "), self.site.leftovers()),
                                 (replies * (4 if status == 0 else 1), []), got)
                self.assertEqual(got.lines.count("Connecting to 127.0.0.1:%d" % nginx.port), connections)
                self.assertEqual(self.site.tree(), self.site.expected if status == 0 else {})
                if directives.startswith("location ~"):  # the query went with the file's request
                    self.assertIn("GET /pub/qavo/engine/engine.so.moved?q=1 ", "".join(access_log(nginx)))


if __name__ == "__main__":
    unittest.main()
