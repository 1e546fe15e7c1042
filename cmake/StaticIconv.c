// Linked into every program of a static build with -Wl,--wrap=iconv_open,--wrap=iconv,
// --wrap=iconv_close. The C library converts most character sets with modules it loads at run
// time, which a static program cannot count on (a router has none): a gateway's result page
// declared as gb2312 would then not be converted, and its markers not found. Pages in GB2312,
// GBK or GB18030's two-byte part are therefore decoded to UTF-8 here, from a table generated at
// build time (gbk-table.py); every other pair of character sets goes to the C library as before.
#include <errno.h>
#include <iconv.h>
#include <stddef.h>
#include <stdint.h>
#include <strings.h>

extern const uint16_t tavex_gbk_table[126 * 191];

iconv_t __real_iconv_open(const char* to, const char* from);
size_t __real_iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
int __real_iconv_close(iconv_t cd);
iconv_t __wrap_iconv_open(const char* to, const char* from);
size_t __wrap_iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
int __wrap_iconv_close(iconv_t cd);

// The one descriptor of the built-in decoder: it keeps no state between calls.
static char gbkToUtf8;
#define GBK_TO_UTF8 ((iconv_t)&gbkToUtf8)

static int oneOf(const char* name, const char* const* names) {
    for (; *names; ++names)
        if (strcasecmp(name, *names) == 0) return 1;
    return 0;
}

iconv_t __wrap_iconv_open(const char* to, const char* from) {
    static const char* const utf8[] = {"utf-8", "utf8", NULL};
    static const char* const gbk[] = {"gb2312", "gbk", "gb18030", "euc-cn", "euccn", "cp936",
                                      "ms936", "csgb2312", "x-gbk", NULL};
    if (to && from && oneOf(to, utf8) && oneOf(from, gbk)) return GBK_TO_UTF8;
    return __real_iconv_open(to, from);
}

static size_t fail(int error) {
    errno = error;
    return (size_t)-1;
}

size_t __wrap_iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
    if (cd != GBK_TO_UTF8) return __real_iconv(cd, in, inLeft, out, outLeft);
    if (!in || !*in || !inLeft) return 0;  // a reset: there is no shift state
    if (!out || !*out || !outLeft) return fail(E2BIG);
    while (*inLeft > 0) {
        const unsigned char* s = (const unsigned char*)*in;
        unsigned code;
        size_t used;
        if (s[0] < 0x80) {
            code = s[0];
            used = 1;
        } else if (s[0] == 0x80 || s[0] == 0xFF) {
            return fail(EILSEQ);
        } else if (*inLeft < 2) {
            return fail(EINVAL);  // the input ends inside a character
        } else if (s[1] < 0x40 || s[1] > 0xFE ||
                   (code = tavex_gbk_table[(s[0] - 0x81) * 191 + (s[1] - 0x40)]) == 0) {
            return fail(EILSEQ);  // four-byte GB18030 sequences included: not in the table
        } else {
            used = 2;
        }
        const size_t need = code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
        if (*outLeft < need) return fail(E2BIG);
        unsigned char* d = (unsigned char*)*out;
        if (need == 1) {
            d[0] = (unsigned char)code;
        } else if (need == 2) {
            d[0] = (unsigned char)(0xC0 | (code >> 6));
            d[1] = (unsigned char)(0x80 | (code & 0x3F));
        } else {
            d[0] = (unsigned char)(0xE0 | (code >> 12));
            d[1] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
            d[2] = (unsigned char)(0x80 | (code & 0x3F));
        }
        *in += used;
        *inLeft -= used;
        *out += need;
        *outLeft -= need;
    }
    return 0;
}

int __wrap_iconv_close(iconv_t cd) {
    if (cd == GBK_TO_UTF8) return 0;
    return __real_iconv_close(cd);
}
