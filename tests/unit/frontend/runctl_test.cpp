// The engine context built from the configuration, the update lock between
// processes, and the watchdog's last words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "frontend/updcons.h"

namespace {

struct StateGuard {
    RunState *state = static_cast<RunState *>(calloc(1, sizeof(RunState)));
    StateGuard() { state->config = config_new(); }
    ~StateGuard() { free_run_state(state); }
    ConfigOption *option(const char *section, const char *name) {
        return config_find_option(state->config, section, name);
    }
    void set(const char *section, const char *name, const char *value) {
        free(option(section, name)->value.string);
        option(section, name)->value.string = strdup(value);
    }
    void set(const char *section, const char *name, int32_t value) {
        option(section, name)->value.number = value;
    }
};

// Runs body in a child process; true when the child exited with status 0.
bool in_child(const std::function<bool()> &body) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(EngineContext, DefaultsComposeTheAnonymousFtpUrl) {
    StateGuard guard;
    EngineContext context;
    ASSERT_EQ(fill_engine_context(guard.state, &context), 0);
    std::string password = QAVO_ANONYMOUS_PASSWORD;
    std::string escaped = password.replace(password.find('@'), 1, "%40");
    EXPECT_EQ(std::string(context.info_url), "ftp://ftp:" + escaped +
                                                 "@" QAVO_DEFAULT_HOST
                                                 ":21/pub/qavo/update/engine/i686/qavoe.info");
    EXPECT_STREQ(context.temp_dir, "/tmp");
    EXPECT_EQ(context.tries, 20);
    EXPECT_EQ(context.timeout, 10);
    EXPECT_EQ(context.use_proxy, 0);
    // Without a proxy the FTP plugin reads the passive flag through this pointer.
    EXPECT_EQ(context.proxy_or_passive, &guard.option("ftp", "passive")->value.number);
    ASSERT_EQ(context.modules->count, 1);
    EXPECT_STREQ(vector_at<char>(context.modules, 0), "engine");
    EXPECT_EQ(context.run_state, guard.state);
    EXPECT_NE(context.ui_event, nullptr);
    EXPECT_NE(context.expand_path, nullptr);
    EXPECT_NE(context.install_file, nullptr);
    EXPECT_EQ(context.error, nullptr);
    release_engine_context(&context);
}

TEST(EngineContext, HttpWithProxyEscapesLoginAndOrdersModules) {
    StateGuard guard;
    guard.set("hosts", "protocol", "http");
    guard.set("hosts", "host", "mirror.example");
    guard.set("http", "username", "us:er");
    guard.set("http", "password", "p@ss/w rd");
    guard.set("http", "port", 8080);
    guard.set("global", "use-proxy", 1);
    guard.set("global", "proxy", "http://cache:3128");
    guard.set("modules", "qavosendmail", 1);
    guard.set("modules", "qavocgate", 1);
    EngineContext context;
    ASSERT_EQ(fill_engine_context(guard.state, &context), 0);
    EXPECT_STREQ(context.info_url,
                 "http://us%3aer:p%40ss%2fw%20rd@mirror.example:8080/pub/qavo/update/engine/i686/"
                 "qavoe.info");
    EXPECT_EQ(context.use_proxy, 1);
    EXPECT_STREQ(static_cast<char *>(context.proxy_or_passive), "http://cache:3128");
    ASSERT_EQ(context.modules->count, 3);
    // Byte order of the option names; the names are borrowed from the model.
    EXPECT_STREQ(vector_at<char>(context.modules, 0), "engine");
    EXPECT_STREQ(vector_at<char>(context.modules, 1), "qavocgate");
    EXPECT_STREQ(vector_at<char>(context.modules, 2), "qavosendmail");
    EXPECT_EQ(vector_at<char>(context.modules, 1), guard.option("modules", "qavocgate")->name);
    release_engine_context(&context);
}

TEST(EngineContext, UnknownProtocolIsReportedWithItsOrigin) {
    StateGuard guard;
    EngineContext context;
    guard.set("hosts", "protocol", "modules");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fill_engine_context(guard.state, &context), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fatal Error:Command line:Unkown protocol 'modules'\n");
    guard.option("hosts", "protocol")->line = 12;
    guard.set("hosts", "protocol", "gopher");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fill_engine_context(guard.state, &context), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fatal Error:Line 12:Unkown protocol 'gopher'\n");
}

TEST(UpdateLock, SecondProcessSeesTheHolderPidUntilTheHolderEnds) {
    char dir[] = "/tmp/qavo-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/update.start";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int pid = 0;
        char answer = lock_update(path.c_str(), &pid) == 0 && pid == getpid() ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        (void)!read(done[0], &answer, 1);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(in_child([&] {
        int pid = 0;
        return lock_update(path.c_str(), &pid) == -1 && pid == holder;
    })) << "second locker saw another pid";
    ASSERT_EQ(write(done[1], "x", 1), 1);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(in_child([&] {
        int pid = 0;
        return lock_update(path.c_str(), &pid) == 0;
    })) << "the lock outlived its holder";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Watchdog, PrintsTwoLinesThenAborts) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(SIGABRT, SIG_DFL);
        printf("earlier line\n");  // still buffered when the alarm strikes
        signal(SIGALRM, alarm_handler);
        alarm(1);
        pause();
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_EQ(text,
              "earlier line\n"
              "Update process is too old. It seems to be a bug/infinite loop somewhere.\n"
              "Please send the core file to " QAVO_SUPPORT_ADDRESS "\n");
}

}  // namespace
