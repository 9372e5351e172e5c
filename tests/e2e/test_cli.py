"""The command line, the configuration file and the run control as a user
meets them: texts, statuses, the dump, the search for qup.conf, the lock."""
import fcntl
import os
import re
import time
import unittest

from harness import UPDATER, ScratchTest, read, refused_port, run, write

NO_FILE = "(No such file or directory)"
USAGE = ("Usage: qavoupdate [-acdfhStTvVY] [--help] [--ftp-passive=on|off]\n"
         "\t[--usage] [--use-proxy=on|off] [--dump] [--server-response]\n"
         "\t[--tries=number] [--proxy=http://[user[:password]@]sever:port]\n"
         "\t[--timeout=secs] [--verbose] [--version] [--conf=file] [--quiet]\n")
BOOLEAN = "Section [global]:Line %d: Unknown boolean value '%s'. Please use on/off\n"
QUOTE = "Section [global]: Line %d: Please enquote the string that contains '%s'\n"
DELAY = ("Section [global]:Line %d: Bad value '%s' for randomdelay. Please use a number from 0 "
         "to 86400\n")
DEPTH = "Section [http]:Line %d: Bad value '%s' for pipeline. Please use a number from 1 to 32\n"


def dumped(text):
    """{option: (value, active)} of a configuration dump."""
    return {name: (value, mark == "") for mark, name, value in
            re.findall(r"^(#?) ([\w-]+)=(.*)$", text, re.M)}


class CliTest(ScratchTest):
    def setUp(self):
        super().setUp()
        # Runs happen two levels down, so ".", ".." and "../etc" are the test's.
        self.cwd = self.path("top", "work")
        os.makedirs(self.cwd)
        os.mkdir(self.path("tmp"))

    def qavo(self, *args, program=UPDATER):
        return run(args, program=program, cwd=self.cwd, timeout=60)

    def check(self, args, status, out=None, err=None):
        got = self.qavo(*args)
        self.assertEqual((got.status, out in (None, got.out), err in (None, got.err)),  # None: any
                         (status, True, True), (args, str(got)))
        return got

    def failing_conf(self, extra=""):
        """A configuration whose mirror is a closed loopback port: a run fails fast."""
        return write(os.path.join(self.cwd, "qup.conf"),
                     "[global]\ntemppath=%s\ntries=1\ntimeout=2\n[hosts]\nhost=127.0.0.1\n"
                     "[ftp]\nport=%d\n%s" % (self.path("tmp"), refused_port(self), extra))

    def test_informational_options_print_and_end_with_zero(self):
        banner = r"^qavoupdate, the Qavo anti-virus updater\. Copyright \(C\) 2001-%d Qavo Labs\n"
        banner %= time.localtime().tm_year
        for args, body in ((["-h"], "Usage:\nqavoupdate\t[OPTION ...] [modules ...]\n"),
                           (["-h"], "\t-a, --proxy-auth=none|basic\n\t\t\t\tSet proxy "),
                           (["--he"], "\t-q, --quiet\t\tQuietly update.\n"), (["--usage"], USAGE),
                           (["-V", "nosuchmodule"], "\nqavoupdate for linux-gnu (i686) "
                            "Version-0.9.10 Snapshot-20021125\n")):
            out = self.check(args, 0, err="").out
            self.assertRegex(out, banner)
            self.assertIn(body, out)

    def test_option_errors(self):
        for args in (["-x"], ["--no-such-option"], ["-t"], ["--ver"]):
            got = self.check(args, 1)
            self.assertEqual((USAGE in got.out, got.err != ""), (True, True), args)
        self.failing_conf()
        # Every error is told before the run stops; getopt moves module words last.
        for args, out in ((["-Y", "maybe"], "Unknown boolean value 'maybe' for use-proxy\n"),
                          (["--ftp-passive=1"],
                           "Fatal error: Unknown boolean value '1' for ftp-passive option\n"),
                          (["-a", "bogus"], "Fatal Error:Command line:Unknown proxy-auth method "
                           "'bogus'. Please use none or basic\n"),
                          (["bogus", "-Y", "x", "qavomd", "other"],
                           "Unknown boolean value 'x' for use-proxy\n"
                           "Fatal error: unknown module 'bogus' (argment 3) in command line\n"
                           "Fatal error: unknown module 'other' (argment 5) in command line\n")):
            self.check(args, 2, out)
        self.check(["-c", "absent.conf"], 2, "", "Can't open file absent.conf " + NO_FILE)
        self.check(["-c", "/"], 2, "", "Can't read configuration file (Is a directory)\n")

    def test_configuration_files(self):
        cases = [  # (file, status, stderr, stdout before the dump, {option: value})
            ("# comment\n[global]\ntries = 5 verbose=yes\n\ntimeout =\t\"  42abc\"\n"
             "alarm = -7\nuse-proxy = On\ntemppath = /var/tmp\n[modules]\nqavomd = on\n"
             "#tries = 9\n", 0, "", "",
             {"tries": "5", "verbose": "on", "timeout": "42", "alarm": "-7",
              "use-proxy": "on", "temppath": "/var/tmp", "qavomd": "on"}),
            ("[global]\nalarm = abc\ntries = 99999999999\ntimeout = -99999999999\n", 0, "", "",
             {"alarm": "0", "tries": "2147483647", "timeout": "-2147483648"}),
            ("[global]\ntemppath = \"/tmp/a #b = [c]\"\nproxy = \"http://a b\"\n"
             "CONFDIR = \"abc\"def\nDATADIR = \"\n", 0, "", "",
             {"temppath": '"/tmp/a #b = [c]"', "proxy": '"http://a b"',
              "CONFDIR": '"abc"def', "DATADIR": '"'}),
            ("[global]\nproxy = \"a\\\" b\" tries = 3\n", 0, "", "",
             {"proxy": '"a\\" b"', "tries": "3"}),
            ("[global]\n<|>\x80[ ] verbose = on\n", 0, "", "<|>\x80[]", {"verbose": "on"}),
            ("# comment\r\n[global]\r\ntries = 7\r\n", 0, "", "\r\r", {"tries": "7"}),
            # A proxy that is not used is not checked.
            ("[global]\nproxy = 127.0.0.1:1\nrandomdelay = 86400\n[http]\npipeline = 32\n", 0, "",
             "", {"proxy": "127.0.0.1:1", "randomdelay": "86400", "pipeline": "32"}),
            ("[global]\n\"my option\" = 1\nTries = 2\n", 0,
             "Section [global]:Line 2: Unknown option 'my option'\n"
             "Section [global]:Line 3: Unknown option 'Tries'\n", "", {}),
            # Refused files: every message, then status 2.
            ("[global]\n  # note here\n", 2,
             QUOTE % (2, "#") + QUOTE % (2, "note") + QUOTE % (3, "here"), "", None),
            ("[global]\nproxy = http://a b\nverbose = on\n", 2, QUOTE % (3, "b"), "", None),
            ("[global]\ntries 5\ntimeout = 3\n", 2, "Section [global]: Line 2: After 'tries' "
             "you should add '='\n" + QUOTE % (3, "5"), "", None),
            ("[ftp]\nport = = 3\n", 2, "Section [ftp]: Line 2: Missing string after port '='\n",
             "", None),
            ("[global]\nproxy = \"a\nb\"\nverbose = maybe\n", 2, BOOLEAN % (3, "maybe"), "", None),
            ("[ftp]\n[nosuch]\nport = 5\nbogus = 1\n", 2,
             "Fatal error:Line 2: Unknown section name '[nosuch]'\n"
             "Section [ftp]:Line 4: Unknown option 'bogus'\n", "", None),
            ("[modules]\nqavomd = 1\n", 2,
             "Section [modules]:Line 2: Unknown boolean value '1'. Please use on/off\n", "", None),
            ("verbose = on\n[global]\n", 2, "", "", None),
            ("[global]\nrandomdelay = -1\nrandomdelay = abc\nrandomdelay = 86401\n"
             "randomdelay = 99999999999\n", 2, "".join(DELAY % (line, value) for line, value in (
                 (2, "-1"), (3, "abc"), (4, "86401"), (5, "99999999999"))), "", None),
            ("[http]\npipeline = 0\npipeline = 33\n", 2, DEPTH % (2, "0") + DEPTH % (3, "33"), "",
             None),
            # A proxy in use is refused on its own line, the password masked.
            *[("[global]\nuse-proxy = on\nproxy-auth = basic\nproxy = %s\n" % url, 2, "",
               "Fatal Error:Line 4:Bad proxy '%s': %s\n" % (shown or url, why), None)
              for url, shown, why in (
                  ("127.0.0.1:13128", "", "it must begin with http://"),
                  ("https://127.0.0.1:13128", "", "it must begin with http://"),
                  ("http://127.0.0.1:99999", "", "the port must be a number from 1 to 65535"),
                  ("http://127.0.0.1:013128", "", "the port must be a number from 1 to 65535"),
                  ("http://sp:p@ss@127.0.0.1:13128", "http://sp:***@127.0.0.1:13128",
                   "an '@' in the user or password must be written %40"))]]
        for text, status, err, echo, values in cases:
            with self.subTest(text=text):
                got = self.check(["-c", write(self.path("case.conf"), text), "-d"], status, err=err)
                self.assertTrue(got.out.startswith(echo + ("[global]" if status == 0 else "")))
                self.assertNotIn("p@ss", got.out + got.err)
                for name, value in (values or {}).items():
                    self.assertEqual(dumped(got.out)[name], (value, True), name)

    def test_dump_shows_changes_active_in_command_line_order(self):
        out = self.check(["-d"], 0, err="").out
        self.assertTrue(out.startswith(
            "[global]\n#This section contains global parameters\n\n#\n# Option 'BINDIR'\n"
            "#\tBinaries dir\n# Type: string\n# Default value: /opt/qavo/bin\n"
            "# BINDIR=/opt/qavo/bin\n\n"))
        self.assertFalse([v for v in dumped(out).values() if v[1]], "defaults are comments")
        self.assertIn("\n#Currently suported protocols are 'ftp', 'http' and 'https'.\n", out)
        conf = write(self.path("verbose-off.conf"), "[global]\nverbose=off\ntries=3\n")
        for args, expected in (
                (["-t", "5", "-T", "  -7xyz", "-S", "-p", "http://p:3128", "--ftp-passive=on",
                  "--tries=abc", "qavomd"],
                 {"tries": ("0", True), "timeout": ("-7", True), "serverresponse": ("on", True),
                  "proxy": ("http://p:3128", True), "passive": ("on", True),
                  "qavomd": ("on", True), "engine": ("on", False)}),
                (["-v", "-t", "9", "-c", conf], {"verbose": ("off", False), "tries": ("3", True)}),
                (["-c", conf, "-v", "-t", "9"], {"verbose": ("on", True), "tries": ("9", True)})):
            values = dumped(self.check(["-d", *args], 0).out)
            self.assertEqual({k: values[k] for k in expected}, expected, args)
        # A dump read back as configuration gives the same dump.
        first = self.check(["-d", "-t", "7", "-p", "http://a b:1", "qavoexim"], 0).out
        self.check(["-c", write(self.path("back.conf"), first), "-d"], 0, first)
        self.check(["--dump=" + self.path("dump.conf")], 0, "")
        self.assertEqual(read(self.path("dump.conf")).decode(), self.check(["-d"], 0).out)
        self.assertTrue(self.check(["-d", "x.conf"], 0).out.startswith(  # a module, not the file
            "Fatal error: unknown module 'x.conf' (argment 2) in command line\n[global]\n"))
        missing = self.path("no", "dir")
        self.check(["-d" + missing], 5, err="Can't open file %s %s\n" % (missing, NO_FILE))
        self.check(["-d/dev/full"], 5, "", "Can't write file /dev/full (No space left on device)\n")

    def test_first_configuration_found_wins_even_when_broken(self):
        tries = lambda: dumped(self.check(["-d"], 0).out)["tries"][0]  # noqa: E731
        self.assertEqual(tries(), "20")
        for where, value in (("top/etc", "3"), ("top", "2"), ("top/work", "1")):
            write(self.path(where, "qup.conf"), "[global]\ntries=%s\n" % value)
            self.assertEqual(tries(), value, where)
        write(self.path("top/work/qup.conf"), "[global]\ntries=1\nverbose=perhaps\n")
        self.assertEqual((tries(), self.qavo("-d").err), ("20", BOOLEAN % (3, "perhaps")))

    def test_run_control_statuses(self):
        write(os.path.join(self.cwd, "qup.conf"), "[global]\ntemppath=/nonexistent/qavo\n")
        self.check([], 4, "Can't stat temporary path '/nonexistent/qavo' %s\n" % NO_FILE)
        plain = write(self.path("plain"), "x")
        write(os.path.join(self.cwd, "qup.conf"), "[global]\ntemppath=%s\n" % plain)
        self.check([], 255, "Can't open %s/update.start (Not a directory)\n" % plain)
        for extra, line, name in (("[hosts]\n\nprotocol=file\n", 11, "file"),
                                  ("[hosts]\nprotocol=global\n", 10, "global")):
            self.failing_conf(extra)
            self.check([], 2, "Fatal Error:Line %d:Unkown protocol '%s'\n" % (line, name))
        self.failing_conf()
        invoked = os.path.relpath(UPDATER, self.cwd)  # the program is named as it was invoked
        got = self.qavo(program=invoked)
        stamp = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}"
        self.assertEqual(got.status, 6, got)
        self.assertRegex(got.out, r"^%s: Update started\n(.|\n)* \nAn error occured\. Please run "
                         r"%s with '-v' and/or '-S' flags to see what is wrong\n%s: Update ended"
                         r"\n$" % (stamp, re.escape(invoked), stamp))
        lock = self.path("tmp", "update.start")
        os.umask(mask := os.umask(0))  # read, left as it was
        self.assertEqual((os.path.getsize(lock), os.stat(lock).st_mode & 0o777), (0, 0o660 & ~mask))
        with open(lock, "a") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # released at exit
            self.check([], 3, "Another process is running (pid %d)\n" % os.getpid())
        # -q silences everything, what came before it too.
        for args, status in ((["-q", "-Y", "bad"], 2), (["-Y", "bad", "-q"], 2),
                             (["-q", "-c", "absent.conf"], 2), (["-q"], 6), (["--quiet", "-d"], 0)):
            self.check(args, status, "", "")


if __name__ == "__main__":
    unittest.main()
