/*
 * Creates and destroys the engine behind the plain ITavexAuth interface, hands out its other three
 * interfaces, and holds the engine's setup, deadline and text helpers. Construction builds the
 * device identity list from the host's network interfaces before any request is made.
 * OperationScope and applyDeadline keep both transports on the deadline of the operation under
 * way. The remaining accessors read and write fields that login, status and logout fill.
 */
#include "TavexAuth.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "InterfaceTable.h"

ITavexAuth* createTavexAuth() {
    return new TavexAuth();
}

ITavexAuth* createTavexAuth(const EngineConfig& config) {
    return new TavexAuth(config);
}

void destroyTavexAuth(ITavexAuth* auth) {
    delete auth;
}

// dynamic_cast gives null for an engine that is not a TavexAuth, so each of these three accessors
// can return null.
IEngineDiagnostics* engineDiagnostics(ITavexAuth* engine) {
    return dynamic_cast<TavexAuth*>(engine);
}

IEngineCertificateCheck* engineCertificateCheck(ITavexAuth* engine) {
    return dynamic_cast<TavexAuth*>(engine);
}

IEngineUpdateReport* engineUpdateReport(ITavexAuth* engine) {
    return dynamic_cast<TavexAuth*>(engine);
}

TavexAuth::TavexAuth() : TavexAuth(EngineConfig{}) {}

// deviceIds is fixed here from the interfaces present at construction; setDeviceId can replace it
// later.
TavexAuth::TavexAuth(const EngineConfig& config) : cfg(config) {
    deviceIds = buildDeviceIdList();
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

TavexAuth::~TavexAuth() {
    TavexAuth::closeConnections();
}

// "m1=AA:..&m2=BB:.." from the interfaces that are up, have a name other than "lo" and a real
// hardware address.
std::string TavexAuth::buildDeviceIdList() {
    using namespace tavex;
    InterfaceTableUse use;
    int count = fillInterfaceAddresses();
    fillHardwareAddresses();
    const InterfaceTable& t = interfaceTable();
    std::string list;
    int taken = 0;
    for (int i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (t.name[i].empty() || t.name[i] == "lo" || t.hardware[i].empty() ||
            t.hardware[i] == "00:00:00:00:00:00") {
            continue;
        }
        list += "&m" + std::to_string(++taken) + "=" + t.hardware[i];
    }
    // Every entry starts with an ampersand, so the first one is dropped: two interfaces give
    // m1=AA..&m2=BB.., and none gives an empty list.
    if (list.size() >= 2) list.erase(0, 1);
    return list;
}

std::string TavexAuth::printable(const std::string& text) {
    // Peer text may hold anything; a detail is one short line a log or a terminal can take.
    constexpr size_t kLongest = 64;
    std::string out;
    // Control and non-ASCII bytes become a question mark, and only the first 64 bytes are kept: a,
    // newline, b gives a?b, and a 70-byte text gives 64 bytes plus three dots.
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    if (text.size() > kLongest) out += "...";
    return out;
}

std::string TavexAuth::endpoint(const std::string& host, unsigned port) {
    return printable(host) + ":" + std::to_string(port);
}

std::string TavexAuth::answerSummary(int status, const std::string& server) {
    return "status " + std::to_string(status) + ", server \"" + printable(server) + "\"";
}

TavexAuth::OperationScope::OperationScope(TavexAuth& engine, unsigned limitMs)
    : engine_(engine), outer_(engine.operationDeadline) {
    engine_.applyDeadline(tavex::Deadline::in(limitMs).earlier(outer_));
}

// Restores the outer deadline, so after a status query run inside login, the login's own limit
// applies again to both transports.
TavexAuth::OperationScope::~OperationScope() {
    engine_.applyDeadline(outer_);
}

void TavexAuth::applyDeadline(const tavex::Deadline& deadline) {
    operationDeadline = deadline;
    tcp.setDeadline(deadline);
    tls.setDeadline(deadline);
}

int TavexAuth::closeConnections() {
    tcp.close();
    tls.close();
    return 0;
}

void TavexAuth::setDeviceId(std::string identifier) {
    // Replaces the whole list with one entry, dropping the interfaces found at construction.
    deviceIds = "m1=" + identifier;
}
void TavexAuth::setSsid(std::string s) {
    ssid = std::move(s);
}
std::string TavexAuth::getMessage() {
    return message;
}
std::string TavexAuth::getBoundIp() {
    return boundIp;
}
std::string TavexAuth::getBoundMac() {
    return boundMac;
}
std::string TavexAuth::getDeviceIds() {
    return deviceIds;
}
void TavexAuth::setGateway(std::string g) {
    gateway = std::move(g);
}
std::string TavexAuth::getGateway() {
    return gateway;
}
bool TavexAuth::isOnline() {
    return online;
}
std::string TavexAuth::getFlowText() {
    return flowText;
}
std::string TavexAuth::getTimeText() {
    return timeText;
}
