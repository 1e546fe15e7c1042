// A static build decodes the gateway's GB2312/GBK pages itself: the engine's conversion gives the
// right UTF-8 and the right failures, and no conversion module of the C library is loaded for it
// (a router has none to load).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "TavexAuth.h"

namespace {

struct Case {
    const char* name;  // the charset as a page declares it
    std::string bytes;
    int result;
    std::string utf8;
};

std::string convert(const char* from, const std::string& bytes, int& result, size_t size = 256) {
    std::string out(size, '\xff');
    result = TavexAuth::convertCharset(from, "utf-8", bytes.data(), bytes.size(), out.data(), size);
    return std::string(out.c_str());
}

TEST(StaticIconv, DecodesTheGbkFamilyAndRefusesWhatIsNotInIt) {
    const Case cases[] = {
        // 欠费 (owing) and 账户 (account), as the gateway's messages send them
        {"gb2312", "\xC7\xB7\xB7\xD1", 0, "\xE6\xAC\xA0\xE8\xB4\xB9"},
        {"GB2312", "Msg=01 \xD5\xCB\xBB\xA7;", 0, "Msg=01 \xE8\xB4\xA6\xE6\x88\xB7;"},
        {"gbk", "\x81\x40", 0, "\xE4\xB8\x82"},         // U+4E02, the table's first cell
        {"EUC-CN", "abc", 0, "abc"},                    // ASCII passes as it is
        {"gb18030", "\xA1\xA1", 0, "\xE3\x80\x80"},     // U+3000, ideographic space
        {"gb2312", "\xC7", -1, ""},                     // ends inside a character
        {"gb2312", "ok\xC7\x7F", -1, "ok"},             // 0x7F is never a trail byte
        {"gbk", "\xFF\xA1", -1, ""},                    // 0xFF is never a lead byte
        {"gb18030", "\x81\x30\x81\x30", -1, ""},        // a four-byte sequence: not decoded
    };
    for (const Case& c : cases) {
        int result = 0;
        const std::string got = convert(c.name, c.bytes, result);
        EXPECT_EQ(result, c.result) << c.name << " " << c.utf8;
        EXPECT_EQ(got, c.utf8) << c.name;
    }
    // A destination too small for the whole text: a failure, never a write past it.
    int result = 0;
    EXPECT_EQ(convert("gb2312", "\xC7\xB7\xB7\xD1", result, 4), "\xE6\xAC\xA0");
    EXPECT_EQ(result, -1);
}

TEST(StaticIconv, OtherCharsetsStillGoToTheCLibrary) {
    int result = 0;
    // UCS-2 is built into the C library: no module to load.
    EXPECT_EQ(convert("UCS-2LE", std::string("c\0a\0f\0\xE9\0", 8), result), "caf\xC3\xA9");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(convert("no-such-set", "a", result), "");
    EXPECT_EQ(result, -1);
}

// In a child process: what this one loaded for other reasons stays out of the picture.
TEST(StaticIconv, NoConversionModuleIsLoaded) {
    EXPECT_EXIT(
        {
            int result = 0;
            convert("gb2312", "\xC7\xB7\xB7\xD1", result);
            std::ifstream maps("/proc/self/maps");
            std::string line;
            bool module = false;
            while (std::getline(maps, line))
                if (line.find("/gconv/") != std::string::npos && line.find(".so") != std::string::npos) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                    module = true;
                }
            std::fflush(stderr);
            std::_Exit(result == 0 && maps.eof() && !module ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
