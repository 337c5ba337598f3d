#include "base/event_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "os/clock.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "os/thread.h"

namespace tabulon {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kContinuationIndent = 44;
constexpr std::size_t kDumpIndent = 13;
constexpr std::size_t kDumpField = 70;
constexpr std::size_t kDumpBytesPerRow = 16;

std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Engine texts are Windows-1252 and the log file is UTF-8; control
// characters are escaped so a text cannot forge or break lines.
std::string LogSafe(std::string_view text) { return os::EscapeControls(os::Cp1252ToUtf8(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// TkvBaseLog

TkvBaseLog::TkvBaseLog(os::TkvClock& clock) : clock_(clock) {}

TkvBaseLog::~TkvBaseLog() {
  NotifyGoingAway();
  StopTimerThread();
}

std::string TkvBaseLog::StampedLine(std::string_view text) const {
  std::string line = FormatText("%s %12d %8d %s",
                                {os::FormatLogDateTime(clock_.Now()), os::Tick32(clock_.TickMs()),
                                 os::CurrentThreadId(), LogSafe(text)});
  line += kLineEnd;
  return line;
}

void TkvBaseLog::WriteLine(std::string_view text) {
  try {
    Lock lock = TakeLock();
    if (!enabled_) return;
    WriteRaw(StampedLine(text));
  } catch (...) {
    // A log line is never worth failing the caller's operation over; the
    // derived log reports its own file failures.
  }
}

void TkvBaseLog::WriteFormattedLine(std::string_view format,
                                    std::initializer_list<TkvFormatArg> args) {
  try {
    Lock lock = TakeLock();
    if (!enabled_) return;
    WriteRaw(StampedLine(FormatText(format, args)));
  } catch (...) {
  }
}

void TkvBaseLog::WriteLines(std::span<const std::string> texts) {
  try {
    Lock lock = TakeLock();
    if (!enabled_) return;
    for (const std::string& text : texts) {
      if (text.empty()) {
        WriteRaw(kLineEnd);
      } else if (text.front() == ' ') {
        std::string line(kContinuationIndent, ' ');
        line += LogSafe(text);
        line += kLineEnd;
        WriteRaw(line);
      } else {
        WriteRaw(StampedLine(text));
      }
    }
  } catch (...) {
  }
}

void TkvBaseLog::Tick() {
  try {
    Lock lock = TakeLock();
    {
      std::lock_guard timer(timerMutex_);
      if (!timerArmed_ || clock_.TickMs() < timerDue_) return;
      timerArmed_ = false;
    }
    Flush();
  } catch (...) {
  }
}

bool TkvBaseLog::CacheEnabled() const {
  Lock lock = TakeLock();
  return cacheEnabled_;
}

void TkvBaseLog::SetCacheEnabled(bool value) {
  Lock lock = TakeLock();
  if (cacheEnabled_ && !value) {
    // Lines cached before the switch would otherwise wait for the cache to
    // be turned on again.
    Flush();
    StopTimer();
  }
  cacheEnabled_ = value;
}

int TkvBaseLog::CacheLimit() const {
  Lock lock = TakeLock();
  return cacheLimit_;
}

void TkvBaseLog::SetCacheLimit(int value) {
  Lock lock = TakeLock();
  cacheLimit_ = value;
}

bool TkvBaseLog::Enabled() const {
  Lock lock = TakeLock();
  return enabled_;
}

void TkvBaseLog::SetEnabled(bool value) {
  Lock lock = TakeLock();
  enabled_ = value;
}

std::string TkvBaseLog::FileName() const {
  Lock lock = TakeLock();
  return fileName_;
}

void TkvBaseLog::SetFileName(std::string value) {
  Lock lock = TakeLock();
  fileName_ = std::move(value);
}

bool TkvBaseLog::TimerActive() const {
  std::lock_guard timer(timerMutex_);
  return timerArmed_;
}

void TkvBaseLog::StopTimer() {
  std::lock_guard timer(timerMutex_);
  timerArmed_ = false;
}

void TkvBaseLog::RestartTimer() {
  {
    std::lock_guard timer(timerMutex_);
    timerArmed_ = true;
    timerDue_ = clock_.TickMs() + kFlushIntervalMs;
  }
  timerWake_.notify_one();
}

void TkvBaseLog::StartTimerThread() {
  std::lock_guard timer(timerMutex_);
  if (timerThread_.joinable()) return;
  timerThreadStop_ = false;
  timerThread_ = std::thread([this] { TimerThreadMain(); });
}

void TkvBaseLog::StopTimerThread() {
  std::thread thread;
  {
    std::lock_guard timer(timerMutex_);
    timerThreadStop_ = true;
    thread = std::move(timerThread_);
  }
  timerWake_.notify_all();
  if (thread.joinable()) thread.join();
}

void TkvBaseLog::TimerThreadMain() {
  // Sleeps by the steady clock but decides by the log's own clock, so an
  // injected clock still governs when a flush is due.
  std::unique_lock timer(timerMutex_);
  while (!timerThreadStop_) {
    if (!timerArmed_) {
      timerWake_.wait(timer);
      continue;
    }
    const std::uint64_t now = clock_.TickMs();
    if (now < timerDue_) {
      const auto wait = std::min<std::uint64_t>(timerDue_ - now, kFlushIntervalMs);
      timerWake_.wait_for(timer, std::chrono::milliseconds(std::max<std::uint64_t>(wait, 10)));
      continue;
    }
    timer.unlock();
    Tick();
    timer.lock();
  }
}

// ---------------------------------------------------------------------------
// TkvEventLog

TkvEventLog::TkvEventLog() : TkvEventLog(Options{}) {}

TkvEventLog::TkvEventLog(const Options& options)
    : TkvBaseLog(options.clock ? *options.clock : os::TkvClock::Default()),
      fs_(options.fileSystem ? *options.fileSystem : os::TkvFileSystem::Default()) {
  if (options.timerThread) StartTimerThread();
}

TkvEventLog::~TkvEventLog() {
  // Users drop their reference while the whole log still exists.
  NotifyGoingAway();
  // The timer thread calls Flush through the virtual table, so it has to be
  // gone before this object is.
  StopTimerThread();
  try {
    Lock lock = TakeLock();
    StopTimer();
    Flush();
  } catch (...) {
  }
}

int TkvEventLog::MaxSize() const {
  Lock lock = TakeLock();
  return maxSizeMb_;
}

void TkvEventLog::SetMaxSize(int megabytes) {
  Lock lock = TakeLock();
  maxSizeMb_ = std::max(megabytes, 0);
}

int TkvEventLog::TruncateSize() const {
  Lock lock = TakeLock();
  return truncateSizeKb_;
}

void TkvEventLog::SetTruncateSize(int kilobytes) {
  Lock lock = TakeLock();
  truncateSizeKb_ = std::max(kilobytes, 0);
}

bool TkvEventLog::WriteBlockData() const {
  Lock lock = TakeLock();
  return writeBlockData_;
}

void TkvEventLog::SetWriteBlockData(bool value) {
  Lock lock = TakeLock();
  writeBlockData_ = value;
}

std::uint64_t TkvEventLog::BytesWritten() const {
  Lock lock = TakeLock();
  return bytesWritten_;
}

std::size_t TkvEventLog::CachedCount() const {
  Lock lock = TakeLock();
  return cache_.size();
}

std::uint64_t TkvEventLog::LostCount() const {
  Lock lock = TakeLock();
  return lost_;
}

std::string TkvEventLog::DumpRows(std::span<const std::byte> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string rows;
  for (std::size_t start = 0; start < data.size(); start += kDumpBytesPerRow) {
    const std::size_t count = std::min(kDumpBytesPerRow, data.size() - start);
    // Positions below are 0-based in the field: byte k's digits start at
    // 3k plus one extra blank per completed group of four, "[" sits at 52,
    // the characters at 53..68 and "]" at 69.
    std::string field(kDumpField, ' ');
    field[52] = '[';
    field[69] = ']';
    for (std::size_t k = 0; k < count; ++k) {
      const auto byte = std::to_integer<unsigned>(data[start + k]);
      const std::size_t at = (k / 4) * 13 + (k % 4) * 3;
      field[at] = kHex[byte >> 4];
      field[at + 1] = kHex[byte & 0x0F];
      field[53 + k] = (byte < 0x20 || byte >= 0x80) ? '.' : static_cast<char>(byte);
    }
    rows.append(kDumpIndent, ' ');
    rows += field;
    rows += kLineEnd;
  }
  return rows;
}

void TkvEventLog::WriteBlock(std::string_view title, std::span<const std::byte> buffer) {
  try {
    Lock lock = TakeLock();
    if (!writeBlockData_) return;
    WriteFormattedLine("%s  (Size: %d)", {title, static_cast<unsigned long long>(buffer.size())});
    if (buffer.empty() || buffer.data() == nullptr) {
      WriteRaw("             buffer is nil\r\n");
      return;
    }
    if (buffer.size() > kMaxDumpBytes) {
      WriteRaw("             (writing first 1K of buffer only)\r\n");
      buffer = buffer.first(kMaxDumpBytes);
    }
    for (std::size_t start = 0; start < buffer.size(); start += kDumpBytesPerRow) {
      WriteRaw(DumpRows(buffer.subspan(start, std::min(kDumpBytesPerRow, buffer.size() - start))));
    }
  } catch (...) {
  }
}

void TkvEventLog::KeepAtMost(std::size_t limit) {
  while (cache_.size() > limit) {
    cache_.pop_front();
    ++lost_;
  }
}

void TkvEventLog::WriteRaw(std::string_view text) {
  try {
    Lock lock = TakeLock();
    if (CacheEnabled()) {
      StopTimer();
      const auto limit = static_cast<std::size_t>(std::max(CacheLimit(), 1));
      if (cache_.size() >= limit) FlushCache();
      // A flush that failed leaves the cache full: the oldest text makes room.
      KeepAtMost(limit - 1);
      RestartTimer();
      cache_.emplace_back(text);
      return;
    }
    if (FileName().empty()) return;
    // Lines still cached from before the cache was turned off go first.
    if (!cache_.empty()) FlushCache();
    const std::string one(text);
    std::size_t written = 0;
    if (!AppendToFile(std::span<const std::string>(&one, 1), written)) ++lost_;
  } catch (...) {
    // Out of memory at worst; the line is lost rather than the caller's work.
  }
}

void TkvEventLog::Flush() {
  try {
    Lock lock = TakeLock();
    FlushCache();
  } catch (...) {
  }
}

void TkvEventLog::FlushCache() {
  if (cache_.empty()) return;
  if (FileName().empty()) {
    // Nowhere to write yet; keep the newest lines, count the rest.
    KeepAtMost(static_cast<std::size_t>(std::max(CacheLimit(), 1)));
    return;
  }
  const std::vector<std::string> batch(cache_.begin(), cache_.end());
  std::size_t written = 0;
  const bool ok = AppendToFile(batch, written);
  cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(written));
  if (!ok && CacheEnabled()) {
    // Try again a second later even if nothing else is written meanwhile.
    RestartTimer();
  }
}

bool TkvEventLog::TruncateIfNeeded(os::TkvFile& file, std::uint64_t& size, int& error) {
  if (maxSizeMb_ == 0) return true;
  if (bytesWritten_ <= static_cast<std::uint64_t>(maxSizeMb_) * 1048576u) return true;
  const std::uint64_t keep =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(truncateSizeKb_) * 1024u, size);
  std::vector<std::byte> tail(static_cast<std::size_t>(keep));
  os::TkvIoStatus status = file.Read(size - keep, tail);
  if (!status.ok()) {
    error = status.error;
    return false;
  }
  tail.resize(status.bytes);
  // The newest part goes to the front before the file is cut, so a failure
  // between the two steps leaves that part still at the end of the file
  // for the next attempt.
  status = file.Write(0, tail);
  if (status.ok()) status = file.SetEnd(tail.size());
  if (!status.ok()) {
    error = status.error;
    return false;
  }
  size = tail.size();
  bytesWritten_ = tail.size();
  return true;
}

bool TkvEventLog::AppendToFile(std::span<const std::string> texts, std::size_t& written) {
  written = 0;
  os::TkvIoStatus status;
  const std::string fileName = FileName();
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = os::TkvFileShare::Shared;
  options.create = os::TkvFileCreate::OpenAlways;
  // The log names clients, users and paths: not for every user to read.
  options.mode = 0640;
  std::unique_ptr<os::TkvFile> file = fs_.Open(fileName, options, status);
  if (!file) {
    ReportFailure(status.error, "open");
    return false;
  }
  if (file->Access() != os::TkvFileAccess::ReadWrite) {
    ReportFailure(EACCES, "open");
    return false;
  }
  std::uint64_t size = 0;
  status = file->Size(size);
  int error = status.error;
  if (!status.ok() || !TruncateIfNeeded(*file, size, error)) {
    ReportFailure(error, "truncate");
    return false;
  }

  std::string batch;
  std::vector<std::size_t> ends;  // end offset in batch of each text
  if (lost_ > 0) {
    batch = StampedLine(FormatText("Event log: %u lines were lost while the log file could not be written",
                                   {static_cast<unsigned long long>(lost_)}));
  }
  const std::size_t noteBytes = batch.size();
  for (const std::string& text : texts) {
    batch += text;
    ends.push_back(batch.size());
  }
  status = file->Write(size, AsBytes(batch));
  if (status.ok()) {
    file->Close();
    bytesWritten_ += batch.size();
    written = texts.size();
    lost_ = 0;
    if (failureReported_) {
      std::fprintf(stderr, "Event log: writing \"%s\" works again\n", fileName.c_str());
      failureReported_ = false;
    }
    return true;
  }

  // Texts that reached the file whole stay written; a torn tail is cut off
  // so that the retry does not leave half a line behind.
  const std::size_t reached = std::min(status.bytes, batch.size());
  std::size_t whole = reached < noteBytes ? 0 : noteBytes;
  if (reached >= noteBytes) {
    while (written < ends.size() && ends[written] <= reached) whole = ends[written++];
  }
  if (whole != reached) file->SetEnd(size + whole);
  if (whole >= noteBytes && noteBytes > 0) lost_ = 0;
  bytesWritten_ += whole;
  file->Close();
  ReportFailure(status.error, "write");
  return false;
}

void TkvEventLog::ReportFailure(int error, std::string_view what) {
  if (failureReported_) return;
  failureReported_ = true;
  const std::string fileName = FileName();
  std::fprintf(stderr, "Event log: cannot %.*s \"%s\": %s; lines are kept and retried\n",
               static_cast<int>(what.size()), what.data(), fileName.c_str(),
               os::ErrorText(error).c_str());
}

}  // namespace tabulon
