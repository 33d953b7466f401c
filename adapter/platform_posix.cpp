// The platform layer on POSIX systems.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// After the socket headers, which it needs.
#include "socket_address.h"

extern char** environ;

namespace vorlan {

namespace {

void fillClosedStandardStreams() {
    // /dev/null takes the lowest free number, which is the closed one. One poll asks about all
    // three: a closed one comes back as POLLNVAL.
    pollfd streams[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(streams, 3, 0) > 0) {
        for (const pollfd& stream : streams) {
            if ((stream.revents & POLLNVAL) != 0) {
                open("/dev/null", O_RDWR);
            }
        }
    }
}

// A standard stream that the starting process left closed would hand its number to the
// socket, and the body would then be read from the application server, or the answer written
// back to it. The lowest free number is always given out first, so the first descriptor the
// adapter opens shows whether one is closed, and the usual run pays no call for the check:
// only a descriptor that came out as a standard stream is moved above them, and the closed
// streams are filled with /dev/null.
int aboveStandardStreams(int descriptor) {
    if (descriptor < 0 || descriptor > STDERR_FILENO) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    fillClosedStandardStreams();
    return moved;
}

} // namespace

void platformStartUp() {
    // POSIX streams never translate line ends. A web server or application server that
    // closes early must not kill the adapter mid-exchange.
    std::signal(SIGPIPE, SIG_IGN);
}

char* const* platformEnvironment() {
    return environ;
}

bool platformParseDotted(const char* text, IpAddress* address) {
    in_addr parsed{};
    if (inet_aton(text, &parsed) == 0 || parsed.s_addr == 0) {
        return false;
    }
    address->family = 4;
    std::memcpy(address->bytes, &parsed.s_addr, 4); // already in network order
    return true;
}

std::int32_t platformLookupHost(const char* name, bool numericOnly, IpAddress* found,
                                std::int32_t capacity) {
    return lookUpAddresses(name, numericOnly, found, capacity);
}

SocketHandle platformOpenStreamSocket(const IpAddress* address) {
    // Not inherited by an application server that the adapter starts.
    const int descriptor = aboveStandardStreams(
        socket(address->family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return descriptor < 0 ? kNoSocket : descriptor;
}

namespace {

ConnectOutcome connectOutcome(int result) {
    if (result == 0) {
        return CONNECT_DONE;
    }
    switch (errno) {
    case EISCONN: // an interrupted attempt completed in the background
        return CONNECT_DONE;
    case EINTR:
    case EMFILE:
    case EALREADY: // an interrupted attempt is still under way
        return CONNECT_RETRY;
    default:
        return CONNECT_FAILED;
    }
}

} // namespace

ConnectOutcome platformConnect(SocketHandle socket, const IpAddress* address, std::uint16_t port) {
    sockaddr_storage target;
    const int length = socketAddressOf(address, port, &target);
    return connectOutcome(connect(static_cast<int>(socket),
                                  reinterpret_cast<const sockaddr*>(&target),
                                  static_cast<socklen_t>(length)));
}

ErrorCode platformSocketError() {
    return errno;
}

bool platformNobodyListens(ErrorCode error) {
    return error == ECONNREFUSED || error == ENOENT;
}

bool platformConnectDenied(ErrorCode error) {
    return error == EACCES || error == EPERM;
}

namespace {

void describeUser(char* text, std::size_t size) {
    const passwd* user = getpwuid(geteuid());
    if (user != nullptr && user->pw_name != nullptr) {
        std::snprintf(text, size, "%s", user->pw_name);
    } else {
        std::snprintf(text, size, "uid %u", static_cast<unsigned>(geteuid()));
    }
}

} // namespace

void platformExplainDenied(const char* socketPath, char* text, std::size_t size) {
    char user[128];
    describeUser(user, sizeof user);
    if (socketPath == nullptr) {
        std::snprintf(text, size,
                      "a rule of this host (a firewall, SELinux, AppArmor) forbids the web "
                      "server's CGI user (%s) to connect there",
                      user);
        return;
    }
    std::snprintf(text, size,
                  "the web server's CGI user (%s) must be in the socket's group and able to enter "
                  "its directory",
                  user);
}

void platformDescribeError(ErrorCode error, char* text, std::size_t size) {
    std::snprintf(text, size, "%s", std::strerror(error));
}

bool platformNamesLocalSocket(const char* host) {
    return std::strchr(host, '/') != nullptr;
}

bool platformLocalPathFits(const char* path) {
    return std::strlen(path) < sizeof sockaddr_un{}.sun_path;
}

SocketHandle platformOpenLocalSocket() {
    const int descriptor = aboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return descriptor < 0 ? kNoSocket : descriptor;
}

ConnectOutcome platformConnectLocal(SocketHandle socket, const char* path) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path, std::strlen(path) + 1);
    return connectOutcome(connect(static_cast<int>(socket),
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

void platformPrepareConnection(SocketHandle socket, bool overTcp) {
    // The socket stays in blocking mode: the transfers that must not wait say so per call.
    if (overTcp) {
        const int on = 1;
        setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

namespace {

std::int64_t transferOutcome(ssize_t count) {
    if (count >= 0) {
        return count;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
}

} // namespace

std::int64_t platformSend(SocketHandle socket, const void* bytes, std::size_t count) {
    ssize_t sent;
    do {
        sent = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return transferOutcome(sent);
}

std::int64_t platformReceive(SocketHandle socket, void* bytes, std::size_t count) {
    ssize_t received;
    do {
        received = recv(static_cast<int>(socket), bytes, count, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

std::int64_t platformReceiveNow(SocketHandle socket, void* bytes, std::size_t count) {
    ssize_t received;
    do {
        received = recv(static_cast<int>(socket), bytes, count, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return transferOutcome(received);
}

std::int32_t platformWaitExchange(SocketHandle socket, bool forAnswer, bool forOutput) {
    constexpr short trouble = POLLERR | POLLHUP | POLLNVAL;
    pollfd watched[2]{};
    watched[0].fd = static_cast<int>(socket);
    watched[0].events = static_cast<short>(POLLOUT | (forAnswer ? POLLIN : 0));
    watched[1].fd = forOutput ? STDOUT_FILENO : -1; // poll passes over a negative one
    watched[1].events = POLLOUT;
    int ready;
    do {
        ready = poll(watched, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return kWaitFailed;
    }
    std::int32_t found = 0;
    if ((watched[0].revents & (POLLOUT | trouble)) != 0) {
        found |= READY_TO_SEND;
    }
    if (forAnswer && (watched[0].revents & (POLLIN | trouble)) != 0) {
        found |= READY_ANSWER;
    }
    if ((watched[1].revents & (POLLOUT | trouble)) != 0) {
        found |= READY_FOR_OUTPUT;
    }
    return found;
}

void platformShutdownSend(SocketHandle socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void platformCloseSocket(SocketHandle socket) {
    close(static_cast<int>(socket));
}

std::int64_t platformReadInput(void* bytes, std::size_t count) {
    ssize_t got;
    do {
        got = read(STDIN_FILENO, bytes, count);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? 0 : got;
}

bool platformWriteOutput(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

std::int64_t platformWriteOutputNow(const void* bytes, std::size_t count) {
    // Standard output is shared with the web server, so it cannot be switched to non-blocking
    // mode. A pipe that poll calls writable has room for PIPE_BUF bytes at least (a socket for
    // as much), so a write of that much does not wait.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&output, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return kWouldBlock;
    }
    if (ready < 0) {
        return -1;
    }
    const std::size_t portion = count < PIPE_BUF ? count : PIPE_BUF;
    ssize_t written;
    do {
        written = write(STDOUT_FILENO, bytes, portion);
    } while (written < 0 && errno == EINTR);
    return written > 0 ? written : -1;
}

bool platformFinishOutput() {
    return true; // platformWriteOutputNow writes at once
}

namespace {

// Most files fit at once; a larger one grows the text on the heap. Kept smaller than a page, so
// that it shares one with other static data instead of costing a page fault of its own.
char settingsStart[1024];
char* settingsText = nullptr;

} // namespace

std::FILE* platformOpenSettings(const char* path) {
    // Read whole in one read: a read that comes back short has met the end of a regular file,
    // so no second read asks for it. The descriptor is left to the end of the process, which
    // saves a close; O_CLOEXEC would cost a call of its own in some C libraries.
    const int file = aboveStandardStreams(open(path, O_RDONLY));
    if (file < 0) {
        return nullptr;
    }
    char* text = settingsStart;
    std::size_t capacity = sizeof settingsStart;
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(file, text + length, capacity - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
        if (length < capacity) {
            break;
        }
        char* grown = static_cast<char*>(std::malloc(capacity * 2));
        if (grown == nullptr) {
            break;
        }
        std::memcpy(grown, text, length);
        if (text != settingsStart) {
            std::free(text);
        }
        text = grown;
        capacity *= 2;
    }
    settingsText = text != settingsStart ? text : nullptr;
    return length == 0 ? nullptr : fmemopen(text, length, "r");
}

void platformCloseSettings(std::FILE* settings) {
    if (settings != nullptr) {
        std::fclose(settings);
    }
    std::free(settingsText);
    settingsText = nullptr;
}

void platformSleepMilliseconds(std::uint64_t milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::int64_t platformSecondsSinceEpoch() {
    // The C library reads the clock through the vDSO, whose two pages cost a page fault each on
    // first touch: dearer than the one system call for a program that asks the time once.
    timespec now{};
#ifdef SYS_clock_gettime
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) {
        return static_cast<std::int64_t>(time(nullptr));
    }
#else
    clock_gettime(CLOCK_REALTIME, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec);
}

bool platformPathIsAbsolute(const char* path) {
    return path[0] == '/';
}

namespace {

// At most as many symbolic links on one path as the kernel follows.
constexpr int kMostLinks = 40;

void describe(char* problem, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void describe(char* problem, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem, size, format, arguments);
    va_end(arguments);
}

unsigned userId() {
    return static_cast<unsigned>(geteuid());
}

// The rule of sshd and suexec for a directory on the path of a file the adapter uses: it
// belongs to root or to this user, and nobody else may write it (not even with the sticky bit,
// under which another user could still put a file or link of their own in place of a missing
// one).
bool trustedDirectory(int directory, const char* shown, char* problem, std::size_t size) {
    struct stat status {};
    const char* name = shown[0] != '\0' ? shown : "/";
    if (fstat(directory, &status) != 0) {
        describe(problem, size, "%s cannot be examined: %s", name, std::strerror(errno));
        return false;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        describe(problem, size, "the directory %s belongs to uid %u, neither root nor uid %u", name,
                 static_cast<unsigned>(status.st_uid), userId());
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        describe(problem, size,
                 "others than its owner may write the directory %s (mode %04o; chmod go-w %s)",
                 name, static_cast<unsigned>(status.st_mode & 07777), name);
        return false;
    }
    return true;
}

// One name of a path being walked: the text from `next` up to the next '/' (or the end).
struct PathName {
    char text[NAME_MAX + 1];
    const char* rest; // after it and its slashes
    bool last;
};

bool takeName(const char* next, PathName* name, char* problem, std::size_t size) {
    std::size_t length = 0;
    while (next[length] != '\0' && next[length] != '/') {
        ++length;
    }
    if (length > NAME_MAX) {
        describe(problem, size, "a name on its path is longer than %d bytes", NAME_MAX);
        return false;
    }
    std::memcpy(name->text, next, length);
    name->text[length] = '\0';
    name->rest = next + length;
    while (*name->rest == '/') {
        ++name->rest;
    }
    name->last = *name->rest == '\0';
    return true;
}

// A path being walked from the root: the checked directory reached so far and its path (for
// the reports), and what is left of the path to walk.
struct PathWalk {
    int directory; // or -1
    int links;     // symbolic links followed
    const char* next;
    char pending[2 * PATH_MAX];
    char shown[PATH_MAX];
    char* problem;
    std::size_t size;
};

enum WalkStep : std::int32_t { WALK_ON = 0, WALK_DONE = 1, WALK_FAILED = 2 };

// Makes `next`, a directory just opened (or -1 when its opener failed and said why), the
// directory reached, once it passes the check.
WalkStep moveTo(PathWalk* walk, int next) {
    if (walk->directory >= 0) {
        close(walk->directory);
    }
    walk->directory = next;
    return next >= 0 && trustedDirectory(next, walk->shown, walk->problem, walk->size)
               ? WALK_ON
               : WALK_FAILED;
}

int openRoot(PathWalk* walk) {
    walk->shown[0] = '\0';
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        describe(walk->problem, walk->size, "/ cannot be opened: %s", std::strerror(errno));
    }
    return root;
}

WalkStep stepUp(PathWalk* walk) {
    const int parent = openat(walk->directory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char* slash = std::strrchr(walk->shown, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    if (parent < 0) {
        describe(walk->problem, walk->size, "the parent of %s cannot be opened: %s", walk->shown,
                 std::strerror(errno));
    }
    return moveTo(walk, parent);
}

WalkStep enter(PathWalk* walk, const PathName* name) {
    const std::size_t length = std::strlen(walk->shown);
    if (std::snprintf(walk->shown + length, sizeof walk->shown - length, "/%s", name->text) >=
        static_cast<int>(sizeof walk->shown - length)) {
        describe(walk->problem, walk->size, "its path is too long");
        return WALK_FAILED;
    }
    const int entered =
        openat(walk->directory, name->text, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entered < 0) {
        describe(walk->problem, walk->size, "%s cannot be entered: %s", walk->shown,
                 std::strerror(errno));
    }
    walk->next = name->rest;
    return moveTo(walk, entered);
}

// The rest of the path continues from where the link leads: from the root when it is absolute.
WalkStep followLink(PathWalk* walk, const PathName* name) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(walk->directory, name->text, target, sizeof target - 1);
    if (++walk->links > kMostLinks || length <= 0) {
        describe(walk->problem, walk->size, "%s/%s: too many or unreadable symbolic links",
                 walk->shown, name->text);
        return WALK_FAILED;
    }
    target[length] = '\0';
    char joined[sizeof walk->pending];
    if (std::snprintf(joined, sizeof joined, "%s/%s", target, name->rest) >=
        static_cast<int>(sizeof joined)) {
        describe(walk->problem, walk->size, "its path is too long once its links are followed");
        return WALK_FAILED;
    }
    std::memcpy(walk->pending, joined, sizeof walk->pending);
    walk->next = walk->pending;
    return target[0] == '/' ? moveTo(walk, openRoot(walk)) : WALK_ON;
}

WalkStep walkName(PathWalk* walk, const PathName* name, bool followLast) {
    const bool dots = std::strcmp(name->text, "..") == 0;
    if (dots || std::strcmp(name->text, ".") == 0) {
        if (name->last) {
            describe(walk->problem, walk->size, "it names a directory");
            return WALK_FAILED;
        }
        walk->next = name->rest;
        return dots ? stepUp(walk) : WALK_ON;
    }
    if (name->last && !followLast) {
        return WALK_DONE;
    }
    struct stat status {};
    if (fstatat(walk->directory, name->text, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (name->last && errno == ENOENT) {
            return WALK_DONE; // the caller's open says whether it must exist
        }
        describe(walk->problem, walk->size, "%s/%s cannot be reached: %s", walk->shown, name->text,
                 std::strerror(errno));
        return WALK_FAILED;
    }
    if (S_ISLNK(status.st_mode)) {
        return followLink(walk, name);
    }
    return name->last ? WALK_DONE : enter(walk, name);
}

// Walks `path` one name at a time from the root (a relative path from the working directory,
// whose own path is walked too) and checks every directory it enters by the rule above, those
// that symbolic links lead through included; a symbolic link is followed, the last name's only
// with `followLast`. On success `found` holds the checked directory that holds the last name
// and that name, which need not exist yet. Each check and each use is on an open directory
// that nobody else may change, so nothing can be swapped in between.
bool walkCheckedPath(const char* path, bool followLast, CheckedFile* found, char* problem,
                     std::size_t size) {
    PathWalk walk;
    walk.directory = -1;
    walk.links = 0;
    walk.problem = problem;
    walk.size = size;
    char current[PATH_MAX] = "";
    if (path[0] != '/' && getcwd(current, sizeof current) == nullptr) {
        describe(problem, size, "the working directory is unknown: %s", std::strerror(errno));
        return false;
    }
    if (std::snprintf(walk.pending, sizeof walk.pending, "%s/%s", current, path) >=
        static_cast<int>(sizeof walk.pending)) {
        describe(problem, size, "its path is too long");
        return false;
    }
    walk.next = walk.pending;
    PathName name{};
    WalkStep step = moveTo(&walk, openRoot(&walk));
    while (step == WALK_ON) {
        while (*walk.next == '/') {
            ++walk.next;
        }
        if (*walk.next == '\0') {
            describe(problem, size, "it names a directory");
            step = WALK_FAILED;
        } else {
            step = takeName(walk.next, &name, problem, size) ? walkName(&walk, &name, followLast)
                                                             : WALK_FAILED;
        }
    }
    if (step == WALK_FAILED) {
        if (walk.directory >= 0) {
            close(walk.directory);
        }
        return false;
    }
    found->directory = walk.directory;
    std::memcpy(found->name, name.text, sizeof found->name);
    return true;
}

// What a file that the adapter uses must be, besides its path: a regular file, owned by this
// user (or also by root, with `rootMayOwn`), that nobody else may write.
bool acceptableFile(int file, bool rootMayOwn, char* problem, std::size_t size) {
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        describe(problem, size, "it is not a regular file");
        return false;
    }
    if (status.st_uid != geteuid() && !(rootMayOwn && status.st_uid == 0)) {
        describe(problem, size, "it belongs to uid %u, not to uid %u%s",
                 static_cast<unsigned>(status.st_uid), userId(), rootMayOwn ? " or root" : "");
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        describe(problem, size, "others than its owner may write it (mode %04o)",
                 static_cast<unsigned>(status.st_mode & 07777));
        return false;
    }
    return true;
}

// Opens the last name of a walked path; kNoFile with the cause when it cannot be opened or is
// not an acceptable file.
int openWalked(const CheckedFile* walked, int flags, bool rootMayOwn, char* problem,
               std::size_t size) {
    const int file = aboveStandardStreams(openat(static_cast<int>(walked->directory), walked->name,
                                                 flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (file < 0) {
        describe(problem, size, "%s",
                 errno == ENOENT  ? "there is no such file"
                 : errno == ELOOP ? "it is a symbolic link"
                                  : std::strerror(errno));
        return -1;
    }
    if (!acceptableFile(file, rootMayOwn, problem, size)) {
        close(file);
        return -1;
    }
    return file;
}

// Walks the path and opens its file; kNoFile with the cause.
int openChecked(const char* path, bool followLast, int flags, bool rootMayOwn, char* problem,
                std::size_t size) {
    problem[0] = '\0';
    CheckedFile walked = kNoCheckedFile;
    if (!walkCheckedPath(path, followLast, &walked, problem, size)) {
        return -1;
    }
    const int file = openWalked(&walked, flags, rootMayOwn, problem, size);
    close(static_cast<int>(walked.directory));
    return file;
}

} // namespace

FileHandle platformOpenPage(const char* path, std::uint64_t limit, char* problem,
                            std::size_t size) {
    // Non-blocking, so that a FIFO put in its place cannot hold the open.
    const int page = openChecked(path, true, O_RDONLY | O_NONBLOCK, true, problem, size);
    struct stat status {};
    if (page >= 0 && fstat(page, &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) > limit) {
        describe(problem, size, "it is larger than %llu bytes",
                 static_cast<unsigned long long>(limit));
        close(page);
        return kNoFile;
    }
    return page < 0 ? kNoFile : page;
}

CopyOutcome platformCopyFileToOutput(FileHandle file, std::uint64_t limit) {
    char slice[4096];
    while (limit > 0) {
        const ssize_t got =
            read(static_cast<int>(file), slice,
                 limit < sizeof slice ? static_cast<std::size_t>(limit) : sizeof slice);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? COPY_DONE : COPY_READ_FAILED;
        }
        if (!platformWriteOutput(slice, static_cast<std::size_t>(got))) {
            return COPY_OUTPUT_FAILED;
        }
        limit -= static_cast<std::uint64_t>(got);
    }
    return COPY_DONE;
}

void platformCloseFile(FileHandle file) {
    close(static_cast<int>(file));
}

void platformCloseChecked(CheckedFile* file) {
    if (file->file != kNoFile) {
        close(static_cast<int>(file->file));
    }
    if (file->directory != kNoFile) {
        close(static_cast<int>(file->directory));
    }
    *file = kNoCheckedFile;
}

bool platformOpenProgram(const char* path, CheckedFile* program, char* problem, std::size_t size) {
    // O_PATH: run through the descriptor, the program needs no read permission of the adapter's
    // (a script's interpreter reads it itself), and opening it has no effect of its own.
    problem[0] = '\0';
    *program = kNoCheckedFile;
    if (!walkCheckedPath(path, true, program, problem, size)) {
        return false;
    }
    const int file = openWalked(program, O_PATH, true, problem, size);
    struct stat status {};
    if (file >= 0 && (fstat(file, &status) != 0 || (status.st_mode & S_IXUSR) == 0)) {
        describe(problem, size, "it is not executable");
        close(file);
    } else if (file >= 0) {
        program->file = file;
        return true;
    }
    platformCloseChecked(program);
    return false;
}

namespace {

int openLockFile(const CheckedFile* lock, char* problem, std::size_t size) {
    return openWalked(lock, O_RDWR | O_CREAT | O_NONBLOCK, false, problem, size);
}

// For a TCP Host the lock lies beside the program, in its directory, which must be this user's.
bool placeLockBesideProgram(const CheckedFile* program, CheckedFile* lock, char* problem,
                            std::size_t size) {
    struct stat status {};
    if (fstat(static_cast<int>(program->directory), &status) != 0 || status.st_uid != geteuid()) {
        describe(problem, size,
                 "with a TCP Host its start lock lies beside it, and its directory belongs to "
                 "uid %u, not to uid %u: move it into a directory of uid %u's, or give Host the "
                 "path of a Unix-domain socket",
                 static_cast<unsigned>(status.st_uid), userId(), userId());
        return false;
    }
    if (std::snprintf(lock->name, sizeof lock->name, "%s.lock", program->name) >=
        static_cast<int>(sizeof lock->name)) {
        describe(problem, size, "its name is too long for the name of its start lock");
        return false;
    }
    lock->directory = fcntl(static_cast<int>(program->directory), F_DUPFD_CLOEXEC, 0);
    return lock->directory >= 0;
}

} // namespace

bool platformOpenStartLock(const char* socketPath, const char* /*programPath*/,
                           const CheckedFile* program, CheckedFile* lock, char* problem,
                           std::size_t size) {
    problem[0] = '\0';
    *lock = kNoCheckedFile;
    char path[PATH_MAX];
    bool placed;
    if (socketPath != nullptr) {
        placed = std::snprintf(path, sizeof path, "%s.lock", socketPath) <
                     static_cast<int>(sizeof path) &&
                 walkCheckedPath(path, false, lock, problem, size);
    } else {
        placed = placeLockBesideProgram(program, lock, problem, size);
    }
    const int file = placed ? openLockFile(lock, problem, size) : -1;
    if (file < 0) {
        platformCloseChecked(lock);
        return false;
    }
    lock->file = file;
    return true;
}

bool platformTryLock(FileHandle lock) {
    int result;
    do {
        result = flock(static_cast<int>(lock), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

std::size_t platformReadNote(FileHandle lock, char* text, std::size_t size) {
    const ssize_t got = pread(static_cast<int>(lock), text, size, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void platformWriteNote(FileHandle lock, const char* text, std::size_t size) {
    // One write of a few bytes at the start: readers see the old note or the new one.
    if (pwrite(static_cast<int>(lock), text, size, 0) < 0) {
        return; // an unwritten note only costs a start too many or too few
    }
}

FileHandle platformOpenProgramLog(const char* path, char* problem, std::size_t size) {
    // Non-blocking only for the open (a FIFO without a reader would hold it); a regular file
    // then gets its usual flags back, since it becomes the program's standard error.
    const int log =
        openChecked(path, false, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, false, problem, size);
    if (log >= 0) {
        fcntl(log, F_SETFL, O_WRONLY | O_APPEND);
    }
    return log < 0 ? kNoFile : log;
}

namespace {

// Everything the detached program is given, prepared before the fork.
struct DetachedStart {
    int program;
    int directory;
    int errorLog;
    int lock;
    int report; // the writing end of the report to the adapter, closed by the exec
    const char* path;
    char home[4096 + 5];
};

// What the adapter knows of the program it started: the process sends its number through the
// report pipe, and why it could not be run if it could not; orphaned by the first child, it is
// the adapter's own child (a subreaper's), so that its exit status can be waited for.
struct StartedProgram {
    bool reporting; // `report` is open
    int report;     // the reading end, non-blocking
    pid_t pid;      // 0 until it has come through the report
    bool ended;
    int status;
    std::int64_t startedAt; // milliseconds of the monotonic clock
    std::int64_t endedAt;
};
// Why the program could not be run, at most (after its number in the report).
constexpr std::size_t kLongestFailure = 512;
// Zero at the start, like the rest of the run's data: it costs the request no page.
StartedProgram startedProgram;

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void closeInheritedDescriptors(const DetachedStart* start) {
    // The web server's pipes and whatever else the adapter was given stay with the adapter; the
    // program keeps its own descriptor (a script's interpreter reads it as /dev/fd/N) and the
    // start lock, so that the lock stays taken while it runs, and the report until its exec.
    long last = sysconf(_SC_OPEN_MAX);
    if (last < 0 || last > 65536) {
        last = 65536;
    }
    for (int descriptor = STDERR_FILENO + 1; descriptor < last; ++descriptor) {
        if (descriptor != start->program && descriptor != start->lock &&
            descriptor != start->report) {
            close(descriptor);
        }
    }
}

// The web server's settings for its CGI programs end here: a server that runs for days must
// not die of a CGI's CPU-time or memory limit, write files with its file mode mask, or keep the
// signals it ignored or blocked. Soft limits go up to the hard ones (a lowered hard limit stays:
// an unprivileged process cannot raise it), but for the core file size and the stack, which
// stay as they were, and the number of open files, which goes up to 1024 at most, the limit of
// select().
void resetInheritedSettings() {
    constexpr int raised[] = {RLIMIT_CPU,   RLIMIT_FSIZE,      RLIMIT_DATA,    RLIMIT_AS,
                              RLIMIT_RSS,   RLIMIT_NPROC,      RLIMIT_NOFILE,  RLIMIT_MEMLOCK,
                              RLIMIT_LOCKS, RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE};
    for (const int resource : raised) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
            continue;
        }
        if (resource != RLIMIT_NOFILE) {
            limit.rlim_cur = limit.rlim_max;
        } else if (limit.rlim_cur < 1024) {
            limit.rlim_cur = limit.rlim_max < 1024 ? limit.rlim_max : 1024;
        }
        setrlimit(resource, &limit);
    }
    umask(027);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            sigaction(signalNumber, &standard, nullptr); // the C library's own ones refuse
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The interpreter that a script's #! line names, as printable text (a CR as \r), in `name`;
// false for a file that is no script or cannot be read.
bool readInterpreter(int program, char* name, std::size_t size, bool* endsInCarriageReturn) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", program);
    const int file = open(self, O_RDONLY | O_CLOEXEC);
    char head[256] = {};
    const ssize_t got = file >= 0 ? read(file, head, sizeof head - 1) : -1;
    if (file >= 0) {
        close(file);
    }
    if (got < 2 || head[0] != '#' || head[1] != '!') {
        return false;
    }
    const char* next = head + 2;
    while (*next == ' ' || *next == '\t') {
        ++next;
    }
    std::size_t used = 0;
    *endsInCarriageReturn = false;
    for (; *next != '\0' && *next != ' ' && *next != '\t' && *next != '\n'; ++next) {
        const auto byte = static_cast<unsigned char>(*next);
        *endsInCarriageReturn = byte == '\r';
        const int written = byte == '\r' ? std::snprintf(name + used, size - used, "\\r")
                            : byte < 0x20 || byte == 0x7f
                                ? std::snprintf(name + used, size - used, "\\x%02x", byte)
                                : std::snprintf(name + used, size - used, "%c", byte);
        if (written < 0 || used + static_cast<std::size_t>(written) >= size) {
            break;
        }
        used += static_cast<std::size_t>(written);
    }
    return true;
}

// Why the exec failed, in words that say what to change.
void describeExecFailure(const DetachedStart* start, int error, char* text, std::size_t size) {
    char interpreter[160] = "";
    bool carriageReturn = false;
    const bool script =
        readInterpreter(start->program, interpreter, sizeof interpreter, &carriageReturn);
    if (error == ENOENT && script && carriageReturn) {
        describe(text, size,
                 "it could not be run: its interpreter \"%s\" does not exist: the script has CR "
                 "LF line ends; save it with LF line ends (sed -i 's/\\r$//' %s)",
                 interpreter, start->path);
    } else if (error == ENOENT && script) {
        describe(text, size, "it could not be run: its interpreter \"%s\" does not exist",
                 interpreter);
    } else if (error == ENOENT) {
        describe(text, size,
                 "it could not be run: the loader it names does not exist (is it built for "
                 "another system?)");
    } else if (error == ENOEXEC) {
        describe(text, size,
                 "it could not be run: it is neither a program for this machine nor a script "
                 "whose first line names its interpreter (#!)");
    } else {
        describe(text, size, "it could not be run: %s", std::strerror(error));
    }
}

// Tells the adapter why the program could not be run, then ends the second child.
[[noreturn]] void failStart(const DetachedStart* start, const char* text) {
    if (start->report >= 0 && write(start->report, text, std::strlen(text)) < 0) {
        _exit(127); // the adapter learns only that it ended
    }
    _exit(127);
}

// Runs in the second child; never returns.
[[noreturn]] void becomeProgram(const DetachedStart* start) {
    const pid_t self = getpid();
    if (start->report >= 0 && write(start->report, &self, sizeof self) < 0) {
        close(start->report); // it goes unreported
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(start->errorLog >= 0 ? start->errorLog : null, STDERR_FILENO);
    char failure[kLongestFailure];
    if (fchdir(start->directory) != 0) {
        describe(failure, sizeof failure,
                 "it could not be run: its directory cannot be entered: %s", std::strerror(errno));
        failStart(start, failure);
    }
    fcntl(start->program, F_SETFD, 0);
    if (start->lock >= 0) {
        fcntl(start->lock, F_SETFD, 0);
    }
    closeInheritedDescriptors(start);
    resetInheritedSettings();
    char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
    char locale[] = "LANG=C.UTF-8";
    char home[sizeof start->home];
    std::memcpy(home, start->home, sizeof home);
    char* environment[] = {path, home, locale, nullptr};
    char* arguments[] = {const_cast<char*>(start->path), nullptr};
    // The file that was checked, not whatever its path names by now.
    fexecve(start->program, arguments, environment);
    describeExecFailure(start, errno, failure, sizeof failure);
    failStart(start, failure);
}

// The program's number, once it has come through the report (a write of it is never split).
bool knowProgramNumber() {
    StartedProgram& started = startedProgram;
    if (started.pid == 0 && started.reporting &&
        read(started.report, &started.pid, sizeof started.pid) != sizeof started.pid) {
        started.pid = 0;
    }
    return started.pid > 0;
}

// Waits up to `milliseconds` for the started program to end; true once it has.
bool awaitStartedProgram(std::uint64_t milliseconds) {
    StartedProgram& started = startedProgram;
    const std::int64_t deadline = monotonicMilliseconds() + static_cast<std::int64_t>(milliseconds);
    while (!started.ended) {
        int status = 0;
        const pid_t ended = waitpid(started.pid, &status, WNOHANG);
        if (ended == started.pid) {
            started.ended = true;
            started.status = status;
            started.endedAt = monotonicMilliseconds();
        } else if (ended < 0 || monotonicMilliseconds() >= deadline) {
            return false; // it runs, or it is nobody's child here (no subreaper)
        } else {
            platformSleepMilliseconds(10);
        }
    }
    return true;
}

} // namespace

bool platformDescribeStartedProgram(std::uint64_t waitMilliseconds, char* how, std::size_t size) {
    StartedProgram& started = startedProgram;
    how[0] = '\0';
    if (!knowProgramNumber()) {
        return false;
    }
    if (!awaitStartedProgram(waitMilliseconds)) {
        if (kill(started.pid, 0) == 0) {
            describe(how, size, "it still runs as process %d", static_cast<int>(started.pid));
        }
        return false;
    }
    // Why it could not be run, if it could not: all of that is in the report by now.
    const ssize_t failure = started.reporting && size > 1 ? read(started.report, how, size - 1) : 0;
    const std::int64_t tenths = (started.endedAt - started.startedAt) / 100;
    const long long whole = tenths / 10;
    const int tenth = static_cast<int>(tenths % 10);
    if (failure > 0) {
        how[failure] = '\0';
    } else if (WIFEXITED(started.status)) {
        describe(how, size, "it exited with status %d after %lld.%d s", WEXITSTATUS(started.status),
                 whole, tenth);
    } else if (WIFSIGNALED(started.status)) {
        describe(how, size, "it was ended by signal %d after %lld.%d s", WTERMSIG(started.status),
                 whole, tenth);
    }
    return true;
}

void platformAppendToLog(FileHandle log, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(static_cast<int>(log), text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // a log that takes nothing more loses the entry
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

namespace {} // namespace

bool platformStartDetached(const CheckedFile* program, const char* programPath, FileHandle errorLog,
                           CheckedFile* lock) {
    DetachedStart start{};
    start.program = static_cast<int>(program->file);
    start.directory = static_cast<int>(program->directory);
    start.errorLog = static_cast<int>(errorLog);
    start.lock = static_cast<int>(lock->file);
    start.path = programPath;
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        report[0] = report[1] = -1; // the program's end is still seen through the lock
    }
    start.report = report[1];
    // The program becomes this process's child once the first child has left it, so that its
    // exit status can be told; a web server that ignores SIGCHLD would leave none to wait for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::signal(SIGCHLD, SIG_DFL);
    startedProgram.startedAt = monotonicMilliseconds();
    const passwd* user = getpwuid(geteuid());
    std::snprintf(start.home, sizeof start.home, "HOME=%s",
                  user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/");
    // Two forks: the program, not leading its new session, never takes a terminal. Left by the
    // first child, it becomes the adapter's (a subreaper's) child, whose end the adapter sees
    // while it looks for the server, and the system's once the adapter exits.
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        if (setsid() < 0) {
            _exit(1);
        }
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            becomeProgram(&start);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    if (report[1] >= 0) {
        close(report[1]);
    }
    startedProgram.report = report[0];
    startedProgram.reporting = report[0] >= 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (started && lock->file != kNoFile) {
        // The lock is the program's now; a handle of the adapter's own, which does not hold it,
        // tells when it is free again.
        close(static_cast<int>(lock->file));
        char ignored[kProblemSize];
        const int reopened = openLockFile(lock, ignored, sizeof ignored);
        lock->file = reopened < 0 ? kNoFile : reopened;
    }
    return started;
}

bool platformStartedProgramEnded(CheckedFile* lock) {
    return lock->file != kNoFile && platformTryLock(lock->file);
}

} // namespace vorlan
