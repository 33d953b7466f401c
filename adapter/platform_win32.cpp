// The platform layer on Windows: Windows Sockets and the C run-time library's low-level I/O.
#include "platform.h"

// winsock2.h before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

// After winsock2.h, whose types it uses.
#include <afunix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <io.h>

// After the socket headers, which it needs.
#include "socket_address.h"

namespace vorlan {

namespace {

// Winsock and the run-time library count bytes in int.
constexpr std::size_t kLargestTransfer = 0x7FFFFFFF;

int transferCount(std::size_t count) {
    return static_cast<int>(count < kLargestTransfer ? count : kLargestTransfer);
}

SOCKET nativeSocket(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Sleep takes a 32-bit count, and its largest value means "for ever".
constexpr std::uint64_t kLongestSleep = INFINITE - 1;

} // namespace

void platformStartUp() {
    // Text mode would turn LF into CR LF on output and stop reading at the first 0x1A.
    // Standard error stays in text mode: it carries lines for the web server's error log.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A failure here shows up as failed connect attempts.
    WSADATA details;
    WSAStartup(MAKEWORD(1, 0), &details);
}

char* const* platformEnvironment() {
    return _environ;
}

bool platformParseDotted(const char* text, IpAddress* address) {
    // inet_addr answers INADDR_NONE both for malformed text and for 255.255.255.255, the
    // limited broadcast address, which no application server listens on: both count as a
    // failed resolution.
    const unsigned long parsed = inet_addr(text);
    if (parsed == INADDR_NONE || parsed == 0) {
        return false;
    }
    address->family = 4;
    std::memcpy(address->bytes, &parsed, 4); // already in network order
    return true;
}

std::int32_t platformLookupHost(const char* name, bool numericOnly, IpAddress* found,
                                std::int32_t capacity) {
    return lookUpAddresses(name, numericOnly, found, capacity);
}

SocketHandle platformOpenStreamSocket(const IpAddress* address) {
    const SOCKET created = socket(address->family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    return created == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(created);
}

namespace {

ConnectOutcome connectOutcome(int result) {
    if (result == 0) {
        return CONNECT_DONE;
    }
    switch (WSAGetLastError()) {
    case WSAEISCONN: // an interrupted attempt completed in the background
        return CONNECT_DONE;
    case WSAEINTR:    // a blocking call cancelled
    case WSAEMFILE:   // no socket descriptors left for the moment
    case WSAEALREADY: // an interrupted attempt is still under way
        return CONNECT_RETRY;
    default:
        return CONNECT_FAILED;
    }
}

} // namespace

ConnectOutcome platformConnect(SocketHandle socket, const IpAddress* address, std::uint16_t port) {
    sockaddr_storage target;
    const int length = socketAddressOf(address, port, &target);
    return connectOutcome(
        connect(nativeSocket(socket), reinterpret_cast<const sockaddr*>(&target), length));
}

ErrorCode platformSocketError() {
    return WSAGetLastError();
}

bool platformNobodyListens(ErrorCode error) {
    return error == WSAECONNREFUSED || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_PATH_NOT_FOUND;
}

bool platformConnectDenied(ErrorCode error) {
    return error == WSAEACCES || error == ERROR_ACCESS_DENIED;
}

void platformExplainDenied(const char* socketPath, char* text, std::size_t size) {
    const char* account = std::getenv("USERNAME");
    account = account != nullptr ? account : "unknown";
    if (socketPath == nullptr) {
        std::snprintf(text, size,
                      "a rule of this host (a firewall) forbids the account that runs the "
                      "adapter (%s) to connect there",
                      account);
    } else {
        std::snprintf(text, size,
                      "the account that runs the adapter (%s) must be allowed by the access "
                      "lists to write the socket and to read its directory",
                      account);
    }
}

void platformDescribeError(ErrorCode error, char* text, std::size_t size) {
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == '.')) {
        --end;
    }
    if (end == 0) {
        std::snprintf(text, size, "error %ld", static_cast<long>(error));
        return;
    }
    text[end] = '\0';
}

bool platformNamesLocalSocket(const char* host) {
    return std::strpbrk(host, "/\\") != nullptr;
}

bool platformLocalPathFits(const char* path) {
    return std::strlen(path) < sizeof sockaddr_un{}.sun_path;
}

SocketHandle platformOpenLocalSocket() {
    // Windows 10 (1803) and later have Unix-domain stream sockets; elsewhere this fails, and
    // every attempt with it.
    const SOCKET created = socket(AF_UNIX, SOCK_STREAM, 0);
    return created == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(created);
}

ConnectOutcome platformConnectLocal(SocketHandle socket, const char* path) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path, std::strlen(path) + 1);
    return connectOutcome(
        connect(nativeSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target));
}

void platformPrepareConnection(SocketHandle socket, bool overTcp) {
    if (overTcp) {
        const int on = 1;
        setsockopt(nativeSocket(socket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on);
    }
    // Winsock has no per-call "don't wait" flag: the socket itself stops waiting while the body
    // goes; the relay's receive, which must wait, sets it waiting again (platformReceive).
    u_long nonBlocking = 1;
    ioctlsocket(nativeSocket(socket), FIONBIO, &nonBlocking);
}

namespace {

std::int64_t transferOutcome(int count) {
    if (count != SOCKET_ERROR) {
        return count;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// Waits until the socket is readable (when `forReading`) or writable (when `forWriting`).
bool waitReady(SOCKET socket, bool forReading, bool forWriting) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    if (forReading) {
        FD_SET(socket, &readable);
    }
    if (forWriting) {
        FD_SET(socket, &writable);
    }
    int ready;
    do {
        ready = select(0, &readable, &writable, nullptr, nullptr);
    } while (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return ready > 0;
}

} // namespace

std::int64_t platformSend(SocketHandle socket, const void* bytes, std::size_t count) {
    int sent;
    do {
        sent = send(nativeSocket(socket), static_cast<const char*>(bytes), transferCount(count), 0);
    } while (sent == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferOutcome(sent);
}

std::int64_t platformReceiveNow(SocketHandle socket, void* bytes, std::size_t count) {
    int received;
    do {
        received = recv(nativeSocket(socket), static_cast<char*>(bytes), transferCount(count), 0);
    } while (received == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return transferOutcome(received);
}

namespace {

// Set once the socket waits in recv again. Windows reports a reset to every recv
// (WSAECONNRESET), Wine only to one that waits: to a socket that does not wait it ends the
// stream as if the application server had closed it cleanly.
bool receiveWaits = false;

} // namespace

std::int64_t platformReceive(SocketHandle socket, void* bytes, std::size_t count) {
    if (!receiveWaits) {
        u_long blocking = 0;
        receiveWaits = ioctlsocket(nativeSocket(socket), FIONBIO, &blocking) == 0;
    }
    for (;;) { // a socket that still does not wait waits in select
        const std::int64_t received = platformReceiveNow(socket, bytes, count);
        if (received != kWouldBlock) {
            return received;
        }
        if (!waitReady(nativeSocket(socket), true, false)) {
            return -1;
        }
    }
}

std::int32_t platformWaitExchange(SocketHandle socket, bool forAnswer, bool forOutput) {
    // The output writer's progress cannot be selected on with the socket: while it is busy,
    // the wait ends every few milliseconds so that the caller can offer it the next slice.
    timeval brief{0, 10000};
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    const SOCKET native = nativeSocket(socket);
    if (forAnswer) {
        FD_SET(native, &readable);
    }
    FD_SET(native, &writable);
    int ready;
    do {
        ready = select(0, &readable, &writable, nullptr, forOutput ? &brief : nullptr);
    } while (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    if (ready < 0 || (ready == 0 && !forOutput)) {
        return kWaitFailed;
    }
    std::int32_t found = forOutput ? READY_FOR_OUTPUT : 0;
    if (FD_ISSET(native, &writable)) {
        found |= READY_TO_SEND;
    }
    if (FD_ISSET(native, &readable)) {
        found |= READY_ANSWER;
    }
    return found;
}

void platformShutdownSend(SocketHandle socket) {
    shutdown(nativeSocket(socket), SD_SEND);
}

void platformCloseSocket(SocketHandle socket) {
    closesocket(nativeSocket(socket));
}

std::int64_t platformReadInput(void* bytes, std::size_t count) {
    const int got = _read(_fileno(stdin), bytes, static_cast<unsigned>(transferCount(count)));
    return got < 0 ? 0 : got;
}

namespace {

bool writeAll(const char* next, std::size_t count) {
    while (count > 0) {
        const int written =
            _write(_fileno(stdout), next, static_cast<unsigned>(transferCount(count)));
        if (written <= 0) {
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// Whether an anonymous pipe has room cannot be asked, and a write to it waits. While the body
// is still going, the answer is handed to a thread of its own, one slice at a time, which may
// wait in its write while the main thread goes on forwarding the body.
struct OutputWriter {
    HANDLE thread;
    HANDLE work; // set when `slice` holds bytes to write
    HANDLE idle; // set while the thread holds nothing
    char slice[8192];
    std::size_t count;
    volatile LONG failed;
};

OutputWriter writer{};

DWORD WINAPI writeHandedSlices(LPVOID) {
    for (;;) {
        WaitForSingleObject(writer.work, INFINITE);
        if (!writeAll(writer.slice, writer.count)) {
            InterlockedExchange(&writer.failed, 1);
        }
        SetEvent(writer.idle);
    }
}

bool startOutputWriter() {
    writer.work = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    writer.idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (writer.work == nullptr || writer.idle == nullptr) {
        return false;
    }
    writer.thread = CreateThread(nullptr, 64 * 1024, writeHandedSlices, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return writer.thread != nullptr;
}

} // namespace

bool platformFinishOutput() {
    if (writer.thread != nullptr) {
        WaitForSingleObject(writer.idle, INFINITE);
    }
    return writer.failed == 0;
}

bool platformWriteOutput(const void* bytes, std::size_t count) {
    return platformFinishOutput() && writeAll(static_cast<const char*>(bytes), count);
}

std::int64_t platformWriteOutputNow(const void* bytes, std::size_t count) {
    if (writer.failed != 0) {
        return -1;
    }
    if (writer.thread == nullptr && !startOutputWriter()) {
        return kWouldBlock; // the answer then waits in the socket until the body is through
    }
    if (WaitForSingleObject(writer.idle, 0) != WAIT_OBJECT_0) {
        return kWouldBlock;
    }
    writer.count = count < sizeof writer.slice ? count : sizeof writer.slice;
    std::memcpy(writer.slice, bytes, writer.count);
    ResetEvent(writer.idle);
    SetEvent(writer.work);
    return static_cast<std::int64_t>(writer.count);
}

std::FILE* platformOpenSettings(const char* path) {
    return std::fopen(path, "r");
}

void platformCloseSettings(std::FILE* settings) {
    if (settings != nullptr) {
        std::fclose(settings);
    }
}

void platformSleepMilliseconds(std::uint64_t milliseconds) {
    while (milliseconds > 0) {
        const std::uint64_t chunk = milliseconds < kLongestSleep ? milliseconds : kLongestSleep;
        Sleep(static_cast<DWORD>(chunk));
        milliseconds -= chunk;
    }
}

std::int64_t platformSecondsSinceEpoch() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool platformPathIsAbsolute(const char* path) {
    // "C:\x", "\\server\share", "\x" and "C:x" (relative to drive C's own directory) are all
    // taken as they stand.
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':';
    return drive || path[0] == '\\' || path[0] == '/';
}

namespace {

HANDLE nativeFile(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

void describe(char* problem, std::size_t size, const char* text) {
    std::snprintf(problem, size, "%s", text);
}

void describeOpenError(char* problem, std::size_t size) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        describe(problem, size, "there is no such file");
    } else if (error == ERROR_SHARING_VIOLATION) {
        describe(problem, size, "another process has it open for writing or deleting");
    } else {
        platformDescribeError(static_cast<ErrorCode>(error), problem, size);
    }
}

// A file on disk (not a pipe, a console or a directory).
bool onDisk(HANDLE file, char* problem, std::size_t size) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        describe(problem, size, "it is not a regular file");
        return false;
    }
    return true;
}

// Opened for reading; others may read it too, but neither write, rename nor delete it while it
// stays open (Windows has no owner and mode bits to check: its access lists decide who may).
FileHandle openFixed(const char* path, char* problem, std::size_t size) {
    problem[0] = '\0';
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        describeOpenError(problem, size);
        return kNoFile;
    }
    if (!onDisk(file, problem, size)) {
        CloseHandle(file);
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

// The started program, for platformStartedProgramEnded.
HANDLE startedProcess = nullptr;
ULONGLONG startedAt = 0; // GetTickCount64 when it was started

} // namespace

FileHandle platformOpenPage(const char* path, std::uint64_t limit, char* problem,
                            std::size_t size) {
    const FileHandle page = openFixed(path, problem, size);
    LARGE_INTEGER length{};
    if (page != kNoFile && GetFileSizeEx(nativeFile(page), &length) &&
        static_cast<std::uint64_t>(length.QuadPart) > limit) {
        std::snprintf(problem, size, "it is larger than %llu bytes",
                      static_cast<unsigned long long>(limit));
        CloseHandle(nativeFile(page));
        return kNoFile;
    }
    return page;
}

CopyOutcome platformCopyFileToOutput(FileHandle file, std::uint64_t limit) {
    char slice[4096];
    while (limit > 0) {
        DWORD got = 0;
        const DWORD wanted = limit < sizeof slice ? static_cast<DWORD>(limit) : sizeof slice;
        if (!ReadFile(nativeFile(file), slice, wanted, &got, nullptr)) {
            return COPY_READ_FAILED;
        }
        if (got == 0) {
            return COPY_DONE;
        }
        if (!platformWriteOutput(slice, got)) {
            return COPY_OUTPUT_FAILED;
        }
        limit -= got;
    }
    return COPY_DONE;
}

void platformCloseFile(FileHandle file) {
    CloseHandle(nativeFile(file));
}

void platformCloseChecked(CheckedFile* file) {
    if (file->file != kNoFile) {
        CloseHandle(nativeFile(file->file));
    }
    if (file->directory != kNoFile) {
        CloseHandle(nativeFile(file->directory));
    }
    *file = kNoCheckedFile;
}

bool platformOpenProgram(const char* path, CheckedFile* program, char* problem, std::size_t size) {
    // Held open until the program has been started: nobody can replace it meanwhile.
    *program = kNoCheckedFile;
    program->file = openFixed(path, problem, size);
    return program->file != kNoFile;
}

bool platformOpenStartLock(const char* socketPath, const char* programPath,
                           const CheckedFile* /*program*/, CheckedFile* lock, char* problem,
                           std::size_t size) {
    // Beside the socket, or beside the program; its directory's access list decides who may
    // take it.
    *lock = kNoCheckedFile;
    problem[0] = '\0';
    char path[MAX_PATH + 8];
    if (std::snprintf(path, sizeof path, "%s.lock",
                      socketPath != nullptr ? socketPath : programPath) >=
        static_cast<int>(sizeof path)) {
        describe(problem, size, "its path is too long");
        return false;
    }
    const HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        describeOpenError(problem, size);
        return false;
    }
    if (!onDisk(file, problem, size)) {
        CloseHandle(file);
        return false;
    }
    lock->file = reinterpret_cast<FileHandle>(file);
    return true;
}

bool platformTryLock(FileHandle lock) {
    // Windows locks are mandatory: the lock covers a byte far beyond the end of the file, so
    // that its note can still be read and written.
    OVERLAPPED place{};
    place.Offset = 0;
    place.OffsetHigh = 0x7FFFFFFF;
    return LockFileEx(nativeFile(lock), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &place) != 0;
}

std::size_t platformReadNote(FileHandle lock, char* text, std::size_t size) {
    OVERLAPPED start{};
    DWORD got = 0;
    if (!ReadFile(nativeFile(lock), text, static_cast<DWORD>(size), &got, &start)) {
        return 0;
    }
    return got;
}

void platformWriteNote(FileHandle lock, const char* text, std::size_t size) {
    OVERLAPPED start{};
    DWORD written = 0;
    WriteFile(nativeFile(lock), text, static_cast<DWORD>(size), &written, &start);
}

FileHandle platformOpenProgramLog(const char* /*path*/, char* problem, std::size_t /*size*/) {
    problem[0] = '\0'; // the program writes its own log
    return kNoFile;
}

namespace {

// Appends NAME=value and its terminator to the environment block; false when it is full.
bool appendVariable(char* block, std::size_t size, std::size_t* used, const char* name,
                    const char* value) {
    const int written = std::snprintf(block + *used, size - *used, "%s=%s", name, value);
    if (written < 0 || *used + static_cast<std::size_t>(written) + 2 > size) {
        return false;
    }
    *used += static_cast<std::size_t>(written) + 1; // past its terminator
    return true;
}

} // namespace

bool platformStartDetached(const CheckedFile* /*program*/, const char* programPath,
                           FileHandle /*errorLog*/, CheckedFile* /*lock*/) {
    // No handle is inherited, so the program has no standard streams of the adapter's (nor a
    // log file: on Windows the program opens its own). The program stays open in the adapter,
    // shared for reading only, until the process has started from it. A lock cannot be handed
    // on: the adapter keeps the start lock until it ends.
    const char* program = programPath;
    char windows[MAX_PATH] = "C:\\Windows";
    GetWindowsDirectoryA(windows, sizeof windows);
    char path[2 * MAX_PATH + 16];
    std::snprintf(path, sizeof path, "%s\\system32;%s", windows, windows);
    const char* profile = std::getenv("USERPROFILE");
    char environment[4 * MAX_PATH + 128] = {};
    std::size_t used = 0;
    if (!appendVariable(environment, sizeof environment, &used, "PATH", path) ||
        !appendVariable(environment, sizeof environment, &used, "SystemRoot", windows) ||
        !appendVariable(environment, sizeof environment, &used, "HOME",
                        profile != nullptr ? profile : windows) ||
        !appendVariable(environment, sizeof environment, &used, "LANG", "C.UTF-8")) {
        return false;
    }
    environment[used] = '\0'; // the block ends with an empty entry
    char directory[MAX_PATH];
    const char* separator = std::strrchr(program, '\\');
    const char* slash = std::strrchr(program, '/');
    if (slash != nullptr && (separator == nullptr || slash > separator)) {
        separator = slash;
    }
    std::size_t length = separator == nullptr ? 0 : static_cast<std::size_t>(separator - program);
    if (length > 0 && program[length - 1] == ':') {
        ++length; // "C:\\app.exe" runs in "C:\\", not in the current directory of drive C
    }
    if (length + 1 > sizeof directory) {
        return false;
    }
    std::memcpy(directory, program, length);
    directory[length] = '\0';
    char commandLine[MAX_PATH + 3];
    if (std::snprintf(commandLine, sizeof commandLine, "\"%s\"", program) >=
        static_cast<int>(sizeof commandLine)) {
        return false;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(program, commandLine, nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, environment,
                        length > 0 ? directory : nullptr, &startup, &started)) {
        return false;
    }
    CloseHandle(started.hThread);
    startedProcess = started.hProcess;
    startedAt = GetTickCount64();
    return true;
}

bool platformStartedProgramEnded(CheckedFile* /*lock*/) {
    return startedProcess != nullptr && WaitForSingleObject(startedProcess, 0) == WAIT_OBJECT_0;
}

bool platformDescribeStartedProgram(std::uint64_t waitMilliseconds, char* how, std::size_t size) {
    how[0] = '\0';
    if (startedProcess == nullptr) {
        return false;
    }
    const DWORD wait = waitMilliseconds < kLongestSleep ? static_cast<DWORD>(waitMilliseconds)
                                                        : static_cast<DWORD>(kLongestSleep);
    DWORD code = 0;
    if (WaitForSingleObject(startedProcess, wait) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(startedProcess, &code)) {
        std::snprintf(how, size, "it still runs as process %lu",
                      static_cast<unsigned long>(GetProcessId(startedProcess)));
        return false;
    }
    const ULONGLONG tenths = (GetTickCount64() - startedAt) / 100;
    std::snprintf(how, size, "it exited with status %lu after %llu.%u s",
                  static_cast<unsigned long>(code), tenths / 10,
                  static_cast<unsigned>(tenths % 10));
    return true;
}

void platformAppendToLog(FileHandle log, const char* text, std::size_t size) {
    DWORD written = 0;
    WriteFile(nativeFile(log), text, static_cast<DWORD>(size), &written, nullptr);
}

} // namespace vorlan
