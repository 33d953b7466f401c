// A stand-in application server for the Windows build, started by the adapter (StartProgram)
// under Wine: started without arguments in its own directory, it notes the start and its
// environment there, listens on the port named in listen_once.port, answers one request and
// ends.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** _environ;

namespace {

void noteStartAndEnvironment() {
    if (std::FILE* starts = std::fopen("starts.txt", "a")) {
        std::fputs("started\n", starts);
        std::fclose(starts);
    }
    if (std::FILE* environment = std::fopen("environment.txt", "w")) {
        for (char** entry = _environ; *entry != nullptr; ++entry) {
            std::fprintf(environment, "%s\n", *entry);
        }
        std::fclose(environment);
    }
}

int configuredPort() {
    int port = 0;
    if (std::FILE* file = std::fopen("listen_once.port", "r")) {
        if (std::fscanf(file, "%d", &port) != 1) {
            port = 0;
        }
        std::fclose(file);
    }
    return port;
}

// Reads the request up to the adapter's half-close.
void readRequest(SOCKET client) {
    char slice[4096];
    while (recv(client, slice, sizeof slice, 0) > 0) {
    }
}

} // namespace

int main() {
    noteStartAndEnvironment();
    WSADATA details;
    if (WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        return 1;
    }
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(configuredPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        return 2;
    }
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
        return 3;
    }
    readRequest(client);
    const char answer[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nstarted on demand\n";
    send(client, answer, sizeof answer - 1, 0);
    closesocket(client);
    closesocket(listener);
    return 0;
}
