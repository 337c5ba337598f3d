// The event log: time-stamped text lines appended to one file, batched in a
// small in-memory cache, the file cut back to its newest part when it grows
// past a limit, and hexadecimal dumps of message buffers.
//
// Writers come from every thread; one lock serialises them and the flush
// timer. The log never throws into its writers: a file that cannot be
// written keeps at most CacheLimit lines waiting (the oldest are dropped and
// counted), the failure is reported once on stderr, and the next successful
// write puts a line counting the lost ones before the kept lines.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/component.h"
#include "base/format.h"
#include "base/log_sink.h"

namespace tabulon {

namespace os {
class TkvClock;
class TkvFile;
class TkvFileSystem;
}  // namespace os

// The line writers and the flush timer shared by every log. Derived logs
// supply where raw text goes (WriteRaw, Flush) and the dumps (WriteBlock).
class TkvBaseLog : public TkvComponent, public TkvLogSink {
 public:
  static constexpr int kDefaultCacheLimit = 500;
  static constexpr std::uint64_t kFlushIntervalMs = 1000;

  // clock gives the time stamps and drives the flush timer; it must outlive
  // the log.
  explicit TkvBaseLog(os::TkvClock& clock);
  ~TkvBaseLog() override;

  // Virtual operations, in slot order.

  // The flush timer's handler: when the timer is due, stops it and flushes.
  // The timer thread calls it; tests call it directly with a manual clock.
  virtual void Tick();
  // Hexadecimal dump of buffer under a title line; see TkvEventLog.
  virtual void WriteBlock(std::string_view title, std::span<const std::byte> buffer) = 0;
  // One time-stamped line "date time tick thread text" + CR LF. Nothing
  // while !Enabled(). text is Windows-1252 like every engine text; the file
  // is UTF-8, with control characters escaped. Never throws.
  void WriteLine(std::string_view text) override;
  // As WriteLine with text = FormatText(format, args). format must come from
  // the program's own texts, never from outside input.
  virtual void WriteFormattedLine(std::string_view format, std::initializer_list<TkvFormatArg> args);
  // Several lines under one lock: an empty text writes a bare CR LF, a text
  // starting with a blank is a continuation (44 blanks + text + CR LF), any
  // other text a time-stamped line. Nothing while !Enabled().
  virtual void WriteLines(std::span<const std::string> texts);
  // Appends text as it is (no stamp, no escaping, no line end), under the
  // lock. Never throws.
  virtual void WriteRaw(std::string_view text) = 0;
  // Writes every cached text to the file now. Never throws.
  virtual void Flush() = 0;

  // Properties; every getter and setter takes the lock.
  bool CacheEnabled() const;
  // Turning the cache off writes what it holds first.
  void SetCacheEnabled(bool value);
  int CacheLimit() const;
  void SetCacheLimit(int value);
  bool Enabled() const;
  void SetEnabled(bool value);
  std::string FileName() const;
  void SetFileName(std::string value);

  // Whether the flush timer is running, and when it is due (clock ticks).
  bool TimerActive() const;

  // Starts the thread that calls Tick() when the flush timer is due; runs
  // until StopTimerThread() or destruction. Logs without it are flushed
  // only by a full cache, Flush(), Tick() or destruction.
  void StartTimerThread();
  void StopTimerThread();

  // The time-stamped form of text as the line writers build it, with CR LF.
  std::string StampedLine(std::string_view text) const;

 protected:
  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock TakeLock() const { return Lock(lock_); }

  // Flush timer control; callers hold the lock.
  void StopTimer();
  void RestartTimer();

  os::TkvClock& clock() const { return clock_; }

 private:
  void TimerThreadMain();

  mutable std::recursive_mutex lock_;
  os::TkvClock& clock_;
  bool cacheEnabled_ = true;
  int cacheLimit_ = kDefaultCacheLimit;
  bool enabled_ = false;
  std::string fileName_;

  // The flush timer: armed with a due tick, checked by Tick(). Guarded by
  // timerMutex_ so the timer thread can wait without holding lock_; the
  // order is always lock_ before timerMutex_.
  mutable std::mutex timerMutex_;
  std::condition_variable timerWake_;
  bool timerArmed_ = false;
  std::uint64_t timerDue_ = 0;
  bool timerThreadStop_ = false;
  std::thread timerThread_;
};

// The server's log file writer.
class TkvEventLog : public TkvBaseLog {
 public:
  static constexpr int kDefaultMaxSizeMb = 50;
  static constexpr int kDefaultTruncateSizeKb = 1024;
  static constexpr std::size_t kMaxDumpBytes = 1024;

  struct Options {
    os::TkvFileSystem* fileSystem = nullptr;  // null: TkvFileSystem::Default()
    os::TkvClock* clock = nullptr;            // null: TkvClock::Default()
    bool timerThread = true;                  // false: the owner calls Tick()
  };

  TkvEventLog();
  explicit TkvEventLog(const Options& options);
  // Stops the timer and flushes the cache (a failure is reported, not thrown).
  ~TkvEventLog() override;

  TkvEventLog(const TkvEventLog&) = delete;
  TkvEventLog& operator=(const TkvEventLog&) = delete;

  // Only while WriteBlockData(): the formatted line "title  (Size: n)" (a
  // line writer, so only while Enabled()), then raw dump rows regardless of
  // Enabled(): 16 bytes per row, at most the first 1024 bytes, "buffer is
  // nil" for an empty or absent buffer.
  void WriteBlock(std::string_view title, std::span<const std::byte> buffer) override;
  // With the cache: stops the timer, flushes first when the cache holds
  // CacheLimit texts, caches text and restarts the timer. Without it: one
  // open-truncate-append-close of the file.
  void WriteRaw(std::string_view text) override;
  void Flush() override;

  int MaxSize() const;  // MB; 0 disables truncation
  void SetMaxSize(int megabytes);
  int TruncateSize() const;  // KB kept from the end of the file
  void SetTruncateSize(int kilobytes);
  bool WriteBlockData() const;
  void SetWriteBlockData(bool value);

  // Bytes appended by this object since creation, or the kept size after
  // the last truncation.
  std::uint64_t BytesWritten() const;
  // Texts waiting in the cache.
  std::size_t CachedCount() const;
  // Texts dropped because the file could not be written, not yet reported
  // in the file.
  std::uint64_t LostCount() const;

  // The raw dump rows of one buffer (13 blanks + 70-character field + CR LF
  // each), without title or notes.
  static std::string DumpRows(std::span<const std::byte> data);

 private:
  // Writes texts to the file in one open and close, preceded by the count of
  // lost texts if any. Answers false (and reports once on stderr) on
  // failure; written counts how many of texts reached the file whole.
  bool AppendToFile(std::span<const std::string> texts, std::size_t& written);
  // The truncation rule on an open file; false on an I/O failure.
  bool TruncateIfNeeded(os::TkvFile& file, std::uint64_t& size, int& error);
  void ReportFailure(int error, std::string_view what);
  // Flush under the caller's lock.
  void FlushCache();
  void KeepAtMost(std::size_t limit);

  os::TkvFileSystem& fs_;
  std::deque<std::string> cache_;
  std::uint64_t bytesWritten_ = 0;
  int maxSizeMb_ = kDefaultMaxSizeMb;
  int truncateSizeKb_ = kDefaultTruncateSizeKb;
  bool writeBlockData_ = false;
  std::uint64_t lost_ = 0;
  bool failureReported_ = false;
};

}  // namespace tabulon
