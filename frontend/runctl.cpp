// Run control: the update lock that keeps a second run out, the watchdog,
// and the engine's settings built from the configuration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/runctl.h"
#include "frontend/status_file.h"
#include "support/connect.h"
#include "support/whole_write.h"
#include "transfer/proxy_auth.h"
#include "transfer/url.h"

namespace {

int lock_fd = -1;

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, whatever the size
    return lock;
}

}  // namespace

int lock_update(const char *path, int *holder_pid) {
    *holder_pid = -1;
    // Never through a link: anyone may plant one in a shared directory.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0660);
    if (fd < 0) {
        printf("Can't open %s (%s)\n", path, strerror(errno));
        exit(-1);
    }
    lock_fd = fd;
    struct flock lock = whole_file(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) == 0) {
        *holder_pid = getpid();
        atexit(unlock_update);
        return 0;
    }
    struct flock holder = whole_file(F_WRLCK);
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) *holder_pid = holder.l_pid;
    return -1;
}

void unlock_update() {
    if (lock_fd < 0) return;
    struct flock lock = whole_file(F_UNLCK);
    fcntl(lock_fd, F_SETLK, &lock);
    close(lock_fd);
    lock_fd = -1;
}

// Runs asynchronously, so it makes only the calls a signal handler may
// make: the status file's text was prepared before the alarm was set, and
// the message goes to the descriptor itself. Lines printed since the
// console last flushed (it does on connecting and before its waits) stay in
// stdio's buffer and are lost with the abort, such as the -S lines of a
// request the run hangs on.
void alarm_handler(int) {
    status_file_on_alarm();
    constexpr char kMessage[] =
        "Update process is too old. It seems to be a bug/infinite loop somewhere.\n"
        "Please send the core file to " QAVO_SUPPORT_ADDRESS "\n";
    (void)write_all(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
    abort();
}

namespace {

// The pieces of the information file's URL.
struct UrlParts {
    const char *scheme;
    const char *user;
    const char *password;
    const char *host;
    int32_t port;
    const char *infofile;
};

// scheme://user:password@host:port/infofile, the login escaped so that a
// ':' or '@' in it cannot be taken for a separator, and a bare IPv6 literal
// of the host option put in brackets.
std::string compose_info_url(const UrlParts &parts) {
    return std::string(parts.scheme) + "://" + url_escape(parts.user) + ":" +
           url_escape(parts.password) + "@" + bracket_host(parts.host) + ":" +
           std::to_string(parts.port) + "/" + parts.infofile;
}

// The host option's mirrors, separated by blanks or commas. An empty
// option is one host without a name, which fails as it always did.
std::vector<std::string> split_hosts(const std::string &text) {
    std::vector<std::string> hosts;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t,", at)) != std::string::npos) {
        const size_t end = std::min(text.find_first_of(" \t,", at), text.size());
        hosts.push_back(text.substr(at, end - at));
        at = end;
    }
    if (hosts.empty()) hosts.emplace_back();
    return hosts;
}

// A mirror's own port: "name:port" or "[v6 address]:port". A name with
// several colons is a bare IPv6 address and keeps the protocol's port.
bool host_and_port(std::string &host, int32_t &port) {
    size_t colon = host.rfind(':');
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string::npos || (close + 1 != host.size() && colon != close + 1))
            return false;
        colon = close + 1 == host.size() ? std::string::npos : colon;
        if (colon == std::string::npos) {
            host = host.substr(1, close - 1);
            return true;
        }
    } else if (colon == std::string::npos || host.find(':') != colon) {
        return true;
    }
    const std::optional<uint16_t> number = url_port(std::string_view(host).substr(colon + 1));
    if (!number) return false;
    port = *number;
    host.erase(colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    return true;
}

// "Fatal Error:" and where the option was set, as for the protocol.
void print_fatal_where(const PlacedText &option) {
    printf("Fatal Error:");
    if (option.line != 0)
        printf("Line %d:", option.line);
    else
        printf("Command line:");
}

// The method of proxy-auth; basic needs a user in the proxy URL whenever
// the proxy is used, since a run without one could only meet 407 replies
// (a URL that does not parse was refused with the configuration).
bool fill_proxy_auth(const Settings &settings, EngineSettings &engine) {
    const PlacedText &option = settings.proxy_auth;
    const std::optional<ProxyAuth> method = proxy_auth_parse(option.value);
    if (!method) {
        print_fatal_where(option);
        printf("Unknown proxy-auth method '%s'. Please use none or basic\n", option.value.c_str());
        return false;
    }
    engine.proxy_auth = *method;
    Url proxy;
    if (engine.use_proxy && *method == ProxyAuth::kBasic && url_parse(engine.proxy, proxy) &&
        (!proxy.user || proxy.user->empty())) {
        print_fatal_where(option);
        printf("proxy-auth basic needs a user in the proxy URL\n");
        return false;
    }
    return true;
}

// The manifest mode, and with a manifest the state directory and the
// catalogue's name there.
bool fill_manifest(const Settings &settings, EngineSettings &engine) {
    const std::string &mode = settings.manifest.value;
    if (mode != "required" && mode != "off") {
        print_fatal_where(settings.manifest);
        printf("Unknown manifest mode '%s'. Please use required or off\n", mode.c_str());
        return false;
    }
    engine.manifest_required = mode == "required";
    engine.deltas = engine.manifest_required && settings.deltas;
    engine.state_dir = settings.statepath;
    engine.infofile = settings.infofile;
    return true;
}

}  // namespace

bool proxy_usable(const Settings &settings) {
    if (!settings.use_proxy) return true;
    const std::string problem = url_proxy_problem(settings.proxy.value);
    if (problem.empty()) return true;
    print_fatal_where(settings.proxy);
    printf("Bad proxy '%s': %s\n", url_masked(settings.proxy.value).c_str(), problem.c_str());
    return false;
}

std::optional<EngineSettings> engine_settings(const Settings &settings) {
    EngineSettings engine;
    if (!settings.login) {
        print_fatal_where(settings.protocol);
        printf("Unkown protocol '%s'\n", settings.protocol.value.c_str());
        return std::nullopt;
    }
    const char *scheme = settings.protocol.value.c_str();
    for (const std::string &entry : split_hosts(settings.hosts.value)) {
        std::string host = entry;
        int32_t host_port = settings.login->port;
        if (!host_and_port(host, host_port)) {
            print_fatal_where(settings.hosts);
            printf("Bad host '%s': the port must be a number from 1 to 65535\n", entry.c_str());
            return std::nullopt;
        }
        engine.mirror_urls.push_back(compose_info_url(
            {scheme, settings.login->user.c_str(), settings.login->password.c_str(), host.c_str(),
             host_port, settings.infofile.c_str()}));
    }
    engine.temp_dir = settings.temppath.value_or("");
    engine.ca_file = settings.cafile;
    engine.use_proxy = settings.use_proxy;
    if (engine.use_proxy)
        engine.proxy = settings.proxy.value;
    else
        engine.ftp_active = settings.ftp_active;
    if (!fill_proxy_auth(settings, engine) || !fill_manifest(settings, engine)) return std::nullopt;
    engine.tries = settings.tries;
    engine.pipeline = settings.pipeline;
    engine.modules = settings.modules;
    return engine;
}

void engine_services(RunState &state, EngineContext &context) {
    context.io.timeout = state.settings.timeout;
    context.io.events = state.console.get();
    context.installer = state.installer.get();
}
