/*
 * Checks the string, byte order, parsing and PIN helpers against tables of inputs and expected
 * results, then the linked list and the array holder. Output buffers are filled with '#'
 * beforehand where a refused call must leave them alone, so a stray write shows in the comparison.
 * SCOPED_TRACE adds the row's name to a failure. Items count their destructor calls in an int of
 * the test, which makes visible who deletes a list element and when.
 */
#include "share/source/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "share/source/byte_reader.h"
#include "share/source/ddlist.h"

namespace {

TEST(Utils, PadCopyString) {
    struct Case {
        const char* name;
        const char* text;
        int result;
        const char* field;  // 8 bytes after the call
    };
    // Text that does not fit is refused as a whole, not cut: nine characters for a field of 8
    // return 0 and leave the '#' bytes in place.
    const Case cases[] = {
        {"short text is blank padded", "abc", 1, "abc     "},
        {"exactly the width, no zero", "abcdefgh", 1, "abcdefgh"},
        {"one longer leaves the field", "abcdefghi", 0, "########"},
        {"empty text gives blanks", "", 1, "        "},
        {"null text leaves the field", nullptr, 0, "########"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char field[9];
        std::memset(field, '#', 8);
        // The guard byte behind the field catches a terminating zero, which this format does not
        // have.
        field[8] = 'Z';
        EXPECT_EQ(c.result, PadCopyString(field, c.text, 8));
        EXPECT_EQ(0, std::memcmp(field, c.field, 8));
        EXPECT_EQ('Z', field[8]);
    }
}

TEST(Utils, BoundedCopyAndAppend) {
    struct CopyCase {
        const char* name;
        int capacity;
        const char* text;
        int result;
        const char* stored;
    };
    // A complete copy counts its zero, so "abcdef" returns 6 + 1 = 7. A cut copy returns only the
    // characters kept, 3 for capacity 4, so a caller can tell the two apart.
    const CopyCase copies[] = {
        {"cut to capacity 4", 4, "abcdef", 3, "abc"},
        {"fits exactly with its zero", 7, "abcdef", 7, "abcdef"},
        {"capacity 1 keeps only the zero", 1, "abcdef", 0, ""},
        {"null text stores empty", 5, nullptr, 0, ""},
        {"capacity 0 writes nothing", 0, "abc", 0, "#######"},
        {"negative capacity writes nothing", -3, "abc", 0, "#######"},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        char buf[8];
        // Seven marks and a zero keep buf a valid C string even when the call writes nothing,
        // which EXPECT_STREQ relies on.
        std::memset(buf, '#', 7);
        buf[7] = '\0';
        EXPECT_EQ(c.result, StrCopyBounded(buf, c.capacity, c.text));
        EXPECT_STREQ(c.stored, buf);
    }
    EXPECT_EQ(0, StrCopyBounded(nullptr, 4, "a"));

    struct AppendCase {
        const char* name;
        int capacity;
        const char* start;
        const char* text;
        int result;
        const char* stored;
    };
    // An append is all or nothing: 3 + 3 characters and the zero need 7, so capacity 6 returns 0
    // and keeps "abc". Null text is no refusal; it returns 1 with the start text unchanged. With
    // capacity 2 the end of "abc" lies outside the permitted range, which is refused as well.
    const AppendCase appends[] = {
        {"fits", 8, "abc", "def", 7, "abcdef"},
        {"fits exactly", 7, "abc", "def", 7, "abcdef"},
        {"one too long: nothing appended", 6, "abc", "def", 0, "abc"},
        {"null text", 8, "abc", nullptr, 1, "abc"},
        {"capacity 0", 0, "abc", "d", 0, "abc"},
        {"no zero within capacity", 2, "abc", "d", 0, "abc"},
    };
    for (const auto& c : appends) {
        SCOPED_TRACE(c.name);
        char buf[16] = {0};
        std::strcpy(buf, c.start);
        EXPECT_EQ(c.result, StrAppendBounded(c.capacity, buf, c.text));
        EXPECT_STREQ(c.stored, buf);
    }
    EXPECT_EQ(0, StrAppendBounded(8, nullptr, "a"));
}

TEST(Utils, HexEncode) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x10};
    struct Case {
        const char* name;
        uint32_t capacity;
        int result;
        uint32_t length;
        const char* text;
    };
    // The length goes in as the capacity and comes back as the number of digits without the zero.
    // Three bytes need 6 + 1 = 7 places; on a refusal the length keeps the capacity passed in and
    // the text stays untouched.
    const Case cases[] = {
        {"room for digits and zero", 7, 1, 6, "00AB10"},
        {"no room for the zero", 6, 0, 6, "#########"},
        {"far too small", 2, 0, 2, "#########"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char text[10];
        std::memset(text, '#', 9);
        text[9] = '\0';
        uint32_t length = c.capacity;
        EXPECT_EQ(c.result, HexEncode(bytes, 3, text, &length));
        EXPECT_EQ(c.length, length);
        EXPECT_STREQ(c.text, text);
    }
    uint8_t twenty[20];
    // The sum passes 0xFF at i = 16, so the cast wraps the last four bytes to 00 to 03. The 41
    // places of text are exactly 2 * 20 digits and the zero.
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(0xF0 + i);
    char text[41];
    uint32_t length = sizeof text;
    ASSERT_EQ(1, HexEncode(twenty, 20, text, &length));
    EXPECT_EQ(40u, length);
    EXPECT_EQ(std::string("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF00010203"), text);
    EXPECT_EQ(0, HexEncode(nullptr, 1, text, &length));
    EXPECT_EQ(0, HexEncode(twenty, 1, nullptr, &length));
    EXPECT_EQ(0, HexEncode(twenty, 1, text, nullptr));
}

TEST(Utils, BytesAndOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one byte", {1}, {1}},
        {"even", {1, 2, 3, 4}, {4, 3, 2, 1}},
        {"odd keeps the middle", {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> a = c.in, b = c.in;
        ReverseBytes(a.data(), static_cast<uint32_t>(a.size()));
        // ReverseBytes and ReverseBuffer have to agree on each row, including the empty one, where
        // data() may be null and the size is 0.
        ReverseBuffer(b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(c.out, a);
        EXPECT_EQ(c.out, b);
    }
    // SwapLE32 turns host order into stored (little-endian) order: the bytes in memory say so.
    uint32_t stored = SwapLE32(0x11223344u);
    uint8_t le[4];
    std::memcpy(le, &stored, 4);
    EXPECT_EQ(0x44, le[0]);
    EXPECT_EQ(0x11, le[3]);
    uint16_t stored16 = SwapLE16(0xA1B2u);
    std::memcpy(le, &stored16, 2);
    EXPECT_EQ(0xB2, le[0]);
    EXPECT_EQ(0x11223344u, SwapLE32(SwapLE32(0x11223344u)));

    // The expected values come from memcpy, so the loads are checked for host byte order and the
    // test holds on either kind of host.
    uint8_t raw[7] = {0, 0x78, 0x56, 0x34, 0x12, 0, 0};
    uint32_t expect32;
    std::memcpy(&expect32, raw + 1, 4);
    EXPECT_EQ(expect32, LoadU32(raw + 1));  // unaligned address
    uint16_t expect16;
    std::memcpy(&expect16, raw + 3, 2);
    EXPECT_EQ(expect16, LoadU16(raw + 3));
}

TEST(Utils, ByteReaderNeverOverreads) {
    const uint8_t data[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
    // The reads take 1, 2 and 4 bytes: 01, then 34 12 as 0x1234, then 78 56 34 12 as 0x12345678.
    // That leaves one of the eight bytes for the refusals below.
    ByteReader r(data, sizeof data);
    uint8_t b;
    uint16_t w;
    uint32_t d;
    const uint8_t* p;
    ASSERT_TRUE(r.u8(b));
    EXPECT_EQ(0x01, b);
    ASSERT_TRUE(r.u16le(w));
    EXPECT_EQ(0x1234, w);
    ASSERT_TRUE(r.u32le(d));
    EXPECT_EQ(0x12345678u, d);
    EXPECT_EQ(1u, r.left());
    EXPECT_FALSE(r.u16le(w));  // one byte left: a failed read consumes nothing
    EXPECT_FALSE(r.bytes(p, 2));
    ASSERT_TRUE(r.bytes(p, 1));
    EXPECT_EQ(0xAA, *p);
    EXPECT_FALSE(r.u8(b));
    // Starts at the second byte, so 34 12 78 56 read with the high byte first gives 0x34127856.
    ByteReader be(data + 1, 4);
    ASSERT_TRUE(be.u32be(d));
    EXPECT_EQ(0x34127856u, d);
    // A null pointer counts as no data, whatever length comes with it.
    ByteReader empty(static_cast<const uint8_t*>(nullptr), 10);
    EXPECT_EQ(0u, empty.left());
}

TEST(Utils, SplitAndPinStrength) {
    struct SplitCase {
        const char* name;
        const char* line;
        int result;
        std::vector<std::string> words;
    };
    // A quote groups words only where a word begins; inside ab"c it is an ordinary character. The
    // result is 0 when no word was found.
    const SplitCase splits[] = {
        {"quoted word keeps its blank", "a \"b c\" d", 1, {"a", "b c", "d"}},
        {"tabs and runs of blanks", "\t x \t\ty  ", 1, {"x", "y"}},
        {"blank-only quoted word dropped", "a \" \t\" b", 1, {"a", "b"}},
        {"unmatched quote takes the rest", "a \"b c", 1, {"a", "b c"}},
        {"quote inside a word", "ab\"c d", 1, {"ab\"c", "d"}},
        {"empty line", "", 0, {}},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words;
        EXPECT_EQ(c.result, SplitQuotedArgs(c.line, words));
        EXPECT_EQ(c.words, words);
    }

    struct PinCase {
        const char* name;
        const char* text;
        int result;
    };
    // The rows bracket the lengths at which the class changes. Digits alone go from -1 at 8 to 0
    // at 17, digits with symbols from 0 at 8 to 1 at 9, and symbols with both letter cases from 0
    // at 4 to 1 at 5. Digits with both cases reach 1 at 4 already.
    const PinCase pins[] = {
        {"three characters", "a1!", -1},
        {"eight digits", "12345678", -1},
        {"seventeen digits", "12345678901234567", 0},
        {"digits and one letter case", "1234abcd", 0},
        {"17 digits and lower case", "1234567890abcdefg", 1},
        {"9 symbols and digits", "12345678!", 1},
        {"8 symbols and digits", "1234567!", 0},
        {"symbols upper lower, 5", "Ab!cD", 1},
        {"symbols upper lower, 4", "Ab!c", 0},
        {"digits and both cases", "aB1c", 1},
        {"high bytes join no class", "\xC3\xA4\xC3\xB6\xC3\xBC", -1},
    };
    for (const auto& c : pins) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, ClassifyPinStrength(c.text, static_cast<int>(std::strlen(c.text))));
    }
    // The length argument decides, not the zero of the text: length 0 is rated -1 although four
    // letters are there.
    EXPECT_EQ(-1, ClassifyPinStrength("abcd", 0));
}

// The counter belongs to the test and is reached by pointer, so it can still be read after the
// item is gone.
struct Item {
    explicit Item(int v, int* deleted) : value(v), deletedCount(deleted) {}
    ~Item() { ++*deletedCount; }
    int value;
    int* deletedCount;
    QV_DLIST_LINKS(Item);
};

std::vector<int> Walk(const DList<Item>& list) {
    std::vector<int> out;
    for (Item* p = list.First(); p; p = list.Next(p)) out.push_back(p->value);
    return out;
}

TEST(Utils, DList) {
    int deleted = 0;
    struct Case {
        const char* name;
        int unlink;  // index of the element to unlink of 0, 1, 2
        std::vector<int> left;
    };
    const Case cases[] = {
        {"middle", 1, {10, 12}},
        {"head", 0, {11, 12}},
        {"tail", 2, {10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DList<Item> list;
        EXPECT_EQ(nullptr, list.First());
        EXPECT_EQ(0ul, list.Entries());
        Item* items[3];
        for (int i = 0; i < 3; ++i) list.Append(items[i] = new Item(10 + i, &deleted));
        EXPECT_EQ((std::vector<int>{10, 11, 12}), Walk(list));
        list.Unlink(items[c.unlink]);
        EXPECT_EQ(c.left, Walk(list));
        EXPECT_EQ(2ul, list.Entries());
        EXPECT_EQ(nullptr, items[c.unlink]->m_prev);
        EXPECT_EQ(nullptr, items[c.unlink]->m_next);
        list.Unlink(items[c.unlink]);  // not linked any more: nothing changes
        EXPECT_EQ(c.left, Walk(list));
        // Unlink hands the element back to the caller without deleting it. Each round thus counts
        // one deletion here and two by the list's destructor, 3 * 3 = 9 in all.
        delete items[c.unlink];
    }
    EXPECT_EQ(9, deleted);  // the two left in each list went with the list

    deleted = 0;
    {
        DList<Item> list;
        for (int i = 0; i < 4; ++i) list.Append(new Item(i, &deleted));
        // Removing during a walk: take the successor first.
        for (Item* p = list.First(); p;) {
            // Delete destroys p, so its link could not be read afterwards. The walk removes 0 and
            // 2 and leaves 1 and 3.
            Item* next = list.Next(p);
            if (p->value % 2 == 0) list.Delete(p);
            p = next;
        }
        EXPECT_EQ((std::vector<int>{1, 3}), Walk(list));
        EXPECT_EQ(2, deleted);
        // Deletes the two items left, 2 + 2 = 4. The count is checked again after the scope to
        // show that the list's destructor deletes nothing twice.
        list.ClearAndDestroy();
        EXPECT_EQ(nullptr, list.First());
        EXPECT_EQ(4, deleted);
    }
    EXPECT_EQ(4, deleted);
}

TEST(Utils, ArrayHolderFreesItsBuffer) {
    // Run under the sanitizer flavour this shows a leak or a mismatched delete at once.
    ArrayHolder empty;
    EXPECT_EQ(nullptr, empty.Get());
    ArrayHolder holder(new unsigned char[32]);
    ASSERT_NE(nullptr, holder.Get());
    holder.Get()[31] = 1;
    unsigned char* p = new unsigned char[4];
    // Takes the pointer by reference: it is null afterwards, so the test has nothing left to free.
    DeleteArray(p);
    EXPECT_EQ(nullptr, p);
}

}  // namespace
