// The gateway's answer to a login: the success page, or a result page with a code and details.
#include <iconv.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <vector>

#include "EngineResult.h"
#include "TavexAuth.h"

using namespace engine_result;

namespace {

// evaluateLoginResult checks these in this order: a page with the first marker is read for its
// code fields, and a page with only the second is taken as success outright.
constexpr char kResultMarker[] = "<!--TavexWebLoginID_2.htm-->";
constexpr char kSuccessMarker[] = "<!--TavexWebLoginID_3.htm-->";

// A member's text; anything that is not a text, a number, a boolean or null counts as absent.
std::string textOf(const Json::Value& v) {
    // jsoncpp turns numbers and booleans into their text and null into an empty string, so a
    // missing member gives an empty message.
    if (v.isString() || v.isNumeric() || v.isBool() || v.isNull()) return v.asString();
    return std::string();
}

}  // namespace

// Converts length bytes of source in one iconv call into destination, which is zeroed first.
// Returns 0 only when all input was converted; returns -1 on a bad argument, an unknown charset
// pair, an invalid or incomplete sequence, or a destination too small.
int TavexAuth::convertCharset(const char* from, const char* to, const char* source, size_t length,
                              char* destination, size_t size) {
    if (!destination || size == 0) return -1;
    std::memset(destination, 0, size);
    // Because the memset has already run, a null name or source still leaves an empty string in
    // destination.
    if (!from || !to || !source) return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* in = const_cast<char*>(source);
    size_t inLeft = length;
    char* out = destination;
    size_t outLeft = size - 1;  // a terminating zero always remains
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    // A positive count of irreversible conversions still counts as success; only an error or
    // unconverted input gives -1.
    return (r == static_cast<size_t>(-1) || inLeft != 0) ? -1 : 0;
}

// Maps the page's Msg code to a result. A code shorter than two characters or one not listed means
// success, 00 and 01 are read through msga and pmsga, and the table's codes map directly, some
// also recording the bound address.
int TavexAuth::decideLoginCode(const std::string& msg, const std::string& msga,
                               const std::string& xip, const std::string& mac,
                               const std::string& /*mcode*/, const std::string& pmsga) {
    if (msg.size() < 2) return kSuccess;
    // For 00 and 01, msga picks the refusal: empty gives invalid account or password, error0 to
    // error2 give the three fixed refusals, and any other text is kept as the gateway's own
    // message.
    if (msg == "00" || msg == "01") {
        int result;
        if (msga.empty()) {
            result = kInvalidAccountOrPassword;
        } else if (msga == "error0") {
            result = kIpNotAllowed;
        } else if (msga == "error1") {
            result = kAccountNotAllowed;
        } else if (msga == "error2") {
            result = kPasswordChangeNotAllowed;
        } else {
            message = msga;
            result = kPortalMessage;
        }
        // pmsga is read as a JSON array of objects keyed by the Msg code, each mapping msga (or
        // "empty" when msga is empty) to a text. For example, msg 01, msga error1 and
        // [{"01":{"error1":"x"}}] give kPortalMessage with message x.
        if (!pmsga.empty()) {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value root;
            std::string errors;
            reader->parse(pmsga.data(), pmsga.data() + pmsga.size(), &root, &errors);
            // A null root has size 0, so the loop is skipped and the result msga chose stands.
            if (root.isArray() || root.isNull()) {
                for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
                    Json::Value element = root[i];
                    Json::Value byCode =
                        element.isObject() ? element.get(msg, Json::Value()) : Json::Value();
                    Json::Value text =
                        byCode.isObject() ? byCode.get(msga.empty() ? "empty" : msga, Json::Value())
                                          : Json::Value();
                    message = textOf(text);
                    result = kPortalMessage;
                }
            }
        }
        return result;
    }
    static const struct {
        const char* code;
        int result;
    } table[] = {{"02", kAccountTiedUp},   {"03", kAppointedIp},      {"04", kChargeOrTrafficOver},
                 {"05", kAccountBreakOff}, {"06", kSystemBufferFull}, {"08", kTiedUpCannotAmend},
                 {"09", kPasswordsDiffer}, {"10", kPasswordChanged},  {"11", kAppointedMac}};
    for (const auto& row : table) {
        if (msg != row.code) continue;
        // Codes 02 and 03 keep the address the page names, and 02 and 11 keep its MAC address, for
        // getBoundIp and getBoundMac.
        if (row.result == kAccountTiedUp || row.result == kAppointedIp) boundIp = xip;
        if (row.result == kAccountTiedUp || row.result == kAppointedMac) boundMac = mac;
        return row.result;
    }
    // A two-character code outside 00, 01 and the table, such as 07, counts as success.
    return kSuccess;
}

// Clears the previous message and bound addresses, converts the page to UTF-8 when it names a
// charset, then decides by marker. A null page, or one with neither marker, gives kNoPortal; any
// success starts the update report.
int TavexAuth::evaluateLoginResult(const char* page) {
    message.clear();
    boundIp.clear();
    boundMac.clear();
    if (!page) return kNoPortal;
    size_t n = std::strlen(page);
    char work[kWorkSize];
    std::string charset = findStringBetween(page, "charset=", "\"", work, kWorkSize);
    // Sized at twice the page length plus a terminating zero. When the conversion fails, only the
    // part written before the failure is searched, so such a page may match no marker and give
    // kNoPortal.
    std::vector<char> converted(2 * n + 1, '\0');
    if (!charset.empty()) {
        convertCharset(charset.c_str(), "utf-8", page, n, converted.data(), converted.size());
    } else {
        // Copying n + 1 bytes brings along the page's own terminating zero.
        std::memcpy(converted.data(), page, n + 1);
    }
    const char* text = converted.data();
    int result;
    if (std::strstr(text, kResultMarker)) {
        auto field = [&](const char* begin, const char* end) {
            return findStringBetween(text, begin, end, work, kWorkSize);
        };
        // Each field is the text between its two markers, cut at 255 bytes and empty when a marker
        // is missing; "Msg=02;time" gives msg 02.
        std::string msg = field("Msg=", ";time");
        std::string msga = field("msga='", "';");
        std::string xip = field("xip=", ";mac");
        std::string mac = field("mac=", ";va");
        std::string mcode = field("mcode = ", ";");
        std::string pmsga = field("pmsga=", ";");
        result = decideLoginCode(msg, msga, xip, mac, mcode, pmsga);
        // A result page whose code counts as success starts the report just as the success page
        // does.
        if (result == kSuccess) startUpdateReport();
    } else if (std::strstr(text, kSuccessMarker)) {
        startUpdateReport();
        result = kSuccess;
    } else {
        result = kNoPortal;
    }
    return result;
}
