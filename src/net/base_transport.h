// TkvBaseTransport: the base of every transport. It carries a request from
// the packets a protocol delivers to the command handler and its reply back:
//
//   ReceivePacket (transport thread)  -> the transport's TkvDataMessageQueue
//   -> ThreadPool()->ProcessRequest   -> RunRequest (pooled thread)
//   -> 15 attach, 2 detach, anything else MsgCount + 1 and the command
//      handler's Process -> the handler calls Reply(), which sends through
//      the connection the request came on.
//
// Derived transports (one per protocol, TkvLegacyTransport) supply the
// connections, the client-ID gate, keep-alives and send mode; they call
// ReceivePacket for each packet and ConnectionGone when the protocol loses
// a connection.
//
// Send mode. A transport in send mode is the client end of connections to
// a server: EstablishConnection, Request, Post, PostAndWait and
// EndConnection are virtual here, so a client of a server (the remote
// engine) holds a TkvBaseTransport and never needs the derived class. The
// base answers them 0x3001 ("Capability not supported."); every one raises
// component error 1288 on a transport in listen mode and 1286 on one that
// is not Started, except EndConnection, which never raises.
//
// Property updates. BeginUpdate saves the published properties and the
// state on its first (outermost) call; while updates are open every
// setter writes to the saved copy; the outermost EndUpdate applies them in
// the order: command handler, state (a walk to the saved state), enabled,
// log enabled, log options, mode, state-change event, broadcasts, server
// name; CancelUpdate drops the copy. Outside an update, changing Mode or
// ServerName to another value first runs check-inactive (1285), and
// setting Enabled false on a transport that is not Inactive walks it to
// Inactive.
//
// Logging. Requests ("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d" and a
// "Data" dump) and replies ("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d")
// are logged only while EventLogEnabled and their option is set; error
// lines under kvtpLogErrors, and the thread and send errors, go through
// the error writer (whenever a log is set).
//
// Thread-safety: properties are set on the console thread while the
// transport is not Started, unless a property says otherwise; ReceivePacket
// on the transport's own thread; RunRequest and Reply on pooled threads;
// the send-mode operations on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/state_component.h"
#include "net/data_message_queue.h"
#include "net/guarded_link.h"
#include "net/request_record.h"
#include "net/thread_pool.h"

namespace tabulon {

class TkvBaseCommandHandler;
class TkvBaseConnection;
class TkvBaseTransport;

// What an attach (message 15) asks for.
struct TkvAttachRequest {
  std::string clientName;
  std::string userName;
  std::int32_t timeoutMs = 0;
  std::uint32_t clientVersion = 0;
};

// What the attach handler answers. The password hash never leaves the
// server: it only masks the connection code in the reply.
struct TkvAttachAnswer {
  std::uint32_t passwordHash = 0;
  std::uint32_t clientId = 0;
  std::int32_t result = 0;
  bool secure = false;
  std::uint32_t serverVersion = 0;
};

// The attach and detach slots (OnAddClient, OnRemoveClient).
using TkvAddClientHandler =
    std::function<void(TkvBaseTransport& listener, const TkvAttachRequest& request, TkvAttachAnswer& answer)>;
using TkvRemoveClientHandler = std::function<void(TkvBaseTransport& listener, std::uint32_t clientId, std::int32_t& result)>;

// Which traffic a transport logs (EventLogOptions, a set of these bits).
enum TkvTransportLogOption : std::uint8_t {
  kvtpLogErrors = 1,
  kvtpLogRequests = 2,
  kvtpLogReplies = 4,
};
using TkvTransportLogOptions = std::uint8_t;

// Mode: the client end of connections, or the server end.
enum class TkvTransportMode : std::uint8_t { kvtmSend, kvtmListen };

// The lost-connection slot (OnConnectionLost): a send-mode transport calls
// it, from its own thread, when the connection of clientId has gone.
using TkvConnectionLostHandler = std::function<void(TkvBaseTransport& transport, std::uint32_t clientId)>;

// What a send-mode request got back: the reply's message number (255 for a
// combined reply), its result and its data (empty when the result came
// from the transport, not from the server).
struct TkvSendReply {
  std::uint32_t messageNumber = 0;
  std::int32_t result = 0;
  std::vector<std::byte> data;
};

// What establishing a send-mode connection answers besides its result.
struct TkvEstablishAnswer {
  std::uint32_t clientId = 0;  // the client the server made
  bool secure = false;         // the attach reply's secure flag
};

// The keep-alive values an attach reply hands the client.
struct TkvKeepAliveFigures {
  std::uint32_t lastMessageIntervalMs = 0;
  std::uint32_t keepAliveIntervalMs = 0;
  std::uint32_t keepAliveRetries = 0;
};

// The thread context: which transport, connection, client and request the
// calling thread is processing. Set by RunRequest for the processing; read
// by Reply.
struct TkvTransportContext {
  TkvBaseTransport* transport = nullptr;
  std::shared_ptr<TkvBaseConnection> connection;
  std::uint32_t clientId = 0;
  std::uint32_t requestId = 0;
};

// Makes a context the calling thread's for the life of the scope and puts
// back the one it had.
class TkvTransportContextScope {
 public:
  explicit TkvTransportContextScope(TkvTransportContext context);
  ~TkvTransportContextScope();
  TkvTransportContextScope(const TkvTransportContextScope&) = delete;
  TkvTransportContextScope& operator=(const TkvTransportContextScope&) = delete;

 private:
  TkvTransportContext saved_;
};

class TkvBaseTransport : public TkvStateComponent, public TkvRequestRoutine {
 public:
  // "Transport failure" and related codes a reply can answer.
  static constexpr std::int32_t kNotStartedResult = 293;
  static constexpr std::int32_t kConnectionGoneResult = 292;
  static constexpr std::int32_t kTimedOutResult = 288;
  static constexpr std::int32_t kBadRequestResult = 9986;
  static constexpr std::int32_t kNoAttachHandlerResult = 15448;
  static constexpr std::int32_t kNotSupportedResult = 0x3001;
  // ServerName holds at most this many characters.
  static constexpr std::size_t kMaxServerName = 63;

  TkvBaseTransport();
  // Leaves the command handler; owners call Destroy() first.
  ~TkvBaseTransport() override;

  // ---- Properties ---------------------------------------------------------

  // The command handler that receives the requests. Setting it leaves the
  // old one's transport list and joins the new one's; a handler that goes
  // away is dropped. Waits for requests the old handler is processing.
  TkvBaseCommandHandler* CommandHandler() const;
  void SetCommandHandler(TkvBaseCommandHandler* handler);

  // A disabled transport is not walked by its command handler. Reading:
  // any thread. Setting it false on a transport that is not Inactive walks
  // it to Inactive (outside an update).
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  void SetEnabled(bool value);

  // kvtpLogErrors, kvtpLogRequests, kvtpLogReplies (default none). Any
  // thread.
  TkvTransportLogOptions EventLogOptions() const { return logOptions_.load(std::memory_order_acquire); }
  void SetEventLogOptions(TkvTransportLogOptions options);
  bool LogsErrors() const { return (EventLogOptions() & kvtpLogErrors) != 0; }
  bool LogsRequests() const { return (EventLogOptions() & kvtpLogRequests) != 0 && EventLogEnabled(); }
  bool LogsReplies() const { return (EventLogOptions() & kvtpLogReplies) != 0 && EventLogEnabled(); }
  // The log switch, deferred like the other properties during an update.
  void SetTransportLogEnabled(bool value);

  // kvtmSend (default) or kvtmListen. Changing it checks inactive.
  TkvTransportMode Mode() const { return mode_.load(std::memory_order_acquire); }
  void SetMode(TkvTransportMode mode);
  bool Listening() const { return Mode() == TkvTransportMode::kvtmListen; }

  // Answer discovery datagrams (default false). A derived transport opens
  // or closes its discovery socket at once while Started.
  bool RespondToBroadcasts() const { return broadcasts_.load(std::memory_order_acquire); }
  void SetRespondToBroadcasts(bool value);

  // The name given (cut to 63 characters); in listen mode replaced by the
  // protocol's network address once the protocol exists. Changing it
  // checks inactive.
  std::string ServerName() const;
  void SetServerName(const std::string& name);
  // Whether entering Initializing in send mode needs a server name (1289);
  // true by default, cleared by choosing the single-user protocol.
  bool RequiresServerName() const { return requiresName_.load(std::memory_order_acquire); }
  void SetRequiresServerName(bool value) { requiresName_.store(value, std::memory_order_release); }

  // The lost-connection slot.
  TkvConnectionLostHandler OnConnectionLost() const;
  void SetOnConnectionLost(TkvConnectionLostHandler handler);

  // The state-change event, deferred like the other properties.
  void SetTransportStateChange(TkvStateChangeEvent handler);

  // ---- Deferred property updates ------------------------------------------

  void BeginUpdate();
  // Applies the saved properties when the outermost update ends; an
  // exception of the apply leaves the update ended.
  void EndUpdate();
  void CancelUpdate();
  int UpdateCount() const;

  // Requests handed to the command handler (attach and detach not
  // counted). Any thread.
  std::uint32_t MsgCount() const { return msgCount_.load(std::memory_order_relaxed); }
  void ResetMessageCount() { msgCount_.store(0, std::memory_order_relaxed); }

  // The attach and detach slots. Without an attach handler an attach is
  // refused with 15448.
  TkvAddClientHandler OnAddClient() const;
  void SetOnAddClient(TkvAddClientHandler handler);
  TkvRemoveClientHandler OnRemoveClient() const;
  void SetOnRemoveClient(TkvRemoveClientHandler handler);

  // Where complete requests run; null runs them at once on the receiving
  // thread. The pool must outlive the transport's Started time.
  TkvThreadPool* ThreadPool() const { return threadPool_.load(std::memory_order_acquire); }
  void SetThreadPool(TkvThreadPool* pool) { threadPool_.store(pool, std::memory_order_release); }

  // The caps of assembly (max_message_bytes of [net]); set while the
  // transport is not Started.
  void SetAssemblyLimits(TkvAssemblyLimits limits);
  const TkvAssemblyLimits& AssemblyLimits() const { return queue_->Limits(); }
  TkvDataMessageQueue& MessageQueue() { return *queue_; }

  // For the statistics and the console: the protocol's name ("TCP/IP"),
  // its network address, and its number of connections.
  virtual std::string TransportName() const;
  virtual std::string NetworkAddress() const;
  virtual std::uint32_t ConnectionCount() const;
  // The keep-alive values the attach reply hands out.
  virtual TkvKeepAliveFigures KeepAliveFigures() const;

  // ---- Send mode ------------------------------------------------------------
  // The client end of connections to a server: each established connection
  // carries one client. These answer result codes; the base class has no
  // protocol and answers 0x3001 ("Capability not supported."). Establish,
  // Request, Post and PostAndWait raise component error 1288 on a transport
  // in listen mode and 1286 on one that is not Started; EndConnection never
  // raises. Safe from any thread; requests of different clients may run at
  // once, one client sends one request at a time.

  // Connects to the server (ServerName) and attaches as userName (sent as
  // client and user name) with the client version, then proves the
  // password: the connection code of the attach reply XOR-ed with
  // passwordHash (when the reply says the server is secure) must seed the
  // scrambler both ends use, which the first scrambled request
  // ("CheckSecureComms") shows. A refused check answers 10036, a time-out
  // 288; the connection is hung up on any failure. Every later call of the
  // client names answer.clientId.
  virtual std::int32_t EstablishConnection(std::string_view userName, std::uint32_t passwordHash,
                                           std::int32_t timeoutMs, std::uint32_t clientVersion,
                                           TkvEstablishAnswer& answer);
  // Sends one request of clientId and waits for its whole reply, at most
  // timeoutMs + 500 ms (0 or less: no limit). Answers 0 with reply filled
  // in (the server's result is reply.result), or the transport's failure:
  // 288 when the wait timed out, 292 when the connection is gone, 293 for a
  // transport failure or a reply that broke the rules (above
  // max_message_bytes); reply.data is then empty.
  virtual std::int32_t Request(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                               std::int32_t timeoutMs, TkvSendReply& reply);
  // Queues a request nobody waits for ("Post"; answers 0 once queued), or
  // waits only until it has been sent, at most timeoutMs ("Post&Wait"; 0 or
  // less: no limit).
  virtual std::int32_t Post(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                            std::int32_t timeoutMs);
  virtual std::int32_t PostAndWait(std::uint32_t clientId, std::uint32_t messageNumber,
                                   std::span<const std::byte> data, std::int32_t timeoutMs);
  // Hangs up the connection of clientId; no detach message is sent (the
  // server learns of it as a client gone). Unknown clients are ignored.
  virtual void EndConnection(std::uint32_t clientId);

  // ---- The request path ---------------------------------------------------

  // The packet routine, for each packet the protocol delivers on
  // connection at the 32-bit tick nowTick: keep-alives are ignored; a reply
  // (kind 2) goes to ReceiveReplyPacket; anything else is a request
  // ("Bad msg type %d, Clnt %d, Msg %d" is logged for a kind that is neither)
  // and, when AcceptRequestPacket lets it in, joins its message. A complete
  // message goes to the thread pool; a refused one is answered 9986 without
  // data at once. Answers false when the packet is malformed (the caller
  // drops the connection: a stream cannot resynchronise).
  bool ReceivePacket(const std::shared_ptr<TkvBaseConnection>& connection, std::span<const std::byte> packet,
                     std::uint32_t nowTick);

  // The process routine (on a pooled thread): sets the thread context,
  // holds the connection's processing lock, then 15 attach, 2 detach, else
  // MsgCount + 1 and the command handler. A request whose connection has
  // closed is dropped.
  void RunRequest(TkvRequestPtr record) override;

  // The protocol lost the connection: its client is reported gone (once)
  // and its unfinished messages are dropped.
  void ConnectionGone(const std::shared_ptr<TkvBaseConnection>& connection);

  // The class-level reply: sends through the calling thread's current
  // transport, to its current connection, with its client and request ID.
  // Answers 0, or why nothing (or not everything) went: 293 without a
  // current transport or when it is not Started, else the connection's
  // failure code.
  static std::int32_t Reply(std::uint32_t messageNumber, std::int32_t result, std::span<const std::byte> data = {});

  // The calling thread's context (transport null when none).
  static const TkvTransportContext& CurrentContext();

 protected:
  // The client-ID gate of the derived transport; true lets the packet in.
  virtual bool AcceptRequestPacket(const std::shared_ptr<TkvBaseConnection>& connection,
                                   const TkvPacketHeader& header);
  // A reply packet (send mode); the default ignores it.
  virtual void ReceiveReplyPacket(const std::shared_ptr<TkvBaseConnection>& connection,
                                  const TkvPacketHeader& header, std::span<const std::byte> data);
  // Sends one message's packets on connection; the default splits at the
  // connection's maximum packet size and stops at the first failed send.
  virtual std::int32_t SendMessage(TkvBaseConnection& connection, const TkvPacketHeader& header,
                                   std::span<const std::byte> data);
  // Attach and detach (messages 15 and 2).
  virtual void ProcessAttach(TkvRequestRecord& record);
  // The attach bound the connection to clientId (its index may follow).
  virtual void ClientAttached(TkvBaseConnection& connection, std::uint32_t clientId);
  // Raises 1288 in listen mode and 1286 when not Started (send-mode
  // operations).
  void CheckSendMode() const;
  // A fresh message queue with the same caps (entering Initializing).
  void NewMessageQueue();
  // Sets ServerName without the inactive check (the protocol's address in
  // listen mode, while Initializing).
  void ReplaceServerName(const std::string& name);
  // RespondToBroadcasts changed (outside an update).
  virtual void BroadcastsChanged() {}
  virtual void ProcessDetach(TkvRequestRecord& record);
  // Reports the connection's client gone to the detach slot, once.
  void ReportClientGone(TkvBaseConnection& connection);

  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

  // The request trace of one packet ("Req" ...) and the "Data" dump.
  void LogRequestPacket(std::string_view kind, const TkvPacketHeader& header, std::span<const std::byte> data) const;

 private:
  void Deliver(TkvRequestPtr record);

  // The saved copy of an update.
  struct Saved {
    TkvBaseCommandHandler* handler = nullptr;
    TkvComponentState state = TkvComponentState::Inactive;
    bool enabled = false;
    bool logEnabled = false;
    TkvTransportLogOptions logOptions = 0;
    TkvTransportMode mode = TkvTransportMode::kvtmSend;
    TkvStateChangeEvent stateChange;
    bool broadcasts = false;
    std::string serverName;
  };
  void ApplyEnabled(bool value);
  void ApplyMode(TkvTransportMode mode);
  void ApplyServerName(const std::string& name);

  mutable std::recursive_mutex updateMutex_;
  int updateCount_ = 0;
  Saved saved_;

  std::atomic<TkvTransportLogOptions> logOptions_{0};
  std::atomic<TkvTransportMode> mode_{TkvTransportMode::kvtmSend};
  std::atomic<bool> broadcasts_{false};
  std::atomic<bool> requiresName_{true};
  mutable std::mutex nameMutex_;
  std::string serverName_;
  TkvConnectionLostHandler onConnectionLost_;

  std::atomic<bool> enabled_{false};
  std::atomic<std::uint32_t> msgCount_{0};
  std::atomic<TkvThreadPool*> threadPool_{nullptr};
  std::unique_ptr<TkvDataMessageQueue> queue_;

  // The handler link: Process holds a use of it, changing it waits for the
  // uses, so a handler is never dropped under a request.
  mutable TkvGuardedLink<TkvBaseCommandHandler> handler_;

  mutable std::mutex slotsMutex_;
  TkvAddClientHandler onAddClient_;
  TkvRemoveClientHandler onRemoveClient_;
};

}  // namespace tabulon
