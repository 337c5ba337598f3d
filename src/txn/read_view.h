// TkvSrReadView: a read of committed table content outside any transaction.
// While a view holds, no outermost commit through the same buffer manager
// publishes its blocks, so a read step that walks several blocks (a B-tree
// descent and the record it leads to) sees either all of a commit or none
// of it. Views are made by TkvSrTransactionMgr::BeginRead().
//
// Today a view holds the buffer manager's commit portal for reading; a
// thread holding one may not commit. An empty view (default-made, or moved
// from) holds nothing. Not copyable; movable; used by the thread that made
// it.
#pragma once

#include "base/read_write_portal.h"

namespace tabulon {

class TkvSrReadView {
 public:
  TkvSrReadView() = default;
  // Holds portal for reading until the view ends.
  explicit TkvSrReadView(TkvReadWritePortal& portal) : portal_(&portal) { portal_->BeginRead(); }
  ~TkvSrReadView() { Release(); }
  TkvSrReadView(TkvSrReadView&& other) noexcept : portal_(other.portal_) { other.portal_ = nullptr; }
  TkvSrReadView& operator=(TkvSrReadView&& other) noexcept {
    if (this != &other) {
      Release();
      portal_ = other.portal_;
      other.portal_ = nullptr;
    }
    return *this;
  }
  TkvSrReadView(const TkvSrReadView&) = delete;
  TkvSrReadView& operator=(const TkvSrReadView&) = delete;

  bool Holds() const { return portal_ != nullptr; }

 private:
  void Release() noexcept {
    if (portal_ != nullptr) portal_->EndRead();
    portal_ = nullptr;
  }

  TkvReadWritePortal* portal_ = nullptr;
};

}  // namespace tabulon
