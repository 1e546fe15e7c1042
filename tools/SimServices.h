// What each simulated service answers to one request, apart from any socket: the probe host,
// the gateway (plain HTTP and TLS login), the update-report receiver, the push service and the
// time service. Each call fills the record's verdict, answer and parsed fields and changes the
// shared state (sessions, seen device identifiers, issued challenges) as the real peer would.
#pragma once

#include <string>

#include "SimHttpMessage.h"
#include "SimPages.h"
#include "SimState.h"
#include "SimTypes.h"

namespace tavexsim {

class SimServices {
  public:
    SimServices(SimState& state, std::string bindAddress);

    void setPorts(const Ports& ports) { ports_ = ports; }
    // "HOST:PORT" of the plain-HTTP gateway listener: what the redirect and page 0 name.
    std::string gatewayAddress() const;

    HttpReply probe(const SimHttpMessage& req, const std::string& peerIp, const Scenario& sc,
                    Record& rec);
    HttpReply gateway(const SimHttpMessage& req, const std::string& peerIp, const Scenario& sc,
                      Record& rec);
    HttpReply login(const SimHttpMessage& req, const std::string& peerIp, const Scenario& sc,
                    Record& rec);
    HttpReply update(const SimHttpMessage& req, const Scenario& sc, Record& rec);
    HttpReply push(const SimHttpMessage& req, const Scenario& sc, Record& rec);
    // The answer datagram to one SNTP request; empty for no answer.
    std::string sntp(const std::string& request, const Scenario& sc, Record& rec);
    // 400 for a request that could not be read or taken apart.
    HttpReply badRequest(const std::string& why, Record& rec);

  private:
    std::string page0For(const std::string& peerIp, const Scenario& sc) const;
    std::string expectedLoginHost(const Scenario& sc) const;
    HttpReply answerLogin(const LoginAnswer& a, const Scenario& sc, Record& rec,
                          const std::string& what);
    static bool admits(const LoginAnswer& a);
    // Notes in the verdict how a GET differs from the client's fixed request form.
    static void noteGetForm(const SimHttpMessage& req, const std::string& host, Record& rec);

    SimState& state_;
    std::string bindAddress_;
    Ports ports_;
};

}  // namespace tavexsim
