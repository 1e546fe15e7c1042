// The pages and answers the simulated gateway and probe host send, as whole HTTP responses.
#pragma once

#include <cstdint>
#include <string>

#include "SimTypes.h"

namespace tavexsim {

// An HTTP response kept in two parts so that misbehaving deliveries can cut or stretch either.
struct HttpReply {
    std::string head;  // status line and header lines, through the empty line
    std::string body;
    std::string bytes() const { return head + body; }
};

class SimPages {
  public:
    // status text as in "200 OK"; `server` empty leaves the Server header out; extra header
    // lines end with CR LF each.
    static HttpReply response(const std::string& status, const std::string& server,
                              const std::string& contentType, const std::string& body,
                              const std::string& extraHeaders = {});

    static std::string page0(const std::string& clientIp, const std::string& gateway,
                             QuoteForm quotes);
    static std::string statusPage(int64_t minutes, uint64_t trafficKiB);
    // The same page with the two figures written as given, between the quotes.
    static std::string statusPage(const std::string& time, const std::string& flow);
    static std::string successPage();
    // The result page, encoded in answer.charset when one is set; `encodingFailed` tells when
    // the text had no form in that charset (the page then goes out in UTF-8).
    static std::string resultPage(const LoginAnswer& answer, bool& encodingFailed);
    static std::string openPage();
    static std::string logoutPage();
    static std::string notFoundPage();
};

}  // namespace tavexsim
