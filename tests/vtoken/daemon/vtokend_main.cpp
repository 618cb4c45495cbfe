// vtokend [socket path]: the virtual token bus. Default path: $VTOKEN_SOCKET, else /tmp/vtoken.sock.
#include "common/vtoken_proto.h"
#include "daemon/vtoken_daemon.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")))) {
        fprintf(stderr, "usage: vtokend [socket path]\n");
        return 2;
    }
    std::string path = argc == 2 ? argv[1] : vtoken::SocketPathFromEnv();
    int rc = vtoken::daemon::RunDaemon(path);
    if (rc != 0) fprintf(stderr, "vtokend: cannot listen on %s\n", path.c_str());
    return rc;
}
