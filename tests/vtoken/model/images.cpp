/*
 * Builds token states for tests by reshaping SampleImage. PreparedImage lifts the sample
 * application out as a list of records, rewrites the directory file 2FEE from the layout and
 * pastes the records back under a new path for each entry that wants a folder. BlankImage instead
 * keeps just two of the sample's records.
 */
#include "model/images.h"

#include "model/fs_model.h"

#include <algorithm>
#include <cstring>

namespace vtoken::model {

namespace {

// One record of SampleImage's application: its kind prefix, the application path between, the rest.
struct AppRecord {
    std::string kind;
    // Empty for the DF's own record, otherwise it starts with a slash: "pin/3F00/2001/0B" splits
    // into "pin/" and "/0B".
    std::string rest;
    std::vector<uint8_t> value;
};

// Takes SampleImage's application out of the state and hands back its records.
std::vector<AppRecord> TakeSampleApp(TokenState& state) {
    const std::string app = kSampleAppPath;
    std::vector<AppRecord> taken;
    for (const auto& rec : state.records) {
        for (const char* kind : {"fs/", "pin/", "sm2/"}) {
            const std::string prefix = kind + app;
            if (rec.first.compare(0, prefix.size(), prefix) == 0 &&
                (rec.first.size() == prefix.size() || rec.first[prefix.size()] == '/'))
                taken.push_back({kind, rec.first.substr(prefix.size()), rec.second});
        }
    }
    // Has to wait until the loop is done, since it erases from the map being walked.
    RemoveTree(state, app);
    return taken;
}

void AddApp(TokenState& state, const std::vector<AppRecord>& sample, const std::string& path,
            const std::string& name) {
    // Every copy carries the sample's PINs and SM2 key; only the DF name changes below.
    for (const auto& rec : sample) state.records[rec.kind + path + rec.rest] = rec.value;
    FileNode df;
    if (!LoadFile(state, path, df)) return;
    df.dfName.assign(name.begin(), name.begin() + long(std::min<size_t>(name.size(), 16)));
    StoreFile(state, path, df);
}

}  // namespace

TokenState PreparedImage(const ImageLayout& layout) {
    TokenState state = SampleImage(layout.serial);
    const std::vector<AppRecord> sample = TakeSampleApp(state);

    FileNode dir;
    if (!LoadFile(state, "3F00/2FEE", dir)) return state;
    // Drops the sample's own entry, so a layout without applications gives an empty directory.
    dir.content.assign(kAppDirEntries * kAppDirEntryLen, 0);
    for (const AppEntrySpec& app : layout.apps) {
        if (app.position >= kAppDirEntries) continue;
        // Position 2 starts at byte 68.
        uint8_t* entry = dir.content.data() + app.position * kAppDirEntryLen;
        std::memset(entry, 0, kAppDirEntryLen);
        entry[0] = app.index;
        std::memcpy(entry + 1, app.name.data(), std::min<size_t>(app.name.size(), 32));
        entry[33] = app.flag;
        // Index 0 marks a free entry and gets no folder. With folderBase 0x5014, index 1 gives
        // 3F00/5015.
        if (app.folder && app.index != 0)
            AddApp(state, sample, "3F00/" + Hex4(uint16_t(layout.folderBase + app.index)), app.name);
    }
    StoreFile(state, "3F00/2FEE", dir);

    // A value of any other length is ignored, which keeps the sample's code.
    if (layout.deviceCode.size() == 4) state.records["dev/code"] = layout.deviceCode;
    if (layout.serialValue.size() == 8) state.records["dev/serial"] = layout.serialValue;
    state.fingerprintSensor = layout.fingerprintSensor;
    return state;
}

TokenState BlankImage(const std::string& serial) {
    const TokenState sample = SampleImage(serial);
    TokenState blank;
    blank.serial = serial;
    for (const char* kept : {"dev/version", "dev/space"}) blank.records[kept] = sample.records.at(kept);
    return blank;
}

}  // namespace vtoken::model
