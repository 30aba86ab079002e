// The manager's log window against a large service log, on Qt's offscreen
// platform:
//   open      time from creating the window until its first paint with the
//             tail on screen, the longest the GUI thread went without
//             running its timers meanwhile, and the peak memory of that
//             phase beside the same window opened on an empty log;
//   follow    lines appended after opening (time until the last is painted),
//             then a line of --long-line-mb and one more (the window starts
//             over from a tail that begins inside that line), then a steady
//             stream of lines for a few seconds (longest GUI stall, peak
//             memory).
// The log is written first in 1 MB pieces (writing it costs the process no
// memory), with one line of --long-line-mb in its middle; then it is flushed
// and dropped from the page cache, so the window reads its tail from the
// disk. Peak memory is VmHWM, reset between phases through
// /proc/self/clear_refs. Figures only; nothing is asserted.
//
//   log_window_bench [--size-mb N] [--long-line-mb M] [--dir FOLDER]
//   (defaults 1024, 50 and $TMPDIR or /tmp; CTest's smoke run uses 8 and 2)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "manager/core/log_tail.h"
#include "manager/panel/log_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double StatusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the present RSS.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string ServiceLine(long n) {
  char line[160];
  std::snprintf(line, sizeof line,
                "15/12/2026 12:%02ld:%02ld [1a2b] [Info] O usuario [A%014lx] foi desbloqueado no "
                "HSM/Brivet\r\n",
                (n / 60) % 60, n % 60, n);
  return line;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror("log_window_bench: write");
      std::exit(1);
    }
    done += static_cast<size_t>(n);
  }
}

// About `size` bytes of service lines with one line of `longLine` bytes in
// the middle; the last line is "ultima linha". Returns the lines written.
long WriteLog(const std::string& path, uint64_t size, uint64_t longLine) {
  constexpr uint64_t kLineMost = 160;  // ServiceLine's longest
  const std::string last = "15/12/2026 13:00:00 [1a2b] [Info] ultima linha\r\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("log_window_bench: open");
    std::exit(1);
  }
  const uint64_t longAt = size > longLine ? (size - longLine) / 2 : 0;
  uint64_t written = 0;
  long lines = 0;
  bool longDone = longLine == 0;
  std::string piece;
  for (;;) {
    if (!longDone && written + kLineMost > longAt) {
      const std::string chunk(1u << 20, 'x');
      for (uint64_t left = longLine; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        WriteAll(fd, chunk.substr(0, n));
        left -= n;
      }
      WriteAll(fd, "\r\n");
      written += longLine + 2;
      longDone = true;
      ++lines;
      continue;
    }
    const uint64_t stop = longDone ? size - last.size() : longAt;
    piece.clear();
    while (piece.size() < (1u << 20) && written + piece.size() + kLineMost <= stop) {
      piece += ServiceLine(lines++);
    }
    if (piece.empty()) break;
    WriteAll(fd, piece);
    written += piece.size();
  }
  WriteAll(fd, last);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return lines + 1;
}

void Append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  WriteAll(fd, bytes);
  ::close(fd);
}

// Runs the event loop until `done` holds or `limitMs` have passed, without
// sleeping in between (QTest's waits sleep in 10 ms steps, which would show
// as stalls): the stall meter's timer wakes the loop every 5 ms.
template <class Done>
bool RunUntil(Done done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The longest gap between ticks of a GUI-thread timer that asks for one
// every 5 ms: how long the dialog would have been unable to react.
class StallMeter : public QObject {
 public:
  StallMeter() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      const qint64 gap = clock_.restart();
      if (gap > worst_) worst_ = gap;
    });
  }
  void Start() {
    worst_ = 0;
    clock_.start();
    timer_.start();
  }
  qint64 Stop() {
    timer_.stop();
    const qint64 gap = clock_.elapsed();
    return gap > worst_ ? gap : worst_;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 worst_ = 0;
};

// Waits until the text's last line is `last` (empty: the first read has
// come back) and a paint of the text has followed; the milliseconds taken.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QPlainTextEdit* text) : text_(text) {
    text_->viewport()->installEventFilter(this);
  }
  double WaitFor(const std::string& last, Clock::time_point since, int limitMs) {
    last_ = QString::fromStdString(last);
    painted_ = false;
    const bool ok = RunUntil([&] { return painted_; }, limitMs);
    if (!ok) std::fprintf(stderr, "log_window_bench: nothing painted within %d ms\n", limitMs);
    return ok ? std::chrono::duration<double, std::milli>(paintedAt_ - since).count() : -1;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted_ && Ready()) {
      // The paint itself runs after this filter; the zero timer fires once
      // it is done.
      QTimer::singleShot(0, this, [this] {
        paintedAt_ = Clock::now();
        painted_ = true;
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool Ready() const {
    if (!text_->placeholderText().isEmpty()) return false;  // still reading
    return last_.isEmpty() || text_->document()->lastBlock().text().endsWith(last_);
  }
  QPlainTextEdit* text_;
  QString last_;
  bool painted_ = false;
  Clock::time_point paintedAt_;
};

struct Opened {
  double paintMs = 0;   // first paint with the newest lines
  double loadedMs = 0;  // the whole tail on screen
  qint64 stallMs = 0;   // longest GUI stall until then
  double peakMb = 0;
};

Opened Open(const std::string& path, const std::string& last,
            std::unique_ptr<trova::LogWindow>* window) {
  Opened o;
  StallMeter stall;
  ResetPeak();
  stall.Start();
  const auto start = Clock::now();
  window->reset(new trova::LogWindow(path));
  auto* text = (*window)->findChild<QPlainTextEdit*>(QStringLiteral("logText"));
  PaintWatch watch(text);
  (*window)->show();
  o.paintMs = watch.WaitFor(last, start, 120000);
  RunUntil([&] { return !(*window)->Busy(); }, 120000);
  o.loadedMs = Ms(start);
  o.stallMs = stall.Stop();
  o.peakMb = StatusMb("VmHWM:");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMb = 1024, longLineMb = 50;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mb")) sizeMb = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--long-line-mb")) {
      longLineMb = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (sizeMb == 0 || longLineMb >= sizeMb) {
    std::fprintf(stderr, "uso: log_window_bench [--size-mb N] [--long-line-mb M] [--dir PASTA]\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);

  std::string folder = dir + "/trova-logwin-bench-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("log_window_bench: mkdtemp");
    return 1;
  }
  const std::string empty = folder + "/vazio.log";
  const std::string big = folder + "/trovasync.log";
  const uint64_t size = sizeMb << 20;
  auto t = Clock::now();
  const long lines = WriteLog(big, size, longLineMb << 20);
  std::printf("log_window_bench: log of %s (%ld lines, one of %s), written in %.1f s\n",
              trova::FormatLogSize(size).c_str(), lines,
              trova::FormatLogSize(longLineMb << 20).c_str(), Ms(t) / 1000);
  std::ofstream(empty).flush();
  std::printf("  window: the last %s, at most %zu lines, lines cut at %zu characters\n",
              trova::FormatLogSize(trova::kLogTailWindowBytes).c_str(), trova::kLogTailMaxLines,
              trova::kLogTailLineBytes);

  std::unique_ptr<trova::LogWindow> window;
  const Opened e = Open(empty, "", &window);
  window.reset();
  const Opened b = Open(big, "ultima linha", &window);
  for (const auto& [name, o] : {std::pair{"empty log:", e}, std::pair{"large log:", b}}) {
    std::printf(
        "  %-11s first paint %6.1f ms, whole tail on screen %6.1f ms, longest GUI stall %3lld "
        "ms, peak RSS %6.1f MB\n",
        name, o.paintMs, o.loadedMs, static_cast<long long>(o.stallMs), o.peakMb);
  }
  std::printf(
      "  the large log costs %.1f MB more than the empty one; on screen %d lines, %lld "
      "characters\n",
      b.peakMb - e.peakMb,
      window->findChild<QPlainTextEdit*>(QStringLiteral("logText"))->blockCount(),
      static_cast<long long>(window->Text().size()));

  auto* text = window->findChild<QPlainTextEdit*>(QStringLiteral("logText"));
  PaintWatch watch(text);
  StallMeter stall;
  ResetPeak();
  stall.Start();
  std::string burst;
  for (long i = 0; i < 20000; ++i) burst += ServiceLine(lines + i);
  burst += "15/12/2026 13:00:01 [1a2b] [Info] fim da rajada\r\n";
  t = Clock::now();
  Append(big, burst);
  const double burstMs = watch.WaitFor("fim da rajada", t, 60000);
  std::printf("  follow 20,000 appended lines (%s): painted after %.1f ms\n",
              trova::FormatLogSize(burst.size()).c_str(), burstMs);

  // In pieces, as in WriteLog: the bench's own buffers stay out of the peak.
  t = Clock::now();
  const std::string chunk(1u << 20, 'y');
  for (uint64_t i = 0; i < longLineMb; ++i) Append(big, chunk);
  Append(big, "\r\n15/12/2026 13:00:02 [1a2b] [Info] depois\r\n");
  const double longMs = watch.WaitFor("depois", t, 60000);
  std::printf("  follow a line of %s and one more: painted after %.1f ms\n",
              trova::FormatLogSize(longLineMb << 20).c_str(), longMs);

  // A service writing hard: 200 lines every 20 ms for 3 seconds.
  t = Clock::now();
  long streamed = 0;
  while (Ms(t) < 3000) {
    std::string some;
    for (int i = 0; i < 200; ++i) some += ServiceLine(streamed++);
    Append(big, some);
    const auto slept = Clock::now();
    RunUntil([&] { return Ms(slept) >= 20; }, 1000);
  }
  Append(big, "15/12/2026 13:00:09 [1a2b] [Info] fim do fluxo\r\n");
  const double streamMs = watch.WaitFor("fim do fluxo", Clock::now(), 60000);
  const qint64 followStall = stall.Stop();
  std::printf("  stream of %ld lines over 3 s: last painted %.1f ms after its write\n", streamed,
              streamMs);
  std::printf(
      "  following: longest GUI stall %lld ms, peak RSS %.1f MB (+%.1f MB over the empty "
      "log), on screen %d lines\n",
      static_cast<long long>(followStall), StatusMb("VmHWM:"), StatusMb("VmHWM:") - e.peakMb,
      text->blockCount());
  window.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
