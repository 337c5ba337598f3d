// TkvSession: a session of a data access client, found by its client
// through ClientName. Opening it opens the client first, then takes an
// engine session: the client's current one ("SessionGetCurrent") when the
// client has no open session object yet, else a new one ("SessionAdd" with
// the time-out in force). A time-out of -1 means the client's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/db_list_item.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

class TkvClient;

// What GetTaskStatus answers.
struct TkvTaskStatus {
  std::int32_t result = 0;
  std::vector<std::byte> status;  // the 30-byte rebuild status record
  bool finished = false;
};

class TkvSession : public TkvDBListItem {
 public:
  TkvSession() : TkvDBListItem(TkvDBListKind::Session) {}
  ~TkvSession() override;

  const std::string& SessionName() const { return name_; }
  // A name another session has already raises "Session name [%s] already
  // exists"; renaming an open session closes it first.
  void SetSessionName(std::string name);
  const std::string& ClientName() const { return clientName_; }
  void SetClientName(std::string name);
  std::int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(std::int32_t value) { timeOut_ = value; }
  // The time-out in force: its own, else its client's.
  std::int32_t EffectiveTimeOut() const;

  bool Active() const { return sessionId_ != 0; }
  void Open();
  // Closes every database of the session, then the engine session.
  void Close();
  void SetActive(bool value) { value ? Open() : Close(); }

  std::uint32_t SessionId() const { return sessionId_; }
  // The client this session was opened with (null while closed).
  TkvClient* OwnerClient() const { return client_; }
  TkvBaseServerEngine& Engine() const;
  TkvCaller Caller() const;

  // The state of a rebuild started by this session's client; answers its
  // code instead of raising it. Identifier -1 answers 0, finished, with a
  // zeroed status, without calling the engine; a status the engine does
  // not hold answers 8712.
  TkvTaskStatus GetTaskStatus(std::uint32_t rebuildId);

  static TkvSession* FindSession(std::string_view name);

 private:
  std::string name_;
  std::string clientName_;
  std::int32_t timeOut_ = -1;
  TkvClient* client_ = nullptr;
  std::uint32_t sessionId_ = 0;
};

}  // namespace tabulon
