/*
 * Sends one NTP client request over UDP to the gateway and turns the answer's transmit seconds
 * into Unix time. GetNetTime connects, sets the cancel descriptor and deadline on the socket,
 * sends a request stamped with the device clock, and accepts only a full 48-byte answer.
 * buildRequest and unixSecondsFromAnswer touch no socket and can be used alone.
 */
#include "NetTime.h"

#include <sys/time.h>

#include <cstring>

#include "udpSocket.h"

namespace {

void putBigEndian(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void NetTime::buildRequest(uint8_t packet[48], uint32_t unixSeconds, uint32_t milliseconds) {
    std::memset(packet, 0, 48);
    packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
    packet[1] = 0x00;
    packet[2] = 0x04;
    packet[3] = 0xFA;
    putBigEndian(packet + 4, 0x00010000);  // root delay 1.0 s
    putBigEndian(packet + 8, 0x00010000);  // root dispersion 1.0 s
    putBigEndian(packet + 40, unixSeconds + kEpochOffset);
    // The fraction is milliseconds scaled to 2^32 per second, widened to 64 bits before the shift
    // so it cannot overflow; 500 ms gives 0x80000000.
    putBigEndian(packet + 44,
                 static_cast<uint32_t>((static_cast<uint64_t>(milliseconds) << 32) / 1000u));
}

uint32_t NetTime::unixSecondsFromAnswer(const uint8_t answer[48]) {
    uint32_t ntp = (static_cast<uint32_t>(answer[40]) << 24) |
                   (static_cast<uint32_t>(answer[41]) << 16) |
                   (static_cast<uint32_t>(answer[42]) << 8) | static_cast<uint32_t>(answer[43]);
    return ntp - kEpochOffset;
}

bool NetTime::send_packet(udpSocket* socket) {
    if (!socket) return false;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    uint8_t packet[48];
    buildRequest(packet, static_cast<uint32_t>(tv.tv_sec),
                 static_cast<uint32_t>(tv.tv_usec / 1000));
    return socket->send(packet, sizeof packet, kTimeoutMs) > 0;
}

bool NetTime::GetNetTime(const char* host, unsigned port, uint32_t& seconds) {
    if (!host) return false;
    udpSocket socket;
    socket.close();
    // A result below 1 is a failed connect; the cancel descriptor and deadline are set only after
    // it, so they govern the send and the receive.
    if (socket.connect(host, port) < 1) return false;
    socket.setCancelFd(cancelFd);
    socket.setDeadline(operationDeadline);
    if (!send_packet(&socket)) return false;
    uint8_t answer[48];
    if (socket.receive(answer, sizeof answer, kTimeoutMs) != 48) return false;
    seconds = unixSecondsFromAnswer(answer);
    return true;
}
