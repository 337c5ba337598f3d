// Socket failures as the protocols report them: the Winsock error numbers
// (10035 would block, 10054 reset by the partner, ...), whose texts are in
// the socket error table (KV_WINSOCK_ERROR_STRINGS). Every socket call of
// the os layer answers 0 or one of these numbers, never an errno value.
#pragma once

namespace tabulon::os {

namespace wsa {
inline constexpr int Interrupted = 10004;
inline constexpr int BadHandle = 10009;
inline constexpr int AccessDenied = 10013;
inline constexpr int Fault = 10014;  // also any errno without a Winsock number
inline constexpr int InvalidArgument = 10022;
inline constexpr int TooManyFiles = 10024;
inline constexpr int WouldBlock = 10035;
inline constexpr int InProgress = 10036;
inline constexpr int Already = 10037;
inline constexpr int NotSocket = 10038;
inline constexpr int MessageSize = 10040;
inline constexpr int ProtocolNotSupported = 10043;
inline constexpr int OperationNotSupported = 10045;
inline constexpr int FamilyNotSupported = 10047;
inline constexpr int AddressInUse = 10048;
inline constexpr int AddressNotAvailable = 10049;
inline constexpr int NetworkDown = 10050;
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int ConnectionReset = 10054;
inline constexpr int NoBuffers = 10055;
inline constexpr int NotConnected = 10057;
inline constexpr int Shutdown = 10058;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int NameTooLong = 10063;
inline constexpr int HostUnreachable = 10065;
inline constexpr int HostNotFound = 11001;
inline constexpr int TryAgain = 11002;
inline constexpr int NoRecovery = 11003;
inline constexpr int NoData = 11004;
}  // namespace wsa

// The Winsock number of an errno value (EWOULDBLOCK and EAGAIN 10035,
// ECONNRESET 10054, EPIPE 10058, ENOENT on a local socket path 10061, ...);
// 0 for 0; an errno without a counterpart gives 10014.
int WinsockErrorOf(int errnoValue);

// The Winsock number of a getaddrinfo failure (EAI_NONAME 11001, ...).
int WinsockErrorOfResolver(int eaiValue);

}  // namespace tabulon::os
