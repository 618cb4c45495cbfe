// A stand-in for the library's SKF device functions, as far as the fingerprint-clearing path uses them: the
// devices are driver objects that a test lists under names; random numbers, the device-authentication
// algorithm and the authentication itself go to the driver, the session key encrypts with OpenSSL's SM4 (the
// virtual token computes SM4 for every device-authentication algorithm). Every call is logged by name.
#ifndef QV_TESTS_TOKEN_SKF_FAKE_H
#define QV_TESTS_TOKEN_SKF_FAKE_H

#include <string>
#include <vector>

#include "skf.h"
#include "token/tokenM7.h"

namespace skffake {

struct Device {
    std::string name;
    CTokenM7* token;
};

// Replaces the device list (connections made before stay valid only while their index exists).
void SetDevices(std::vector<Device> devices);
// SKF_EnumDev fails (SAR_FAIL) while set.
void FailEnumeration(bool fail);
// Names of the SKF functions called since the last Reset, in order ("SKF_EnumDev", ...).
std::vector<std::string> Calls();
// Forgets devices, calls and failures.
void Reset();

}  // namespace skffake

#endif  // QV_TESTS_TOKEN_SKF_FAKE_H
