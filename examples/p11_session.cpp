// A PKCS#11 application's first session with a token: load the library, get its function list, initialise it
// (with the operating system's locking), list the slots and what the token says of itself, log in, and store,
// find and remove a data object. Every call is printed with its result.
//
// The token is a virtual one with an initialised object store (the PINs of the sample token: user "123456").
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pkcs11.h"
#include "share/source/p11_names.h"
#include "store_fixture.h"
#include "vtoken_fixture.h"

namespace {

// Counts the calls whose result was not the expected one. Such a call does not stop the session by
// itself, but main turns a count above zero into exit status 1.
int g_unexpected = 0;

// The PKCS#11 call sits in the argument list, so it has already run when its line is printed. The
// result is returned unchanged, which lets a caller stop on a failure that makes the later steps
// pointless.
CK_RV Show(const char* call, CK_RV rv, CK_RV expected = CKR_OK) {
    const char* name = rv == CKR_OK ? "CKR_OK" : GetRvName(rv);
    std::printf("  %-44s %s%s\n", call, name, rv == expected ? "" : "   <-- unexpected");
    if (rv != expected) ++g_unexpected;
    return rv;
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator, so n
// must be the exact width of the field. With "ab  " and n = 4 the last non-blank is at index 1 and
// the first 2 characters are kept. For an all-blank field the search gives npos, and npos + 1
// wraps to 0, which yields an empty string.
std::string Field(const CK_UTF8CHAR* text, size_t n) {
    std::string s(reinterpret_cast<const char*>(text), n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Stops with 1 only when the library does not initialise or no slot holds a token. Any other
// unexpected result is just counted by Show, and the sequence goes on.
int Run(CK_FUNCTION_LIST* p11) {
    // With no mutex callbacks given, this flag tells the library to use the operating system's own
    // locking. The last member is reserved and has to be null.
    CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    if (Show("C_Initialize (CKF_OS_LOCKING_OK)", p11->C_Initialize(&args)) != CKR_OK) return 1;

    CK_INFO info;
    Show("C_GetInfo", p11->C_GetInfo(&info));
    std::printf("    %s, version %u.%u, by %s\n", Field(info.libraryDescription, 32).c_str(),
                info.libraryVersion.major, info.libraryVersion.minor, Field(info.manufacturerID, 32).c_str());

    // The library finds the token on its next look at the bus.
    CK_ULONG count = 0;
    // Looks up to 100 times, 100 ms apart, so it waits about 10 seconds at most. A null list asks
    // for the number of slots only, and CK_TRUE leaves out slots without a token. The loop goes by
    // the count and not by the return value.
    for (int i = 0; i < 100 && count == 0; ++i) {
        p11->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CK_SLOT_ID slots[8];
    // The count goes in as the room in slots and comes back as the number of slots, so the value
    // left by the polling loop has to be replaced first.
    count = 8;
    Show("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots, &count));
    if (count == 0) return 1;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slot;
        Show("C_GetSlotInfo", p11->C_GetSlotInfo(slots[i], &slot));
        std::printf("    slot %u: %s\n", unsigned(slots[i]), reinterpret_cast<const char*>(slot.slotDescription));
    }
    // The other slots are only printed; everything from here on uses the first one.
    const CK_SLOT_ID slot = slots[0];
    CK_TOKEN_INFO token;
    Show("C_GetTokenInfo", p11->C_GetTokenInfo(slot, &token));
    // The strings made by Field live until the end of the whole statement, so their c_str()
    // pointers stay valid while printf runs.
    std::printf("    label \"%s\", model %s, serial %s, flags 0x%X\n", Field(token.label, 32).c_str(),
                Field(token.model, 16).c_str(), Field(token.serialNumber, 16).c_str(), unsigned(token.flags));

    CK_SESSION_HANDLE session = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION in every open call. CKF_RW_SESSION is needed because a
    // token object is created and destroyed below.
    Show("C_OpenSession (read-write)",
         p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    CK_UTF8CHAR pin[] = "123456";
    // The length is the 6 digits of the PIN, without the array's terminating NUL.
    Show("C_Login (user)", p11->C_Login(session, CKU_USER, pin, 6));

    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "example note";
    char value[] = "kept on the token";
    // CKA_TOKEN makes the object outlive the session, which is why it is destroyed explicitly
    // below. The text lengths leave out the NUL: 12 bytes for the label and 17 for the value. The
    // search below picks the label by its position, so moving the entries changes what is searched
    // for.
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_LABEL, label, CK_ULONG(std::strlen(label))},
                           {CKA_VALUE, value, CK_ULONG(std::strlen(value))}};
    CK_OBJECT_HANDLE object = 0;
    Show("C_CreateObject (token data object)", p11->C_CreateObject(session, data, 4, &object));

    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    // data + 2 with a count of 1 passes just the CKA_LABEL entry, so any visible object with the
    // same label matches, not only the new one. The search stays active on the session until
    // C_FindObjectsFinal, and a second one cannot start before that.
    Show("C_FindObjectsInit (by label)", p11->C_FindObjectsInit(session, data + 2, 1));
    Show("C_FindObjects", p11->C_FindObjects(session, found, 4, &n));
    Show("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    // n is tested first, so found[0] is read only when a handle was stored there. A different
    // number of matches changes the printed text but does not count as unexpected.
    std::printf("    found %u object(s)%s\n", unsigned(n), n == 1 && found[0] == object ? ", the new one" : "");
    char back[64] = {0};
    // Offering 63 of the 64 zeroed bytes keeps at least one NUL at the end, because the token
    // returns the value without a terminator. The 17-byte value ends at back[16], and back[17] is
    // still 0 for the printf.
    CK_ATTRIBUTE read = {CKA_VALUE, back, sizeof back - 1};
    Show("C_GetAttributeValue (CKA_VALUE)", p11->C_GetAttributeValue(session, object, &read, 1));
    std::printf("    value \"%s\"\n", back);

    // Has to come while the user is still logged in and the read-write session is open. Left on
    // the token, the object would turn up as a second match if the sequence ran again on the same
    // store.
    Show("C_DestroyObject", p11->C_DestroyObject(session, object));
    Show("C_Logout", p11->C_Logout(session));
    Show("C_CloseSession", p11->C_CloseSession(session));
    // The argument is reserved and must be null. It comes last because the library accepts no
    // further session work until it is initialised again.
    Show("C_Finalize", p11->C_Finalize(nullptr));
    // Reaching the end counts as 0 here even if some steps went wrong; main adds g_unexpected to
    // the verdict.
    return 0;
}

}  // namespace

// Puts the virtual token on the bus before the library is loaded, runs the session through the
// function list, and stops the bus only after Run has returned.
int main() {
    vtoken::VirtualBus bus;
    // The image is plugged in only if the bus has started, since || stops at the first failure.
    if (!bus.Start() || !bus.PlugImage(storetest::StoreImage()).Valid()) {
        std::printf("cannot start a virtual token\n");
        return 1;
    }
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one is reported
    // here and not in the middle of the session. RTLD_LOCAL keeps its symbols from being used to
    // resolve those of libraries loaded later.
    void* lib = dlopen(QV_PRODUCT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("cannot load %s: %s\n", QV_PRODUCT_PATH, dlerror());
        return 1;
    }
    std::printf("loaded %s\n", QV_PRODUCT_PATH);
    // This is the only function looked up by name; the others are reached through the list it
    // returns.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* p11 = nullptr;
    // The null test comes first, so a library without this symbol is never called through a null
    // pointer.
    if (!getList || Show("C_GetFunctionList", getList(&p11)) != CKR_OK) return 1;
    int rc = Run(p11);
    bus.Stop();
    // Groups as (rc || g_unexpected) ? 1 : 0, so either an early stop or a single unexpected
    // result makes the program fail.
    return rc || g_unexpected ? 1 : 0;
}
