// The security check: a monitor that attaches a rights check to every
// client, database and cursor of its engine, and the table of the rights
// each engine action needs.
//
// When the server is secure (general setting IsSecure) an action listed in
// the table is allowed only when the client owning the object holds every
// right the action needs; otherwise it answers 10498 ("Insufficient table
// rights for operation. Password required."). Actions not in the table need
// no rights. While the server is not secure everything is allowed.
//
// Notes for the alias operations: "DatabaseChgAliasPath" changes an alias as
// "DatabaseModifyAlias" does and asks the same actions, AliasDelete (32,
// fail 33) then AliasAdd (34, fail 35), so that a client without "Delete"
// and "Insert" cannot re-point an alias (see kChangeAliasPathActions).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/api/engine_monitor.h"
#include "engine/api/engine_types.h"
#include "engine/server_configuration.h"

namespace tabulon {

struct TkvActionRights {
  int action;
  std::uint8_t rights;  // user_rights bits
};

// Every action that needs rights, and the rights.
inline constexpr std::array<TkvActionRights, 23> kActionRights = {{
    {engine_action::RecordRead, user_rights::Read},
    {engine_action::RecordInsert, user_rights::Insert},
    {engine_action::RecordModify, user_rights::Read | user_rights::Update},
    {engine_action::RecordDelete, user_rights::Delete},
    {engine_action::DatabaseRead, user_rights::Read},
    {engine_action::TableUpdate, user_rights::Update},
    {engine_action::TableDelete, user_rights::Delete},
    {engine_action::TableBuild, user_rights::Insert},
    {engine_action::TableRestructure, user_rights::Read | user_rights::Insert | user_rights::Update | user_rights::Delete},
    {engine_action::TablePack, user_rights::Update | user_rights::Delete},
    {engine_action::IndexAdd, user_rights::Read | user_rights::Insert | user_rights::Update},
    {engine_action::TableReindex, user_rights::Read | user_rights::Insert | user_rights::Update},
    {engine_action::TableLock, user_rights::Read | user_rights::Update},
    {engine_action::ClientRead, user_rights::Read},
    {engine_action::AliasDelete, user_rights::Delete},
    {engine_action::AliasAdd, user_rights::Insert},
    {engine_action::BlobCreate, user_rights::Insert},
    {engine_action::BlobRead, user_rights::Read},
    {engine_action::BlobWrite, user_rights::Update},
    {engine_action::BlobDelete, user_rights::Delete},
    {engine_action::BlobTruncate, user_rights::Update},
    {engine_action::BlobLength, user_rights::Read},
    {engine_action::FileBlobAdd, user_rights::Insert},
}};

// The actions (with their fail actions) that "DatabaseChgAliasPath" asks
// in order, the same as "DatabaseModifyAlias".
inline constexpr std::array<std::array<int, 2>, 2> kChangeAliasPathActions = {{
    {engine_action::AliasDelete, engine_action::AliasDeleteFailed},
    {engine_action::AliasAdd, engine_action::AliasAddFailed},
}};

// The rights action needs (0 when it is not in the table).
std::uint8_t RightsForAction(int action);

// The decision itself: 0 to allow, 10498 to refuse.
std::int32_t CheckRights(bool secure, std::uint8_t clientRights, int action);

// Answers whether the server is secure now.
using TkvSecureQuery = std::function<bool()>;

class TkvSecurityExtender final : public TkvBaseEngineExtender {
 public:
  explicit TkvSecurityExtender(TkvSecureQuery isSecure);
  // The check for the object's client (the object itself for a client).
  std::int32_t Notify(TkvServerObject& object, int action) override;

 private:
  TkvSecureQuery isSecure_;
};

class TkvSecurityMonitor final : public TkvBaseEngineMonitor {
 public:
  // Without a query the monitor asks the configuration of the
  // TkvServerEngine it is set to (not secure for any other engine).
  explicit TkvSecurityMonitor(TkvSecureQuery isSecure = {});

  std::string ClassName() const override { return "TkvSecurityMonitor"; }
  // An extender for every client and database, and for every cursor whose
  // table is not temporary.
  std::shared_ptr<TkvBaseEngineExtender> MakeExtender(TkvServerObject& object) override;

 private:
  TkvSecureQuery isSecure_;
};

}  // namespace tabulon
