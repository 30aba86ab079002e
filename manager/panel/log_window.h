// The service log in a read-only window of the manager's own: the file is
// one byte per character with CR LF line ends, shown decoded, opened at its
// end and following what the service appends (a file watcher plus a poll
// once a second, as watchers miss changes on some file systems). A log that
// was cut or replaced is read again from its start; a missing log is said in
// the window until it appears. A find box searches the text.
//
// The window never writes the file. GUI thread only.
#pragma once

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace trova {

class LogWindow : public QWidget {
  Q_OBJECT

 public:
  // `path` is the log's file name as bytes (what the file system takes).
  explicit LogWindow(std::string path, QWidget* parent = nullptr);

  // Reads the whole file again and shows its end.
  void Reload();
  // Reads what was appended since the last read (or everything again after
  // a cut or a replacement).
  void Follow();
  // The text the window shows.
  QString Text() const;
  // Searches forward for the find box's text, from the cursor, wrapping
  // once; true when found.
  bool FindNext();

 private:
  void ShowMissing();
  void Append(const QByteArray& bytes);
  void Watch();

  std::string path_;
  QString displayPath_;
  QPlainTextEdit* text_ = nullptr;
  QLineEdit* find_ = nullptr;
  QLabel* findResult_ = nullptr;
  QFileSystemWatcher watcher_;
  QTimer poll_;
  qint64 offset_ = 0;
  quint64 inode_ = 0;
  bool missing_ = false;
  // A CR at the end of the last read: its LF may come with the next one.
  bool pendingCr_ = false;
};

}  // namespace trova
