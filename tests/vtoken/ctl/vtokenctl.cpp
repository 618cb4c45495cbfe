// vtokenctl: drives a running vtokend from the shell.
//
//   vtokenctl [-s socket] start            starts a daemon in the background; prints its pid
//   vtokenctl [-s socket] list
//   vtokenctl [-s socket] plug [--framing bulk|hid|ccid] [--vid N] [--pid N] [--serial S] [--fingerprint]
//                              [--large-read] [--bus NAME] [--dev NAME] [--ccid-max N] [--hid-chunk N]
//                              [--state DIR]
//   vtokenctl [-s socket] unplug ID | save ID DIR | load ID DIR | trace [ID] | clear-trace [ID]
//   vtokenctl [-s socket] fault ID KIND [VALUE] [--match HEX] [--dir any|out|in] [--skip N] [--count N]
//        KIND: no-answer short overlong garbled bad-csw sw usb-error pull delay (VALUE: ms)
//   vtokenctl [-s socket] record ID KEY [HEX | --erase | --append HEX]   shows, sets, erases or extends a
//                                          lasting state record ("-" sets an empty one)
//   vtokenctl [-s socket] clear-faults ID | challenge ID | shutdown
// The socket defaults to $VTOKEN_SOCKET, else /tmp/vtoken.sock. Exit status 0 on success.
#include "common/vtoken_proto.h"
#include "daemon/vtoken_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vtoken;

namespace {

// Turns one shell command into one request to the daemon and prints the answer. main settles the
// socket path here first, since Req and Start both read it, and then picks the command. Handlers
// pack their arguments with ByteWriter in the field order of the operation, send them through Req
// on a fresh connection, and unpack the answer with ByteReader. Start is the exception: it sends
// no request but forks and runs the daemon itself. Handlers return the exit status, 0 or 1, and
// errors go to stderr so that stdout holds just results.
std::string g_socket;

int Fail(const char* what) {
    fprintf(stderr, "vtokenctl: %s\n", what);
    return 1;
}

// Reports both kinds of failure itself, so callers simply return 1 without printing again. A
// non-negative status is dropped; only the payload reaches the caller.
bool Req(uint16_t op, const std::vector<uint8_t>& payload, std::vector<uint8_t>& answer) {
    int32_t status;
    if (!CallPath(g_socket, op, payload, status, answer)) {
        fprintf(stderr, "vtokenctl: no daemon at %s\n", g_socket.c_str());
        return false;
    }
    if (status < 0) {
        // A refusal is a negated errno, so the sign is turned back before looking up its text.
        fprintf(stderr, "vtokenctl: refused: %s\n", strerror(-status));
        return false;
    }
    return true;
}

std::vector<uint8_t> Id(uint32_t id) {
    ByteWriter w;
    w.u32(id);
    return w.data();
}

// Base 0 lets the prefix choose the radix: 0x10 is 16, 10 is ten and 010 is 8. Text without a
// number gives 0, so a missing option value also becomes 0.
uint32_t Num(const char* s) { return uint32_t(strtoul(s, nullptr, 0)); }

const char* FramingName(uint8_t f) { return f == kFramingHid ? "hid" : f == kFramingCcid ? "ccid" : "bulk"; }

int List() {
    std::vector<uint8_t> answer;
    if (!Req(kOpList, {}, answer)) return 1;
    ByteReader r(answer);
    // The instance number is not printed, but it must be read because the count follows it.
    uint32_t instance, count;
    if (!r.u32(instance) || !r.u32(count)) return Fail("bad answer");
    for (uint32_t i = 0; i < count; ++i) {
        DeviceRecord d;
        if (!ReadDeviceRecord(r, d)) return Fail("bad answer");
        printf("%u %s:%s %s %04x:%04x serial=%s%s%s\n", d.id, d.filename.c_str(), d.dirname.c_str(),
               FramingName(d.framing), d.vendorId, d.productId, d.serial.c_str(), d.fingerprint ? " fingerprint" : "",
               d.largeRead ? " large-read" : "");
    }
    return 0;
}

int Plug(int argc, char** argv) {
    DeviceRecord d;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves i past it, so the loop does not see the value as an
        // option. At the end of the line it gives "" instead of reading past argv.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--framing") {
            std::string f = next();
            // No framing has code 0, so 0 can mark an unknown name.
            d.framing = f == "hid" ? kFramingHid : f == "ccid" ? kFramingCcid : f == "bulk" ? kFramingBulk : 0;
            if (!d.framing) return Fail("framing: bulk, hid or ccid");
        } else if (a == "--vid") d.vendorId = uint16_t(Num(next()));
        else if (a == "--pid") d.productId = uint16_t(Num(next()));
        else if (a == "--serial") d.serial = next();
        else if (a == "--fingerprint") d.fingerprint = 1;
        else if (a == "--large-read") d.largeRead = 1;
        else if (a == "--bus") d.dirname = next();
        else if (a == "--dev") d.filename = next();
        else if (a == "--ccid-max") d.ccidMaxMessage = Num(next());
        else if (a == "--hid-chunk") d.hidResponseChunk = uint16_t(Num(next()));
        else if (a == "--state") d.stateDir = next();
        else return Fail(("unknown option " + a).c_str());
    }
    // The plug request reuses the device record layout; the id in it stays 0, and the token's real
    // id comes back in the answer.
    ByteWriter w;
    WriteDeviceRecord(w, d);
    std::vector<uint8_t> answer;
    if (!Req(kOpPlug, w.data(), answer)) return 1;
    ByteReader r(answer);
    uint32_t id;
    std::string dir, file;
    if (!r.u32(id) || !r.str(dir) || !r.str(file)) return Fail("bad answer");
    printf("%u %s:%s\n", id, file.c_str(), dir.c_str());
    return 0;
}

int Trace(uint32_t id) {
    std::vector<uint8_t> answer;
    if (!Req(kOpTrace, Id(id), answer)) return 1;
    ByteReader r(answer);
    uint32_t count;
    if (!r.u32(count)) return Fail("bad answer");
    // Indexed by the kind byte of a trace record, so the order must follow the kind codes.
    static const char* const kKinds[] = {"?", "out", "in", "ctl", "apdu", "answer", "event"};
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t kind, ep;
        uint16_t pad;
        uint32_t token, pid;
        int32_t result;
        std::vector<uint8_t> bytes;
        // Each record is 16 fixed bytes and a blob. All fields are read even if this kind does not
        // print them, because the next record starts right after the blob.
        if (!r.u8(kind) || !r.u8(ep) || !r.u16(pad) || !r.u32(token) || !r.i32(result) || !r.u32(pid) ||
            !r.blob(bytes))
            return Fail("bad answer");
        // Guards the table against a kind it does not know; such a record is still listed, with
        // "?" and its bytes in hex.
        const char* k = kind < 7 ? kKinds[kind] : "?";
        // These two kinds are printed as text, while transfers also show endpoint, result and
        // process, and the rest is plain hex.
        if (kind == 3 || kind == 6)
            printf("%u %-6s %s\n", token, k, std::string(bytes.begin(), bytes.end()).c_str());
        else if (kind == 1 || kind == 2)
            printf("%u %-6s ep %02X rc %d pid %u: %s\n", token, k, ep, result, pid, Hex(bytes).c_str());
        else
            printf("%u %-6s %s\n", token, k, Hex(bytes).c_str());
    }
    return 0;
}

// Forks a daemon that outlives this command (own session, standard streams on /dev/null).
int Start() {
    // The daemon reports over this pipe whether it came up, so the command can return a true exit
    // status and the socket can be used as soon as it ends.
    int ready[2];
    if (pipe(ready) != 0) return Fail("pipe");
    pid_t child = fork();
    if (child < 0) return Fail("fork");
    if (child == 0) {
        close(ready[0]);
        // A session of its own detaches the daemon from the shell's terminal and job control. The
        // call works because a freshly forked child is never a process group leader.
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            // Besides silencing the daemon, this lets go of the caller's streams: a shell that
            // captures the printed pid would otherwise wait for end of file as long as the daemon
            // lives.
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // If the command was started with a standard stream closed, open may have returned 0,
            // 1 or 2, and closing that would undo the redirection.
            if (null > 2) close(null);
        }
        // _exit leaves without running the exit handlers or flushing the stdio buffers inherited
        // from the parent.
        _exit(daemon::RunDaemon(g_socket, ready[1]));
    }
    // The parent must drop its own write end before reading; otherwise a child that dies without
    // reporting would never produce end of file and the read would hang.
    close(ready[1]);
    uint8_t ok = 0;
    ssize_t r = read(ready[0], &ok, 1);
    close(ready[0]);
    // Only a byte of value 1 counts as success; end of file or another value means the daemon is
    // not serving.
    if (r != 1 || ok != 1) return Fail("daemon could not listen");
    printf("%d\n", int(child));
    return 0;
}

int Fault(int argc, char** argv) {
    if (argc < 2) return Fail("fault ID KIND [VALUE] [options]");
    struct KindName { const char* name; uint16_t code; };
    static const KindName kKinds[] = {{"no-answer", 1}, {"short", 2}, {"overlong", 3}, {"garbled", 4},
                                      {"bad-csw", 5},   {"sw", 6},    {"usb-error", 7}, {"pull", 8},
                                      {"delay", 16}};
    // Zero is not a code in the table, so it stands for a name that was not found.
    uint16_t kind = 0;
    for (const KindName& k : kKinds)
        if (!strcmp(argv[1], k.name)) kind = k.code;
    if (!kind) return Fail("unknown fault kind");
    int32_t value = 0;
    std::vector<uint8_t> match;
    uint8_t dir = 0;
    // Without options the fault skips nothing and has a count of one.
    uint32_t skip = 0, count = 1;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--match") {
            if (!Unhex(next(), match)) return Fail("match: hex bytes");
        } else if (a == "--dir") {
            std::string d = next();
            // Any word other than "out" and "in" selects 0, which covers the documented "any".
            dir = d == "out" ? 1 : d == "in" ? 2 : 0;
        } else if (a == "--skip") skip = Num(next());
        else if (a == "--count") count = Num(next());
        else value = int32_t(strtol(argv[i], nullptr, 0));
    }
    ByteWriter w;
    w.u32(Num(argv[0]));
    w.u16(kind);
    w.u8(dir);
    w.u8(0);
    w.i32(value);
    w.u32(skip);
    w.u32(count);
    // Raw bytes travel in a string field; building it from the range keeps zero bytes, which a C
    // string would cut off.
    w.str(std::string(match.begin(), match.end()));
    std::vector<uint8_t> answer;
    return Req(kOpFault, w.data(), answer) ? 0 : 1;
}

int Record(int argc, char** argv) {
    if (argc < 2) return Fail("record ID KEY [HEX | --erase | --append HEX]");
    // Two arguments mean a plain read. The third one selects the change, and the request layout
    // stays the same in every mode, with an empty value where none is needed.
    uint8_t mode = kRecordGet;
    std::vector<uint8_t> value;
    if (argc >= 3) {
        std::string a = argv[2];
        if (a == "--erase") {
            mode = kRecordErase;
        } else if (a == "--append" && argc >= 4) {
            mode = kRecordAppend;
            if (!Unhex(argv[3], value)) return Fail("value: hex bytes");
        } else {
            mode = kRecordSet;
            // "-" leaves value empty and so stores an empty record, which is a different request
            // from --erase.
            if (a != "-" && !Unhex(a, value)) return Fail("value: hex bytes");
        }
    }
    ByteWriter w;
    w.u32(Num(argv[0]));
    w.u8(mode);
    w.u8(0);
    w.u16(0);
    w.str(argv[1]);
    w.blob(value);
    std::vector<uint8_t> answer;
    if (!Req(kOpRecord, w.data(), answer)) return 1;
    // Only a read has a value to show; the other modes are finished once the daemon accepts them.
    if (mode != kRecordGet) return 0;
    ByteReader r(answer);
    if (!r.blob(value)) return Fail("bad answer");
    printf("%s\n", Hex(value).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    g_socket = SocketPathFromEnv();
    // The option counts only as the first argument, and it overrides the environment. A later -s
    // is passed on to the command.
    if (i + 1 < argc && !strcmp(argv[i], "-s")) {
        g_socket = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return Fail("command: list plug unplug save load trace clear-trace fault record clear-faults challenge shutdown");
    std::string cmd = argv[i++];
    int rest = argc - i;
    char** args = argv + i;
    std::vector<uint8_t> answer;
    if (cmd == "start") return Start();
    if (cmd == "list") return List();
    if (cmd == "plug") return Plug(rest, args);
    // Id 0 asks for all tokens, so trace and clear-trace work without an argument.
    if (cmd == "trace") return Trace(rest > 0 ? Num(args[0]) : 0);
    if (cmd == "clear-trace") return Req(kOpClearTrace, Id(rest > 0 ? Num(args[0]) : 0), answer) ? 0 : 1;
    if (cmd == "fault") return Fault(rest, args);
    if (cmd == "record") return Record(rest, args);
    if (cmd == "shutdown") return Req(kOpShutdown, {}, answer) ? 0 : 1;
    // Every command below needs a token id, and args[0] may be read only after this check.
    if (rest < 1) return Fail("token id missing");
    uint32_t id = Num(args[0]);
    if (cmd == "unplug") return Req(kOpUnplug, Id(id), answer) ? 0 : 1;
    if (cmd == "clear-faults") return Req(kOpClearFaults, Id(id), answer) ? 0 : 1;
    if (cmd == "challenge") {
        if (!Req(kOpChallenge, Id(id), answer)) return 1;
        ByteReader r(answer);
        std::vector<uint8_t> c;
        r.blob(c);
        printf("%s\n", Hex(c).c_str());
        return 0;
    }
    // Without a directory the command drops to the final error, so args[1] is read only when it
    // exists.
    if ((cmd == "save" || cmd == "load") && rest >= 2) {
        ByteWriter w;
        w.u32(id);
        w.str(args[1]);
        return Req(cmd == "save" ? kOpSave : kOpLoad, w.data(), answer) ? 0 : 1;
    }
    return Fail("unknown command or missing arguments");
}
