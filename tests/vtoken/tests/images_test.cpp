// Prepared images: a chosen application directory, device code, serial value and sensor; the blank token; and
// on the bus: a plugged image, a blank token, eleven tokens on one bus, foreign vendor and product ids.
#include "model/images.h"

#include "model/fs_model.h"
#include "model_helpers.h"
#include "raw_usb.h"
#include "qv_settings.h"

#include <cstring>
#include <set>

using namespace vtoken;
using namespace vtoken::model;
using namespace vtoken::modeltest;
using namespace vtoken::rawusb;

namespace {

// The name fills bytes 1 to 32 of its 34-byte directory entry, so the flag at byte 33 follows
// directly and a reader cannot look for an ending zero.
const std::string kLongName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters: no terminator

// Each entry gives directory position, index, name, flag byte and whether a folder is made.
// Positions 1, 3 and 5 stay empty, and the indexes differ from the positions, so a mix-up of the
// two would show. The last entry is listed but has no folder behind it.
ImageLayout TwoApps() {
    ImageLayout layout;
    layout.apps = {{0, 1, "APP-ONE"}, {2, 3, kLongName, 0x5A}, {4, 9, "NO-SUCH-INDEX", 0, false}};
    layout.deviceCode = {0xDE, 0xAD, 0xBE, 0xEF};
    layout.serialValue = Unhex("01 23 45 67 89 AB CD EF");
    layout.fingerprintSensor = true;
    return layout;
}

// The length goes into one byte and no Le follows: "APP-ONE" gives 00 A4 04 00 07 and then the
// seven letters.
std::vector<uint8_t> SelectByName(const std::string& name) {
    std::vector<uint8_t> cmd = Unhex("00 A4 04 00");
    cmd.push_back(uint8_t(name.size()));
    cmd.insert(cmd.end(), name.begin(), name.end());
    return cmd;
}

// The application folder's file id from a SELECT answer (83 02 id).
std::string FolderOf(const std::vector<uint8_t>& fci) {
    // The bytes are scanned one by one rather than walked as nested tags. The bound keeps both id
    // bytes readable: in 62 08 83 02 A0 01 the match at offset 2 gives "A0 01".
    for (size_t i = 0; i + 4 <= fci.size(); ++i)
        if (fci[i] == 0x83 && fci[i + 1] == 0x02) return Hex(fci.data() + i + 2, 2);
    // This word can never equal a hex id, so an answer without the tag fails the comparison with a
    // readable message.
    return "none";
}

}  // namespace

TEST(Images, PreparedDirectoryFoldersAndDeviceData) {
    Token t(PreparedImage(TwoApps()));
    ASSERT_EQ(0x9000, Sw(Send(t, "00 A4 00 00 02 3F 00")));
    ASSERT_EQ(0x9000, Sw(Send(t, "00 A4 00 00 02 2F EE")));
    // CC asks for 204 bytes, which is six entries of 34; the status word makes the answer 206.
    std::vector<uint8_t> dir = Send(t, "00 B0 00 00 CC");
    ASSERT_EQ(206u, dir.size());
    std::vector<uint8_t> expected(204, 0);
    // Writes one entry into the zeroed directory. Position 2 starts at byte 68, so its name begins
    // at 69 and its flag is byte 101. A name over 32 bytes would run into the flag.
    auto put = [&](size_t position, uint8_t index, const std::string& name, uint8_t flag) {
        expected[position * 34] = index;
        std::memcpy(expected.data() + position * 34 + 1, name.data(), name.size());
        expected[position * 34 + 33] = flag;
    };
    put(0, 1, "APP-ONE", 0);
    put(2, 3, kLongName, 0x5A);
    put(4, 9, "NO-SUCH-INDEX", 0);
    EXPECT_EQ(Hex(expected), Hex(dir.data(), 204));

    // The library selects an application by the first 16 bytes of its directory name.
    EXPECT_EQ("20 01", FolderOf(Send(t, SelectByName("APP-ONE"))));
    // Sixteen letters are enough to find the 32-letter name. The folder id follows the index, 3,
    // and not the directory position, 2.
    EXPECT_EQ("20 03", FolderOf(Send(t, SelectByName(kLongName.substr(0, 16)))));
    EXPECT_EQ("62 08 83 02 A0 01 80 02 01 DA 90 00", Hex(Send(t, "00 A4 00 00 02 A0 01"))) << "its store files";
    EXPECT_EQ("6A 82", Hex(Send(t, SelectByName("NO-SUCH-INDEX")))) << "an entry without folder";

    EXPECT_EQ("DE AD BE EF 90 00", Hex(Send(t, "80 FC 02 00 04")));
    EXPECT_EQ("01 23 45 67 89 AB CD EF 90 00", Hex(Send(t, "80 EA 00 00 08")));
    EXPECT_EQ("01 01", Hex(Send(t, "00 CA 01 88 00").data(), 2));

    // Folder ids are the base plus the index: 0x5014 + 1 is 5015 and 0x5014 + 3 is 5017.
    ImageLayout ccid = TwoApps();
    ccid.folderBase = 0x5014;
    FileNode node;
    EXPECT_TRUE(LoadFile(PreparedImage(ccid), "3F00/5015", node));
    EXPECT_TRUE(LoadFile(PreparedImage(ccid), "3F00/5017/A003", node));
}

TEST(Images, BlankTokenHasNoFileSystemAndTakesAnMf) {
    Token t(BlankImage());
    EXPECT_EQ("6A 82", Hex(Send(t, "00 A4 00 00 02 3F 00")));
    EXPECT_EQ("00 00 00 00 90 00", Hex(Send(t, "80 FC 02 00 04"))) << "no device code yet";
    EXPECT_EQ(0x9000, Sw(Send(t, "00 CA 01 83 20"))) << "the version record is the device's own";

    // Nine bytes of header starting with the file id 3F 00, a 16-byte name padded with zeros and a
    // 16-byte key make 41 bytes. The name in the settings must not exceed 16 characters, or the
    // copy would overrun its buffer.
    std::vector<uint8_t> mf = Unhex("3F 00 20 10 01 00 3A 10 10");
    std::vector<uint8_t> name(16, 0);
    std::memcpy(name.data(), qv::settings::kMfDfName, strlen(qv::settings::kMfDfName));
    mf.insert(mf.end(), name.begin(), name.end());
    mf.insert(mf.end(), qv::settings::kManagementKey, qv::settings::kManagementKey + 16);
    // Both tokens get the same data under the same key form, so the different answers come from
    // the file system: one already has an MF, the other does not.
    Token formatted(SampleImage());
    EXPECT_EQ("6A 89", Hex(SendProtected(formatted, "84 E0 00 83", mf, 8))) << "a token with an MF refuses another";
    EXPECT_EQ("90 00", Hex(SendProtected(t, "84 E0 00 83", mf, 8)));
}

// Each test plugs the tokens it needs itself, with its own images and options.
class ImagesOnTheBus : public VirtualTokenTest {
    bool PlugInSetUp() const override { return false; }
};

TEST_F(ImagesOnTheBus, PlugImageBlankManyAndForeignIds) {
    TokenOptions o;
    o.framing = Framing::Ccid;
    VToken image = bus().PlugImage(PreparedImage(TwoApps()), o);
    ASSERT_TRUE(image.Valid());
    std::vector<uint8_t> value;
    // File records are keyed by "fs/" and the path; 2003 is the folder of the entry with index 3.
    EXPECT_TRUE(image.Record("fs/3F00/2003/A002", value));
    usb_init();
    usb_dev_handle* h = usb_open(FindDevice(image));
    ASSERT_NE(nullptr, h);
    // The card must be powered on before the first exchange in CCID framing.
    ASSERT_TRUE(CcidPowerOn(h));
    EXPECT_EQ("DE AD BE EF 90 00", Exchange(h, Framing::Ccid, Unhex("80 FC 02 00 04")));
    EXPECT_EQ("01 01", Exchange(h, Framing::Ccid, Unhex("00 CA 01 88 00")).substr(0, 5));
    usb_close(h);

    VToken blank = bus().PlugBlank();
    ASSERT_TRUE(blank.Valid());
    EXPECT_FALSE(blank.Record("fs/3F00", value));
    h = usb_open(FindDevice(blank));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("6A 82", Exchange(h, Framing::BulkOnly, Unhex("00 A4 00 00 02 3F 00")));
    usb_close(h);

    TokenOptions many;
    many.busDirname = "004";
    std::vector<VToken> eleven = bus().PlugMany(11, many);
    ASSERT_EQ(11u, eleven.size());
    // libusb 0.1 keeps its device lists as they were at the last scan, so the new tokens appear
    // only after another one.
    usb_find_busses();
    usb_find_devices();
    std::set<std::string> files, serials;
    for (usb_bus* b = usb_busses; b; b = b->next) {
        // The image and the blank token are still plugged, so only devices on the requested bus
        // are counted.
        if (std::string(b->dirname) != "004") continue;
        for (struct usb_device* d = b->devices; d; d = d->next) {
            files.insert(d->filename);
            usb_dev_handle* dh = usb_open(d);
            char serial[64] = {};
            if (dh) usb_get_string_simple(dh, d->descriptor.iSerialNumber, serial, sizeof serial);
            serials.insert(serial);
            if (dh) usb_close(dh);
        }
    }
    EXPECT_EQ(11u, files.size());
    // A set folds duplicates: two tokens sharing a serial would leave ten.
    EXPECT_EQ(11u, serials.size());
    EXPECT_EQ(1u, files.count("012"));

    const uint16_t fifth = UnlistedProductId();
    for (uint16_t id : qv::settings::kUsbProductIds) EXPECT_NE(id, fifth);
    TokenOptions foreign;
    // The sum is an int, so it is cast back to the 16-bit id.
    foreign.vendorId = uint16_t(qv::settings::kUsbVendorId + 1);
    foreign.productId = fifth;
    VToken other = bus().Plug(foreign);
    ASSERT_TRUE(other.Valid());
    struct usb_device* d = FindDevice(other);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(foreign.vendorId, d->descriptor.idVendor);
    EXPECT_EQ(fifth, d->descriptor.idProduct);
}
