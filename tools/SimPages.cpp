/*
 * Builds the simulator's HTTP responses and the HTML pages that go in them. response() wraps any
 * body in a status line and header lines, always ending with a Content-Length taken from the body
 * and "Connection: close". The page functions return body text only, which callers then hand to
 * response(). Values put into pages are inserted as given, with no escaping beyond the quote
 * characters the page itself writes.
 */
#include "SimPages.h"

#include <cstdio>

#include "SimText.h"

namespace tavexsim {

// Headers come in this order: status, the optional Server, the caller's extra lines, the optional
// Content-Type, then Content-Length and Connection. For example, status "200 OK" with no server,
// type "text/plain" and body "OK\n" gives a head ending in "Content-Length: 3\r\nConnection:
// close\r\n\r\n".
HttpReply SimPages::response(const std::string& status, const std::string& server,
                             const std::string& contentType, const std::string& body,
                             const std::string& extraHeaders) {
    HttpReply r;
    r.head = "HTTP/1.1 " + status + "\r\n";
    if (!server.empty()) r.head += "Server: " + server + "\r\n";
    r.head += extraHeaders;
    if (!contentType.empty()) r.head += "Content-Type: " + contentType + "\r\n";
    r.head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    r.body = body;
    return r;
}

std::string SimPages::page0(const std::string& clientIp, const std::string& gateway,
                            QuoteForm quotes) {
    // The same character opens and closes both v46ip and v4serip, so with Apostrophe the script
    // reads v46ip='...';v4serip='...';.
    const char* q = quotes == QuoteForm::Apostrophe ? "'" : "\"";
    return std::string("<html><head><title>Network login</title></head>\n<body>\n") +
           "<!--TavexWebLoginID_0.htm-->\n<script type=\"text/javascript\">\nv46ip=" + q +
           clientIp + q + ";v4serip=" + q + gateway + q +
           ";\n</script>\n<form name=\"f1\" method=\"post\" action=\"/\">\n"
           "<input name=\"DDDDD\" type=\"text\"><input name=\"upass\" type=\"password\">\n"
           "<input type=\"submit\" value=\"Login\">\n</form>\n</body></html>\n";
}

std::string SimPages::statusPage(int64_t minutes, uint64_t trafficKiB) {
    // Figures padded with blanks, the way gateways fill fixed-width fields.
    char time[32], flow[32];
    // %-10 left-aligns each number in a ten-character field padded on the right, so 42 minutes
    // becomes "42" followed by eight blanks; longer numbers are not cut.
    std::snprintf(time, sizeof time, "%-10lld", static_cast<long long>(minutes));
    std::snprintf(flow, sizeof flow, "%-10llu", static_cast<unsigned long long>(trafficKiB));
    return statusPage(time, flow);
}

std::string SimPages::statusPage(const std::string& time, const std::string& flow) {
    return std::string("<html><head><title>Online</title></head>\n<body>\n") +
           "<!--TavexWebLoginID_1.htm-->\n<script type=\"text/javascript\">\ntime='" + time +
           "';flow='" + flow + "';fsele=1;fee='0';xsele=0;\n</script>\n" +
           "<a href=\"/F.htm\">Logout</a>\n</body></html>\n";
}

std::string SimPages::successPage() {
    return "<html><head><title>Login succeeded</title></head>\n<body>\n"
           "<!--TavexWebLoginID_3.htm-->\n<p>You are logged in.</p>\n</body></html>\n";
}

// The page is assembled in UTF-8 and converted as a whole only when a charset is named, so its
// meta tag names that charset.
std::string SimPages::resultPage(const LoginAnswer& a, bool& encodingFailed) {
    encodingFailed = false;
    std::string head = "<html><head>";
    if (!a.charset.empty())
        head +=
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + a.charset + "\">";
    head += "<title>Login result</title></head>\n<body>\n<!--TavexWebLoginID_2.htm-->\n";
    // Field order matters to a reader that searches "msga='" before "pmsga=": msga comes first.
    std::string fields = "<script type=\"text/javascript\">\n";
    // Msg is written without quotes and is left out entirely when empty; msga is always present in
    // apostrophes, even when empty.
    if (!a.msg.empty()) fields += "Msg=" + a.msg + ";";
    fields += "time='0';flow='0';fsele=0;mcode = 0;msga='" + a.msga + "';xip=" + a.xip +
              ";mac=" + a.mac + ";va=0;";
    // pmsga goes after msga without quotes; the scenario reader has already turned any non-text
    // value into compact JSON.
    if (a.pmsga) fields += "pmsga=" + *a.pmsga + ";";
    fields += "\n</script>\n</body></html>\n";
    std::string page = head + fields;
    if (a.charset.empty()) return page;
    auto encoded = text::convert(page, "UTF-8", a.charset);
    // When conversion fails, the UTF-8 text is returned and encodingFailed is set; the meta tag
    // inside it still names a.charset.
    if (!encoded) {
        encodingFailed = true;
        return page;
    }
    return *encoded;
}

std::string SimPages::openPage() {
    return "<html><head><title>Welcome</title></head>\n<body>\n<h1>Welcome</h1>\n"
           "<p>An ordinary web page: nothing stands between this network and the world.</p>\n"
           "</body></html>\n";
}

std::string SimPages::logoutPage() {
    return "<html><head><title>Logged out</title></head>\n<body>\n<p>You are logged out.</p>\n"
           "</body></html>\n";
}

std::string SimPages::notFoundPage() {
    return "<html><head><title>Not found</title></head>\n<body>\n<p>Not found.</p>\n"
           "</body></html>\n";
}

}  // namespace tavexsim
