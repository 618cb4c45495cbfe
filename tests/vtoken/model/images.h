// Prepared token images for tests: tokens whose application directory, device code, serial value and sensor a
// test chooses, and the blank token of the factory (no MF).
#ifndef VTOKEN_MODEL_IMAGES_H
#define VTOKEN_MODEL_IMAGES_H

#include "model/token_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken::model {

// One entry of the application directory 2FEE (six entries of 34 bytes: index, 32 name bytes, flag).
struct AppEntrySpec {
    uint8_t position = 0;     // entry 0 to 5
    uint8_t index = 1;        // the index byte as stored: 0 frees the entry; values outside 1 to 6 and repeated
                              // indexes are stored as given (for the library's refusals)
    std::string name;         // up to 32 characters, zero-padded; exactly 32 leaves no terminator
    uint8_t flag = 0;
    bool folder = true;       // an application folder for the entry (see ImageLayout), as SampleImage's 2001
};

struct ImageLayout {
    std::string serial = "VT00000000000001";  // the token's serial text (USB string, default serial value)
    std::vector<AppEntrySpec> apps;
    std::vector<uint8_t> deviceCode;          // 4 bytes (80 FC 02 00); empty: the build setting's
    std::vector<uint8_t> serialValue;         // 8 bytes (80 EA 00 00, "dev/serial"); empty: from the text
    bool fingerprintSensor = false;
    // Folder of an application: folderBase + index ("3F00/<id>"); 0x5014 for tokens the library drives
    // through CCID. Each folder is SampleImage's application 2001 (store files A001 to A003, PINs
    // kSampleUserPin and kSampleSoPin, SM2 key 1F) under the DF name of the entry's first 16 name bytes.
    uint16_t folderBase = 0x2000;
};

// The MF of SampleImage (DF name, device-authentication key, SM2 key 1F, version, space) with the directory
// and folders of the layout. Entries of one position: the last one given wins.
TokenState PreparedImage(const ImageLayout& layout);

// A token as it leaves the factory: serial, version record and total space, no MF, no keys, no device code
// and no label. The library's low-level initialisation builds everything from here.
TokenState BlankImage(const std::string& serial = "VT00000000000001");

constexpr size_t kAppDirEntries = 6;
constexpr size_t kAppDirEntryLen = 34;

}  // namespace vtoken::model

#endif
