// TkvDBListItem: the base of the data access objects (clients, sessions,
// databases, tables). Each kind is kept in a process-wide list, in which
// the objects find their owners by name: a session its client, a database
// its session, a table its database. An object joins its list when made
// and leaves it when freed. The lists are guarded by one lock; an object
// itself is used by one thread at a time.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace tabulon {

enum class TkvDBListKind : unsigned char { Client, Session, Database, Table };

class TkvDBListItem {
 public:
  explicit TkvDBListItem(TkvDBListKind kind);
  virtual ~TkvDBListItem();
  TkvDBListItem(const TkvDBListItem&) = delete;
  TkvDBListItem& operator=(const TkvDBListItem&) = delete;

  TkvDBListKind ListKind() const { return kind_; }

  // The first item of kind for which match answers true, or null.
  static TkvDBListItem* Find(TkvDBListKind kind, const std::function<bool(TkvDBListItem&)>& match);
  // Every item of kind, in the order they were made.
  static std::vector<TkvDBListItem*> Items(TkvDBListKind kind);

  // Names compare without regard to case (Windows-1252 letters).
  static bool SameName(std::string_view a, std::string_view b);

 private:
  TkvDBListKind kind_;
};

}  // namespace tabulon
