// What the adapter needs from the operating system: binary standard streams, name resolution,
// one TCP or Unix-domain connection, pauses, the process environment, and starting the
// application server on demand. One implementation file per platform; nothing else in the
// project knows which one it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vorlan {

// A connected socket is a non-negative handle; -1 stands for none.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

// What a transfer that must not wait returns when nothing can move at the moment.
constexpr std::int64_t kWouldBlock = -2;

enum ConnectOutcome : std::int32_t {
    CONNECT_DONE = 0,
    CONNECT_RETRY = 1, // interrupted, or out of descriptors for a moment: try the same socket
    CONNECT_FAILED = 2,
};

// An IPv4 or IPv6 address, its bytes in network order.
struct IpAddress {
    std::int32_t family; // 4 or 6
    std::uint8_t bytes[16];
};

// The error number of the last failed socket or file call (errno, or Winsock's).
using ErrorCode = std::int32_t;

// An open file of the platform, or kNoFile.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Standard input and output carry bytes unchanged; sockets are ready to use; a peer that
// closes early makes a send fail instead of ending the process. A standard stream that the
// starting process left closed is never taken by a socket or file the platform layer opens.
void platformStartUp();

// The environment array as the run-time library presents it, ended by a null entry.
char* const* platformEnvironment();

// A dotted IPv4 address; false when the text is not one.
bool platformParseDotted(const char* text, IpAddress* address);
// The addresses of a host name, or of an IPv6 address in text (`numericOnly`: no lookup), in
// the resolver's order of preference; at most `capacity`. Returns how many (0: none found).
std::int32_t platformLookupHost(const char* name, bool numericOnly, IpAddress* found,
                                std::int32_t capacity);

// A stream socket of the address's family.
SocketHandle platformOpenStreamSocket(const IpAddress* address);
// One connect attempt; `port` in host order.
ConnectOutcome platformConnect(SocketHandle socket, const IpAddress* address, std::uint16_t port);
// The error of the last socket call that failed, read before anything else can change it.
ErrorCode platformSocketError();
// Whether a failed connect means that nothing listens there: refused, or no socket file.
bool platformNobodyListens(ErrorCode error);
// Whether a failed connect was not permitted: the socket's or its directory's permissions, or
// a rule of the host's.
bool platformConnectDenied(ErrorCode error);
// What must change for a connect that was not permitted to `socketPath` (null: to a TCP
// address), naming the user the adapter runs as; terminated, in `text` of `size` bytes.
void platformExplainDenied(const char* socketPath, char* text, std::size_t size);
// The error as a short text, terminated, in `text` of `size` bytes.
void platformDescribeError(ErrorCode error, char* text, std::size_t size);

// Whether a Host setting names a Unix-domain socket by its path rather than a host.
bool platformNamesLocalSocket(const char* host);
// Whether the path fits a Unix-domain socket address whole, with its terminator.
bool platformLocalPathFits(const char* path);
SocketHandle platformOpenLocalSocket();
// One connect attempt to the Unix-domain stream socket at `path` (which fits).
ConnectOutcome platformConnectLocal(SocketHandle socket, const char* path);

// Readies a connected socket for the exchange: TCP_NODELAY (`overTcp`), and whatever the
// platform needs for sends and receives that must not wait.
void platformPrepareConnection(SocketHandle socket, bool overTcp);
// Bytes sent (possibly fewer than `count`), kWouldBlock when the socket takes none now, or -1.
// Never waits, never raises a signal.
std::int64_t platformSend(SocketHandle socket, const void* bytes, std::size_t count);
// Bytes received, 0 when the peer has closed its sending side, or -1. Waits for data.
std::int64_t platformReceive(SocketHandle socket, void* bytes, std::size_t count);
// As platformReceive, but kWouldBlock instead of waiting when nothing has arrived.
std::int64_t platformReceiveNow(SocketHandle socket, void* bytes, std::size_t count);
// What platformWaitExchange found ready: any combination, or kWaitFailed alone.
enum ExchangeReady : std::int32_t {
    READY_TO_SEND = 1,   // the socket takes bytes (or has failed, which the send will show)
    READY_ANSWER = 2,    // the socket has bytes, its end or an error to read
    READY_FOR_OUTPUT = 4 // standard output takes bytes without waiting (or has failed)
};
constexpr std::int32_t kWaitFailed = -1;
// Waits until the socket can take bytes or, when `forAnswer`, has something to read, or, when
// `forOutput`, standard output has room. Where standard output cannot be watched, `forOutput`
// adds nothing.
std::int32_t platformWaitExchange(SocketHandle socket, bool forAnswer, bool forOutput);
void platformShutdownSend(SocketHandle socket);
void platformCloseSocket(SocketHandle socket);

// Bytes read from standard input, 0 at its end or on an error.
std::int64_t platformReadInput(void* bytes, std::size_t count);
// Writes all bytes to standard output. False when it failed: nobody reads it any more.
bool platformWriteOutput(const void* bytes, std::size_t count);
// Writes what standard output takes without waiting: bytes taken (possibly fewer than
// `count`), kWouldBlock, or -1 when it failed. Where a write cannot be known not to wait, the
// bytes may be handed to a writer of its own, whose work platformFinishOutput completes.
std::int64_t platformWriteOutputNow(const void* bytes, std::size_t count);
// Waits until everything platformWriteOutputNow took has been written. False when a write
// failed.
bool platformFinishOutput();

// vorlan.cfg as a stream for the parser, read whole at once; null when it cannot be read or is
// empty. Released with platformCloseSettings.
std::FILE* platformOpenSettings(const char* path);
void platformCloseSettings(std::FILE* settings);

void platformSleepMilliseconds(std::uint64_t milliseconds);

// Seconds since 1970, for the request's time stamp.
std::int64_t platformSecondsSinceEpoch();

// Room for the text that says why a file named in vorlan.cfg is not used.
constexpr std::size_t kProblemSize = 320;

// Whether a path from vorlan.cfg is absolute; a relative one is taken from the adapter's
// directory.
bool platformPathIsAbsolute(const char* path);

// A file opened after its path was checked, and, where the platform has handles of
// directories, the checked directory that holds it.
struct CheckedFile {
    FileHandle file;
    FileHandle directory;
    char name[256]; // its name in that directory
};
constexpr CheckedFile kNoCheckedFile{kNoFile, kNoFile, ""};

// Files named in vorlan.cfg are opened the way sshd and suexec open theirs, where the platform
// has owners and modes: the file checked is the file used, and every directory that leads to it
// (those its path names, and those its symbolic links lead through) belongs to root or to this
// user and may be written by its owner alone. Each opener below says what it asks of the file
// itself; on a refusal it returns kNoFile (or false) with the cause in `problem` (of `size`
// bytes; empty when there is nothing to report).

// UnavailablePage: a regular file of this user's or root's, writable by nobody else, of at most
// `limit` bytes. Never waits in the open (a FIFO or a device is refused, not opened).
FileHandle platformOpenPage(const char* path, std::uint64_t limit, char* problem, std::size_t size);
enum CopyOutcome : std::int32_t {
    COPY_DONE = 0,
    COPY_READ_FAILED = 1,
    COPY_OUTPUT_FAILED = 2, // nobody reads standard output any more
};
// Copies at most `limit` bytes of the file to standard output, stopping at the first failed
// read or write.
CopyOutcome platformCopyFileToOutput(FileHandle file, std::uint64_t limit);
void platformCloseFile(FileHandle file);
// Closes the file and its directory (either may be kNoFile) and empties the record.
void platformCloseChecked(CheckedFile* file);

// StartProgram: a regular file of this user's or root's, executable and writable by nobody
// else. Windows: opened so that nobody can write, rename or delete it while it stays open.
bool platformOpenProgram(const char* path, CheckedFile* program, char* problem, std::size_t size);
// The start lock, created with mode 0600 when missing: `<socketPath>.lock` beside the
// Unix-domain socket of Host, or, for a TCP Host (socketPath null), `<name>.lock` beside the
// program opened by platformOpenProgram, whose directory must then belong to this user. A
// regular file of this user's, writable by nobody else, never reached through a symbolic link.
bool platformOpenStartLock(const char* socketPath, const char* programPath,
                           const CheckedFile* program, CheckedFile* lock, char* problem,
                           std::size_t size);
// Takes the start lock without waiting: false while another process holds it.
bool platformTryLock(FileHandle lock);
// The short note at the start of the lock file: bytes read (at most `size`), or written.
std::size_t platformReadNote(FileHandle lock, char* text, std::size_t size);
void platformWriteNote(FileHandle lock, const char* text, std::size_t size);
// StartProgramLog, opened for appending (created with mode 0600): a regular file of this
// user's, writable by nobody else, never reached through a symbolic link. kNoFile with an empty
// `problem` where the platform gives the started program no standard error (Windows).
FileHandle platformOpenProgramLog(const char* path, char* problem, std::size_t size);
// Starts the opened program without a shell or arguments, detached from the request: a session
// of its own, no handle of the adapter's (standard input and output on the null device, standard
// error on `errorLog` or the null device when that is kNoFile), the directory of the program
// checked as working directory, a clean environment (a fixed PATH, HOME and a locale), and
// nothing of the web server's limits, file mode mask or signal settings that can be reset. The
// start lock, held in `lock`, passes to the program where the platform can hand it on (POSIX:
// it stays taken while the program runs, and `lock` is then a handle that does not hold it);
// elsewhere the adapter keeps it. True once started.
bool platformStartDetached(const CheckedFile* program, const char* programPath, FileHandle errorLog,
                           CheckedFile* lock);
// Whether the program that platformStartDetached started has ended (POSIX: the lock it was
// handed is free again, and now held through `lock`).
bool platformStartedProgramEnded(CheckedFile* lock);
// How the program that platformStartDetached started has fared, waiting up to
// `waitMilliseconds` for its end: true once it has ended, with `how` saying how ("it exited with
// status 3 after 0.2 s", "it could not be run: ..."); false while it runs ("it still runs as
// process 1234"). `how` stays empty where the platform cannot tell. Terminated, of `size` bytes.
bool platformDescribeStartedProgram(std::uint64_t waitMilliseconds, char* how, std::size_t size);
// Appends the text to a log that platformOpenProgramLog opened.
void platformAppendToLog(FileHandle log, const char* text, std::size_t size);

} // namespace vorlan
