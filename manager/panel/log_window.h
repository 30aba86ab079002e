// The service log in a read-only window of the manager's own. The log may be
// far larger than a window should ever hold (logrotate lets it reach
// hundreds of megabytes, and one line of it may be megabytes long), so the
// window shows only its end: LogTail (manager/core/log_tail.h) reads at most
// the last few megabytes, starting at a line start, and then only what the
// service appends, each line cut to a cap on screen. While the file's
// beginning is not on screen a notice above the text says how much is shown
// and names the file that holds the older lines.
//
// Reads run on a thread of their own, one at a time, and hand their lines
// to the GUI thread, which only puts them on screen, a slice per turn of its
// event loop (the newest lines first): neither a huge file nor a slow disk
// holds the dialog. While following, the text keeps at most the
// window's lines and about its size in characters; the oldest lines go
// first. What triggers a read: a file watcher, plus a poll once a second
// while the window is shown (watchers miss changes on some file systems). A
// log that was cut or replaced is read again from its tail; a missing log is
// said in the window until it appears. A find box searches the text.
//
// The window never writes the file. GUI thread only; a read still running
// when the window goes away ends on its own thread and its lines are
// dropped.
#pragma once

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "manager/core/log_tail.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace trova {

class LogWindow : public QWidget {
  Q_OBJECT

 public:
  // `path` is the log's file name as bytes (what the file system takes).
  explicit LogWindow(std::string path, QWidget* parent = nullptr,
                     LogTailLimits limits = LogTailLimits{});
  ~LogWindow() override;

  // Reads the tail of the file again and shows it in place of the text.
  void Reload();
  // Reads what was appended since the last read (or the tail again after a
  // cut or a replacement).
  void Follow();
  // The text the window shows.
  QString Text() const;
  // Searches forward for the find box's text, from the cursor, wrapping
  // once; true when found.
  bool FindNext();
  // A read, or the putting of its lines on screen, is under way.
  bool Busy() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Reader;  // shared with the reading thread

  void Request(bool startOver);
  void Apply(const LogTailUpdate& update, const QString& text);
  void PutSlice();
  void KeepWithinWindow(int blocksBefore, int added);
  void UpdateNotice();
  void Watch(bool fileExists);

  std::string path_;
  QString displayPath_;
  LogTailLimits limits_;
  std::shared_ptr<Reader> reader_;
  QLabel* notice_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLineEdit* find_ = nullptr;
  QLabel* findResult_ = nullptr;
  QFileSystemWatcher watcher_;
  QTimer poll_;
  // Lines of the last read still to go on screen, from queue_[queueAt_]:
  // a few per turn of the event loop (PutSlice), the newest first after a
  // replacement (`backwards_`), in order when appended.
  QString queue_;
  qsizetype queueAt_ = 0;
  bool backwards_ = false;
  // A read is running; another was asked for meanwhile; the next read
  // starts from the tail. Reads wait until the last one's lines are on
  // screen.
  bool reading_ = false;
  bool again_ = false;
  bool startOver_ = false;
  // What the notice depends on: the file is shown, its first line is on
  // screen, and its size at the last read.
  bool shown_ = false;
  bool fromFileStart_ = true;
  uint64_t fileBytes_ = 0;
};

}  // namespace trova
