// The portal engine: everything the client knows about its standing with the gateway, the 64 KiB
// buffer every request and answer passes through, and the two transports it speaks over.
// Not reentrant: one operation at a time per engine (the caller serialises them).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "EngineCertificateCheck.h"
#include "EngineConfig.h"
#include "EngineDiagnostics.h"
#include "EngineUpdateReport.h"
#include "ITavexAuth.h"
#include "UpdateReporter.h"
#include "sslSocket.h"
#include "tcpSocket.h"

// Gateway address "host[:port]" split in two; the port is 80 when absent, empty or 0.
std::string hostPart(const std::string& gateway);
unsigned portPart(const std::string& gateway);

class TavexAuth : public ITavexAuth,
                  public IEngineDiagnostics,
                  public IEngineCertificateCheck,
                  public IEngineUpdateReport {
  public:
    static constexpr size_t kIoBufferSize = 65536;
    static constexpr int kWorkSize = 256;  // one extracted value, one form, one date text
    // The longest login form: it is built in a work area, and a longer one would be cut.
    static constexpr int kLoginFormLimit = 255;
    static_assert(kLoginFormLimit == kWorkSize - 1);
    static constexpr unsigned kSendLimitMs = 3000;
    static constexpr unsigned kReadLimitMs = 1000;

    TavexAuth();
    explicit TavexAuth(const EngineConfig& config);
    ~TavexAuth() override;
    TavexAuth(const TavexAuth&) = delete;
    TavexAuth& operator=(const TavexAuth&) = delete;

    // ITavexAuth, in the order of its table.
    int login(std::string gateway, std::string account, std::string password) override;
    int logout() override;
    int closeConnections() override;
    void setDeviceId(std::string identifier) override;
    void setSsid(std::string ssid) override;
    std::string getMessage() override;
    std::string getBoundIp() override;
    std::string getBoundMac() override;
    std::string getDeviceIds() override;
    void setGateway(std::string gateway) override;
    std::string getGateway() override;
    bool isOnline() override;
    int queryStatus() override;
    std::string getFlowText() override;
    std::string getTimeText() override;

    // IEngineDiagnostics.
    std::string lastFailureDetail() const override { return failureDetail; }
    LoginPath lastLoginPath() const override { return loginPath; }
    bool lastLoginReachedGateway() const override { return loginReachedGateway; }
    StatusOutcome lastStatusOutcome() const override { return statusOutcome; }
    bool timeIsCount() const override { return timeCount; }
    bool flowIsCount() const override { return flowCount; }
    std::string lastPeerCertificateSha256() const override { return peerCertificateSha256; }
    std::string lastCertificateEndpoint() const override { return certificateEndpoint; }

    // IEngineCertificateCheck.
    void setCertificateCheck(Check check) override { certificateCheck = std::move(check); }

    // IEngineUpdateReport.
    void setUpdateReport(bool on) override { reportLogins = on; }
    bool updateReport() const override { return reportLogins; }

    // The text between two markers, searched without regard to letter case; empty when either
    // marker is missing. The value is cut at size - 1 bytes (255 with the usual 256-byte buffer).
    static std::string findStringBetween(const char* text, const char* begin, const char* end,
                                         char* buffer, int size);

    // Reads one answer from the transport into buffer (kIoBufferSize bytes): 1 when read, -1
    // otherwise. With a Content-Length the buffer afterwards starts with the body (followed by
    // any bytes that arrived past it in the same reads), else it holds the header and whatever
    // followed it. Never writes past the buffer and ends within the response limit. On -1 the
    // reason goes into the failure detail of the operation that called it.
    int readResponse(tcpSocket& transport, int& status, int& contentLength, std::string& server,
                     std::string& location, char* buffer);

    // The fixed request templates, formatted into ioBuffer; false when they do not fit.
    bool formatGet(const std::string& path, const std::string& hostText);
    bool formatPost(const std::string& path, const std::string& date, const std::string& time,
                    const std::string& uip, const std::string& hostText, const std::string& body);
    // Sends the request in ioBuffer whole within the send limit.
    bool sendRequest(tcpSocket& transport);

    // Discovery.
    int discoverPortal();
    int Page0Process(int status, int contentLength, std::string server, std::string location);
    static bool isLocalAddress(const std::string& address);
    // "host[:port]" with a DNS name or dotted quad and a port of 1 to 65535, nothing else.
    static bool isWellFormedGateway(const std::string& gateway);

    // Login request and its answer.
    int sendLoginRequest();
    int evaluateLoginResult(const char* page);
    int decideLoginCode(const std::string& msg, const std::string& msga, const std::string& xip,
                        const std::string& mac, const std::string& mcode, const std::string& pmsga);
    static int convertCharset(const char* from, const char* to, const char* source, size_t length,
                              char* destination, size_t size);
    static std::string md5Hex(const std::string& text);
    static std::string shortDigest(const std::string& text);
    static std::string buildLoginBody(const std::string& account, const std::string& password,
                                      const std::string& deviceIds, const std::string& ssid);
    // The length the form would have uncut; over kLoginFormLimit, login() refuses to send it.
    static size_t loginFormLength(const std::string& account, const std::string& password,
                                  const std::string& deviceIds, const std::string& ssid);
    static std::string buildUip(const std::string& body, const std::string& date,
                                const std::string& time);
    static std::string formatDate(std::time_t when);

    // Status.
    static bool isGatewayBanner(const std::string& server);
    static std::string formatFlow(int32_t kb);

    // Update report.
    std::string buildUpdatePath();
    static std::string composeUpdatePath(const std::string& time, const std::string& type,
                                         const std::string& rnd, const std::string& deviceIds);
    static uint32_t crc32(const void* data, int length);
    // Waits until every report of the process has ended, whichever engine started it, at most
    // limitMs; true when none is left. Not needed before exit: an engine joins its own reports
    // when it is destroyed.
    static bool waitForUpdateReports(unsigned limitMs);
    // The longest a report can take: the name look-up, the connect limit and the send.
    static constexpr unsigned kReportLimitMs = UpdateReporter::kReportLimitMs;
    const UpdateReporter& updateReports() const { return reports; }

    // The build version (the top-level CMakeLists.txt), sent as the login form's ver and the
    // update report's VER.
    static constexpr char kClientVersion[] = TAVEX_BUILD_VERSION;

    const EngineConfig& config() const { return cfg; }
    char* buffer() { return ioBuffer; }

  private:
    // Gives the operation that starts now at most limitMs, or what is left of the operation it
    // runs inside when that ends sooner (a login's status query); both transports wait no
    // longer than that. The outer deadline comes back when the scope ends.
    class OperationScope {
      public:
        OperationScope(TavexAuth& engine, unsigned limitMs);
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

      private:
        TavexAuth& engine_;
        tavex::Deadline outer_;
    };
    void applyDeadline(const tavex::Deadline& deadline);

    static std::string buildDeviceIdList();
    bool getFromGateway(const char* path, const char* operation);
    bool fetchRoot(const char* what, const std::string& host, unsigned port,
                   const std::string& hostText, int& status, int& length, std::string& server,
                   std::string& location);
    void startUpdateReport();
    // Failure details: one line, printable ASCII, peer text shortened.
    void noteFailure(std::string text) { failureDetail = std::move(text); }
    static std::string printable(const std::string& text);
    static std::string endpoint(const std::string& host, unsigned port);
    static std::string answerSummary(int status, const std::string& server);

    std::string gateway;
    std::string account;
    std::string password;
    std::string message;
    std::string boundIp;
    std::string boundMac;
    std::string ssid;
    std::string flowText;
    std::string timeText;
    bool online = false;
    std::string deviceIds;
    char ioBuffer[kIoBufferSize];
    tcpSocket tcp;
    sslSocket tls;
    EngineConfig cfg;
    std::string failureDetail;
    std::string exchangeFailure;  // why the last sendRequest or readResponse failed
    LoginPath loginPath = LoginPath::None;
    bool loginReachedGateway = false;
    StatusOutcome statusOutcome = StatusOutcome::NoAnswer;
    bool timeCount = false;
    bool flowCount = false;
    std::string peerCertificateSha256;
    std::string certificateEndpoint;
    Check certificateCheck;
    tavex::Deadline operationDeadline;  // of the operation under way; unset between operations
    bool reportLogins = true;
    // Last, so that it is destroyed first: the engine ends only once its reports have ended.
    UpdateReporter reports;
};
