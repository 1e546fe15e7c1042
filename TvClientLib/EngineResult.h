// The integer results of the engine's operations, by name. The values are part of the interface:
// callers store and compare them, and the message table is keyed by them.
#pragma once

namespace engine_result {

constexpr int kSuccess = 1;
constexpr int kNotOnline = 0;  // queryStatus: no status page with both figures

constexpr int kNetworkError = -101;  // discovery probe or logout exchange failed
constexpr int kUsingNat = -102;      // the portal sees the client under another address
constexpr int kNoPortal = -103;      // no gateway found, or the login exchange could not be made
constexpr int kAlreadyOpen = -104;   // the probe reached the public host: no portal in the way

// The gateway's refusals, from its result page.
constexpr int kIpNotAllowed = -105;
constexpr int kAccountNotAllowed = -106;
constexpr int kPasswordChangeNotAllowed = -107;
constexpr int kInvalidAccountOrPassword = -108;
constexpr int kAccountTiedUp = -109;
constexpr int kAppointedIp = -110;
constexpr int kChargeOrTrafficOver = -111;
constexpr int kAccountBreakOff = -112;
constexpr int kSystemBufferFull = -113;
constexpr int kTiedUpCannotAmend = -114;
constexpr int kPasswordsDiffer = -115;
constexpr int kPasswordChanged = -116;
constexpr int kAppointedMac = -117;
constexpr int kPortalMessage = -130;  // the portal's own text, in getMessage()

// The caller's certificate check (IEngineCertificateCheck) refused the gateway's certificate:
// the connection was closed after the handshake, before the login form went out.
constexpr int kCertificateRefused = -131;

}  // namespace engine_result
