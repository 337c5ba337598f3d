/*
 * Keeps a named session object in step with one engine session of its client. Open finds the
 * client by name and sets client_ and sessionId_ together; a non-zero sessionId_ is what counts as
 * open. Engine and Caller work through that stored client until Close clears both fields. Changing
 * the client name, or giving the session a different name, closes it first, so an open session
 * stays with the client it was opened on.
 */
#include "access/session.h"

#include "access/access_error.h"
#include "access/client.h"
#include "access/database.h"
#include "base/result_codes.h"
#include "engine/api/wire_records.h"

namespace tabulon {

TkvSession::~TkvSession() {
  // Close can raise, and an exception leaving a destructor would end the process.
  try {
    Close();
  } catch (...) {
  }
}

TkvSession* TkvSession::FindSession(std::string_view name) {
  return static_cast<TkvSession*>(TkvDBListItem::Find(TkvDBListKind::Session, [&](TkvDBListItem& item) {
    return SameName(static_cast<TkvSession&>(item).SessionName(), name);
  }));
}

void TkvSession::SetSessionName(std::string name) {
  if (name == name_) return;
  // Checked before Close, so a refused name leaves the session open under its old one. The empty
  // name is exempt: several sessions may be unnamed.
  if (TkvSession* other = FindSession(name); other != nullptr && other != this && !name.empty()) {
    RaiseAccessError(access_text::SessionExists, {name});
  }
  if (Active()) Close();
  name_ = std::move(name);
}

void TkvSession::SetClientName(std::string name) {
  if (Active()) Close();
  clientName_ = std::move(name);
}

std::int32_t TkvSession::EffectiveTimeOut() const {
  if (timeOut_ != -1) return timeOut_;
  const TkvClient* client = client_ != nullptr ? client_ : TkvClient::FindClient(clientName_);
  return client != nullptr ? client->TimeOut() : TkvClient::kDefaultTimeOut;
}

TkvBaseServerEngine& TkvSession::Engine() const { return *client_->ServerEngine(); }
TkvCaller TkvSession::Caller() const { return client_->Caller(); }

void TkvSession::Open() {
  if (Active()) return;
  TkvClient* client = TkvClient::FindClient(clientName_);
  if (client == nullptr) RaiseAccessError(access_text::SessionClientFailed);
  client->Open();
  // Whether the client has a session object open already.
  bool first = true;
  for (TkvDBListItem* item : TkvDBListItem::Items(TkvDBListKind::Session)) {
    auto* other = static_cast<TkvSession*>(item);
    if (other != this && other->Active() && other->client_ == client) first = false;
  }
  TkvBaseServerEngine& engine = *client->ServerEngine();
  std::uint32_t id = 0;
  const std::int32_t code = first ? engine.SessionGetCurrent(client->Caller(), client->ClientId(), id)
                                  : engine.SessionAdd(client->Caller(), client->ClientId(),
                                                      timeOut_ != -1 ? timeOut_ : client->TimeOut(), id);
  // Raises before the fields are set, so a refused session leaves this object closed.
  CheckEngine(code);
  client_ = client;
  sessionId_ = id;
}

void TkvSession::Close() {
  if (!Active()) return;
  // The databases go while client_ is still set, because Engine and Caller dereference it.
  for (TkvDBListItem* item : TkvDBListItem::Items(TkvDBListKind::Database)) {
    auto* database = static_cast<TkvDatabase*>(item);
    if (database->Connected() && database->OwnerSession() == this) database->Close();
  }
  // Cleared ahead of the engine call, so the object is closed whatever SessionClose answers; its
  // code is ignored.
  const std::uint32_t id = sessionId_;
  sessionId_ = 0;
  TkvClient* client = client_;
  client_ = nullptr;
  if (client != nullptr && client->Active()) {
    client->ServerEngine()->SessionClose(client->Caller(), client->ClientId(), id);
  }
}

TkvTaskStatus TkvSession::GetTaskStatus(std::uint32_t rebuildId) {
  TkvTaskStatus answer;
  if (rebuildId == kNoRebuild) {
    TkvRebuildStatusRecord finished;
    finished.finished = true;
    TkvRebuildStatusWriter(answer.status).Write(finished);
    answer.finished = true;
    return answer;
  }
  if (!Active()) RaiseAccessError(access_text::SessionClientFailed);
  bool present = false;
  answer.result =
      Engine().GetRebuildStatus(Caller(), rebuildId, client_->ClientId(), answer.status, present);
  if (answer.result != 0) return answer;
  if (!present) {
    answer.result = result::ObjectNotFound;
    return answer;
  }
  // A status that does not decode leaves finished false while result stays 0.
  if (const auto decoded = ReadRebuildStatus(answer.status)) answer.finished = decoded->finished;
  return answer;
}

}  // namespace tabulon
