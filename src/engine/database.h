// TkvSrDatabase: one open database of a session, on one folder; its
// children are its cursors. Made by "DatabaseOpen" and
// "DatabaseOpenNoAlias", freed by "DatabaseClose" or with its session or
// client; while it lives it holds one use of its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/server_object.h"

namespace tabulon {

class TkvSrFolder;

class TkvSrDatabase : public TkvServerObject {
 public:
  static constexpr TkvServerObjectKind kKind = TkvServerObjectKind::Database;
  static constexpr std::size_t kMaxNameLength = 31;

  // folder: the folder the database opens on, whose use (already taken by
  // the caller) the database gives back when it is released; null for a
  // database without files.
  TkvSrDatabase(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, std::string name,
                std::uint8_t openMode, std::uint8_t shareMode, bool checkSpace,
                std::shared_ptr<TkvSrFolder> folder = nullptr, std::uint32_t sessionId = 0);
  // Gives back the folder's use when ReleaseFolder did not.
  ~TkvSrDatabase() override;

  const std::string& Name() const { return name_; }
  std::uint8_t OpenMode() const { return openMode_; }
  std::uint8_t ShareMode() const { return shareMode_; }
  bool CheckSpace() const { return checkSpace_; }
  bool ReadOnly() const { return openMode_ == kOpenReadOnly; }
  bool Exclusive() const { return shareMode_ == kShareExclusive; }
  // The session the database was opened in.
  std::uint32_t SessionId() const { return sessionId_; }

  // The folder (null once released, or for a database without files).
  std::shared_ptr<TkvSrFolder> Folder() const;
  // Gives back the folder's use (once); the folder stays reachable through
  // the answered pointer for the caller.
  std::shared_ptr<TkvSrFolder> ReleaseFolder();

  // Whether a transaction is open on the database (in its folder's
  // transaction manager). Called under the tree lock by the closing
  // protocol; takes only short-held locks.
  virtual bool HasOpenTransaction() const;
  // Rolls back every level of the database's transaction (a database freed
  // with its transaction open). Never throws.
  void RollbackOpenTransaction() noexcept;

  // The statements' part of the closing protocol (the SQL engine answers
  // it); by default a database has none.
  using StatementsMayClose = std::function<bool(std::uint32_t databaseId, bool mark)>;
  void SetStatementsMayClose(StatementsMayClose check) { statementsMayClose_ = std::move(check); }

 protected:
  bool MayCloseSelfLocked(bool mark) override;
  // With an open transaction a database should close only when all its
  // cursors are Closing; the transaction is rolled back when it is freed.
  bool ShouldCloseSelfLocked() override;

 private:
  const std::string name_;
  const std::uint8_t openMode_;
  const std::uint8_t shareMode_;
  const bool checkSpace_;
  const std::uint32_t sessionId_;
  mutable std::mutex folderMutex_;
  std::shared_ptr<TkvSrFolder> folder_;
  bool folderReleased_ = false;
  StatementsMayClose statementsMayClose_;
};

}  // namespace tabulon
