/*
 * Registers objects by address in one of four vectors, chosen by the kind's numeric value, and
 * searches them in order of creation while holding a single mutex.
 */
#include "access/db_list_item.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "os/code_page.h"

namespace tabulon {

namespace {

struct Lists {
  // Recursive because Find runs match with the lock held, and match may itself call Find or Items
  // on the same thread.
  std::recursive_mutex mutex;
  // One vector per enumerator of TkvDBListKind; a further kind needs a larger array.
  std::array<std::vector<TkvDBListItem*>, 4> items;
};

Lists& TheLists() {
  // Built on first use, so objects with static storage can register whatever the initialization
  // order.
  static Lists lists;
  return lists;
}

}  // namespace

TkvDBListItem::TkvDBListItem(TkvDBListKind kind) : kind_(kind) {
  Lists& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  lists.items[static_cast<std::size_t>(kind)].push_back(this);
}

TkvDBListItem::~TkvDBListItem() {
  Lists& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  std::erase(lists.items[static_cast<std::size_t>(kind_)], this);
}

TkvDBListItem* TkvDBListItem::Find(TkvDBListKind kind, const std::function<bool(TkvDBListItem&)>& match) {
  Lists& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  for (TkvDBListItem* item : lists.items[static_cast<std::size_t>(kind)]) {
    if (match(*item)) return item;
  }
  return nullptr;
}

std::vector<TkvDBListItem*> TkvDBListItem::Items(TkvDBListKind kind) {
  Lists& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  return lists.items[static_cast<std::size_t>(kind)];
}

bool TkvDBListItem::SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (os::Cp1252Upper(static_cast<std::uint8_t>(a[i])) != os::Cp1252Upper(static_cast<std::uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace tabulon
