// The login: status check, discovery when needed, and the signed TLS request.
#include <mbedtls/md5.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>

#include "EngineResult.h"
#include "NetTime.h"
#include "TavexAuth.h"

using namespace engine_result;

namespace {

constexpr char kFormTemplate[] = "DDDDD=%s&upass=%s&%s&0MKKey=%s&ssid=%s&ver=%s";
constexpr char kMKKey[] = "8704929174";
constexpr char kUipPrefix[] = "va5=1.2.3.4.";
constexpr char kSalt[] = "qwxnpk318";

// Lets a login that ends before it needs the gateway's time (a failed connection, a refused
// certificate) stop the time query: its future would otherwise hold the return for up to 3 s.
class QueryStop {
  public:
    QueryStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~QueryStop() {
        if (fd_ >= 0) ::close(fd_);
    }
    QueryStop(const QueryStop&) = delete;
    QueryStop& operator=(const QueryStop&) = delete;
    int fd() const { return fd_; }
    void raise() const {
        if (fd_ < 0) return;
        const uint64_t one = 1;
        // Only a full counter refuses a write, and then the query has been told already.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

  private:
    int fd_;
};

// Raises the stop when it goes, which is before the query's future (declared earlier) waits.
struct RaiseOnReturn {
    const QueryStop& stop;
    ~RaiseOnReturn() { stop.raise(); }
};
constexpr char kDemoAccount[] = "tst.user";

// Short names of the gateway's refusals, for the failure detail.
const char* refusalName(int code) {
    switch (code) {
        case kIpNotAllowed:
            return "this address may not log in";
        case kAccountNotAllowed:
            return "the account may not log in";
        case kPasswordChangeNotAllowed:
            return "the password may not be changed";
        case kInvalidAccountOrPassword:
            return "invalid account or password";
        case kAccountTiedUp:
            return "the account is tied to another device";
        case kAppointedIp:
            return "the account is bound to another IP address";
        case kChargeOrTrafficOver:
            return "charge or traffic used up";
        case kAccountBreakOff:
            return "the account is suspended";
        case kSystemBufferFull:
            return "the gateway is full";
        case kTiedUpCannotAmend:
            return "tied up, cannot be amended";
        case kPasswordsDiffer:
            return "the new passwords differ";
        case kPasswordChanged:
            return "the password was changed";
        case kAppointedMac:
            return "the account is bound to another MAC address";
        case kPortalMessage:
            return "with a message of its own";
        default:
            return "unknown code";
    }
}

void md5(const std::string& text, unsigned char digest[16]) {
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
}

}  // namespace

std::string TavexAuth::md5Hex(const std::string& text) {
    unsigned char d[16];
    md5(text, d);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

std::string TavexAuth::shortDigest(const std::string& text) {
    unsigned char d[16];
    md5(text, d);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[3], d[10], d[13]);
    return hex;
}

std::string TavexAuth::buildLoginBody(const std::string& account, const std::string& password,
                                      const std::string& deviceIds, const std::string& ssid) {
    char form[kWorkSize] = {};
    int n = std::snprintf(form, sizeof form, kFormTemplate, account.c_str(), password.c_str(),
                          deviceIds.c_str(), kMKKey, ssid.c_str(), kClientVersion);
    if (n < 0) return std::string();
    return std::string(form, strnlen(form, sizeof form));  // at most 255 bytes
}

size_t TavexAuth::loginFormLength(const std::string& account, const std::string& password,
                                  const std::string& deviceIds, const std::string& ssid) {
    // The same formatting as buildLoginBody, counted instead of cut.
    int n = std::snprintf(nullptr, 0, kFormTemplate, account.c_str(), password.c_str(),
                          deviceIds.c_str(), kMKKey, ssid.c_str(), kClientVersion);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string TavexAuth::buildUip(const std::string& body, const std::string& date,
                                const std::string& time) {
    return kUipPrefix + md5Hex(body + date) + shortDigest(body + time + kSalt);
}

std::string TavexAuth::formatDate(std::time_t when) {
    struct tm t {};
    localtime_r(&when, &t);
    char date[kWorkSize];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return date;
}

int TavexAuth::login(std::string g, std::string a, std::string p) {
    const OperationScope bounded(*this, cfg.loginLimitMs);
    gateway = std::move(g);
    account = std::move(a);
    password = std::move(p);
    failureDetail.clear();
    loginPath = LoginPath::None;
    loginReachedGateway = false;
    peerCertificateSha256.clear();
    certificateEndpoint.clear();
    // A cut form would log in with another password (or none) than the user gave: refuse it
    // before anything goes out.
    const size_t formLength = loginFormLength(account, password, deviceIds, ssid);
    if (formLength > static_cast<size_t>(kLoginFormLimit)) {
        noteFailure("login: the login form would be " + std::to_string(formLength) +
                    " bytes, over the limit of " + std::to_string(kLoginFormLimit));
        return kNoPortal;
    }
    bool alreadyOnline = !gateway.empty() && queryStatus() == kSuccess;
    failureDetail.clear();  // what the status query found is no failure of the login
    if (account == kDemoAccount && password == cfg.demoPassword) {
        gateway = cfg.demoGateway;
        return sendLoginRequest();
    }
    if (alreadyOnline) {
        loginPath = LoginPath::AlreadyOnline;
        return kSuccess;
    }
    int found = discoverPortal();
    if (found != kSuccess) return found;
    return sendLoginRequest();
}

int TavexAuth::sendLoginRequest() {
    tls.close();
    if (!isWellFormedGateway(gateway)) {
        noteFailure("login: the gateway address \"" + printable(gateway) + "\" is not host[:port]");
        return kNoPortal;
    }
    const std::string host = hostPart(gateway);
    const std::string at = endpoint(host, cfg.tlsPort);
    loginReachedGateway = true;

    // The time query may take its full 3 s when the gateway keeps no clock; the TLS connection
    // is made meanwhile, and the request waits only for what is left of the query.
    const unsigned timePort = cfg.timePort;
    const QueryStop queryStop;
    auto gatewayTime = std::async(std::launch::async,
                                  [host, timePort, stopFd = queryStop.fd(),
                                   deadline = operationDeadline]() -> std::pair<bool, uint32_t> {
                                      uint32_t seconds = 0;
                                      NetTime query;
                                      query.setCancelFd(stopFd);
                                      query.setDeadline(deadline);
                                      bool ok = query.GetNetTime(host.c_str(), timePort, seconds);
                                      return {ok, seconds};
                                  });
    const RaiseOnReturn stopQueryOnReturn{queryStop};

    std::memset(ioBuffer, 0, sizeof ioBuffer);
    if (tls.connect(host, cfg.tlsPort) != 1) {
        noteFailure(std::string("login: TLS ") +
                    (tls.failedInHandshake() ? "handshake with " : "connect to ") + at + ": " +
                    tls.lastError());
        return kNoPortal;
    }
    peerCertificateSha256 = tls.peerCertificateSha256();
    // The certificate belongs to the TLS endpoint, not to the plain address the network named.
    certificateEndpoint = host + ":" + std::to_string(cfg.tlsPort);
    // The caller may know this gateway's certificate from before; a refused one gets nothing,
    // not even the request line.
    if (certificateCheck && !certificateCheck(certificateEndpoint, peerCertificateSha256)) {
        tls.close();
        noteFailure("login: the certificate of " + at + " (SHA-256 " +
                    (peerCertificateSha256.empty() ? std::string("none") : peerCertificateSha256) +
                    ") was not accepted; nothing was sent");
        return kCertificateRefused;
    }
    // A failed time query is no failure: the device's clock stands in for the gateway's.
    auto [answered, seconds] = gatewayTime.get();
    uint32_t t = answered ? seconds : static_cast<uint32_t>(std::time(nullptr));

    std::string date = formatDate(std::time(nullptr));
    std::string body = buildLoginBody(account, password, deviceIds, ssid);
    char timeText[16];
    std::snprintf(timeText, sizeof timeText, "%d", static_cast<int32_t>(t));
    std::string uip = buildUip(body, date, timeText);
    if (!formatPost("/", date, timeText, uip, gateway, body)) {
        noteFailure("login: the login request does not fit the buffer");
        return kNoPortal;
    }
    loginPath = LoginPath::Requested;
    if (!sendRequest(tls)) {
        noteFailure("login: TLS request to " + at + ": " + exchangeFailure);
        return kNoPortal;
    }

    std::memset(ioBuffer, 0, sizeof ioBuffer);
    int status = 0, length = 0;
    std::string server, location;
    if (readResponse(tls, status, length, server, location, ioBuffer) != 1) {
        noteFailure("login: reading the answer from " + at + ": " + exchangeFailure);
        return kNoPortal;
    }
    if (status != 200 || !isGatewayBanner(server)) {
        noteFailure("login: the answer from " + at + " is not the gateway's (" +
                    answerSummary(status, server) + ")");
        return kNoPortal;
    }
    int result = evaluateLoginResult(ioBuffer);
    if (result == kSuccess) {
        online = true;
    } else if (result == kNoPortal) {
        noteFailure("login: the answer from " + at + " is no result page the client knows");
    } else {
        noteFailure("login: gateway refused the login: code " + std::to_string(result) + " (" +
                    refusalName(result) + ")");
    }
    return result;
}
