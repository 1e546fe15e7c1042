// The engine's whole public surface: fifteen operations, in the order of the virtual table.
// Every outcome is an integer result or a byte string; nothing is thrown across it.
#pragma once

#include <string>

class ITavexAuth {
  public:
    virtual int login(std::string gateway, std::string account, std::string password) = 0;
    virtual int logout() = 0;
    virtual int closeConnections() = 0;
    virtual void setDeviceId(std::string identifier) = 0;
    virtual void setSsid(std::string ssid) = 0;
    virtual std::string getMessage() = 0;
    virtual std::string getBoundIp() = 0;
    virtual std::string getBoundMac() = 0;
    virtual std::string getDeviceIds() = 0;
    virtual void setGateway(std::string gateway) = 0;
    virtual std::string getGateway() = 0;
    virtual bool isOnline() = 0;
    virtual int queryStatus() = 0;
    virtual std::string getFlowText() = 0;
    virtual std::string getTimeText() = 0;

    // Deleting through this pointer closes both transports and releases every field.
    virtual ~ITavexAuth() = default;
};

struct EngineConfig;

ITavexAuth* createTavexAuth();
// For tests and the demo: the same engine speaking to other hosts and ports.
ITavexAuth* createTavexAuth(const EngineConfig& config);
void destroyTavexAuth(ITavexAuth* auth);
