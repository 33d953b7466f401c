// Reads the settings file next to it through the installed parser and checks what it got.
#include <config_parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer FILE\n");
        return 2;
    }
    char defaultHost[] = "localhost";
    char* host = defaultHost; // replaced by a heap copy that is then ours
    std::int32_t port = 8086;
    std::int32_t retries = 10;
    const vorlan::ParameterEntry table[] = {{"Host", vorlan::PTYPE_STRING, &host},
                                            {"Port", vorlan::PTYPE_INT, &port},
                                            {"MaxConnectAttempts", vorlan::PTYPE_INT, &retries},
                                            {nullptr, vorlan::PTYPE_END, nullptr}};
    const std::int32_t result = vorlan::parseConfigFile(argv[1], table, vorlan::PMODE_SIMPLE);
    std::printf("result=%d host=%s port=%d retries=%d\n", static_cast<int>(result), host,
                static_cast<int>(port), static_cast<int>(retries));
    const bool expected =
        result == 0 && std::strcmp(host, "app.internal") == 0 && port == 9000 && retries == 10;
    if (host != defaultHost) {
        std::free(host);
    }
    return expected ? 0 : 1;
}
