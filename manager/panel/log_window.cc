#include "manager/panel/log_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"

namespace trova {
namespace {

constexpr int kPollMs = 1000;
// Lines put on screen per turn of the event loop: a few milliseconds of
// the GUI thread each, so a window's worth never holds it for long.
constexpr int kSliceLines = 2000;
constexpr qsizetype kSliceChars = 256 * 1024;

bool AtEnd(const QPlainTextEdit& text) {
  const QScrollBar* bar = text.verticalScrollBar();
  return bar->value() >= bar->maximum() - 2;
}

}  // namespace

// What the window and its reading threads share. `tail` is used by the one
// read that runs at a time (the GUI thread starts the next only once the
// last one's lines have arrived); `window` is cleared, under `lock`, when
// the window goes away, and a read posts its lines only while it is set.
struct LogWindow::Reader {
  Reader(std::string path, LogTailLimits limits) : tail(std::move(path), limits) {}
  LogTail tail;
  std::mutex lock;
  LogWindow* window = nullptr;
};

LogWindow::LogWindow(std::string path, QWidget* parent, LogTailLimits limits)
    : QWidget(parent, Qt::Window),
      path_(std::move(path)),
      limits_(limits),
      reader_(std::make_shared<Reader>(path_, limits)) {
  reader_->window = this;
  setObjectName(QStringLiteral("logWindow"));
  displayPath_ = QString::fromStdString(NarrowToUtf8(path_));
  setWindowTitle(QStringLiteral("LOG do Serviço de Integração - %1").arg(displayPath_));
  resize(900, 560);

  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("logNotice"));
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  notice_->setFrameShape(QFrame::StyledPanel);
  notice_->setMargin(4);
  notice_->setStyleSheet(QStringLiteral("QLabel { background: #fff8d8; }"));
  notice_->hide();

  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("logText"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFont(QStringLiteral("Monospace")));
  text_->document()->setUndoRedoEnabled(false);
  // The oldest lines leave as new ones come: the screen never holds more
  // lines than one read gives.
  text_->setMaximumBlockCount(static_cast<int>(limits_.maxLines));

  auto* findLabel = new QLabel(QStringLiteral("Localizar:"), this);
  find_ = new QLineEdit(this);
  find_->setObjectName(QStringLiteral("logFindField"));
  auto* next = new QPushButton(QStringLiteral("Próximo"), this);
  next->setObjectName(QStringLiteral("logFindButton"));
  next->setAutoDefault(false);
  findResult_ = new QLabel(this);
  findResult_->setObjectName(QStringLiteral("logFindResult"));
  auto* close = new QPushButton(QStringLiteral("Fechar"), this);
  close->setObjectName(QStringLiteral("logCloseButton"));
  close->setAutoDefault(false);

  auto* findRow = new QHBoxLayout;
  findRow->addWidget(findLabel);
  findRow->addWidget(find_, 1);
  findRow->addWidget(next);
  findRow->addWidget(findResult_, 1);
  findRow->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(notice_);
  layout->addWidget(text_, 1);
  layout->addLayout(findRow);

  connect(find_, &QLineEdit::returnPressed, this, [this] { FindNext(); });
  connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Follow(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Follow(); });
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] { Follow(); });
  Watch(false);
  Reload();
}

LogWindow::~LogWindow() {
  std::lock_guard<std::mutex> hold(reader_->lock);
  reader_->window = nullptr;
}

void LogWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  poll_.start();
  Follow();
}

void LogWindow::hideEvent(QHideEvent* event) {
  poll_.stop();
  QWidget::hideEvent(event);
}

void LogWindow::Watch(bool fileExists) {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (fileExists) watcher_.addPath(displayPath_);
  const QString folder = displayPath_.left(displayPath_.lastIndexOf(QLatin1Char('/')));
  if (watcher_.directories().isEmpty() && !folder.isEmpty()) watcher_.addPath(folder);
}

void LogWindow::Reload() {
  text_->setPlaceholderText(QStringLiteral("Lendo o final do LOG…"));
  Request(true);
}

void LogWindow::Follow() {
  // A hidden window has nobody to show lines to; it catches up when shown.
  if (isVisible()) Request(false);
}

void LogWindow::Request(bool startOver) {
  startOver_ = startOver_ || startOver;
  if (Busy()) {
    again_ = true;
    return;
  }
  const bool fromTail = startOver_;
  reading_ = true;
  startOver_ = again_ = false;
  try {
    std::thread([reader = reader_, fromTail] {
      if (fromTail) reader->tail.StartOver();
      LogTailUpdate update = reader->tail.Read();
      // Decoded here, off the GUI thread.
      const QString text =
          QString::fromUtf8(update.text.data(), static_cast<qsizetype>(update.text.size()));
      update.text = std::string();
      std::lock_guard<std::mutex> hold(reader->lock);
      LogWindow* window = reader->window;
      if (window == nullptr) return;
      QMetaObject::invokeMethod(
          window, [window, update, text] { window->Apply(update, text); }, Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the next poll asks again.
    reading_ = false;
    startOver_ = startOver_ || fromTail;
  }
}

void LogWindow::Apply(const LogTailUpdate& update, const QString& text) {
  reading_ = false;
  const bool shown = update.state == LogTailState::kShown;
  if (update.replace) {
    Watch(shown);  // a new file under the name, or none
    shown_ = shown;
    fromFileStart_ = !shown || update.fromFileStart;
    text_->setPlaceholderText(QString());
    text_->clear();
    queue_ = text;
    queueAt_ = 0;
    backwards_ = true;
  } else if (!text.isEmpty()) {
    // Reads wait for the queue to empty, so it holds nothing older here.
    queue_ = text;
    queueAt_ = 0;
    backwards_ = false;
  }
  if (shown) fileBytes_ = update.fileBytes;
  UpdateNotice();
  PutSlice();
}

bool LogWindow::Busy() const {
  return reading_ || queueAt_ < queue_.size();
}

void LogWindow::PutSlice() {
  if (queueAt_ < queue_.size()) {
    QTextDocument* document = text_->document();
    QScrollBar* bar = text_->verticalScrollBar();
    const bool atEnd = AtEnd(*text_);
    const int blocksBefore = document->isEmpty() ? 0 : document->blockCount();
    // A slice is whole lines: up to kSliceLines of them and about
    // kSliceChars, at least one line.
    qsizetype from = queueAt_, to = queue_.size();
    if (backwards_) {
      // `from` steps back a line start at a time; the newline just before
      // it ends the line before.
      from = to;
      for (int n = 0; n < kSliceLines && from > queueAt_ && to - from < kSliceChars; ++n) {
        const qsizetype nl =
            from - 2 >= queueAt_ ? queue_.lastIndexOf(QLatin1Char('\n'), from - 2) : -1;
        from = nl < queueAt_ ? queueAt_ : nl + 1;
      }
    } else {
      to = from;
      for (int n = 0; n < kSliceLines && to < queue_.size() && to - from < kSliceChars; ++n) {
        to = queue_.indexOf(QLatin1Char('\n'), to) + 1;
      }
    }
    const QStringView slice = QStringView(queue_).sliced(from, to - from);
    QTextCursor at(document);
    at.beginEditBlock();
    if (backwards_) {
      // Before what is there: the newest lines show first. The slice's
      // last newline separates it from the first line already shown.
      at.insertText((blocksBefore == 0 ? slice.chopped(1) : slice).toString());
      queue_.truncate(from);
    } else {
      at.movePosition(QTextCursor::End);
      if (blocksBefore != 0) at.insertBlock();
      at.insertText(slice.chopped(1).toString());
      queueAt_ = to;
    }
    at.endEditBlock();
    if (!backwards_) KeepWithinWindow(blocksBefore, static_cast<int>(slice.count(u'\n')));
    // Whoever reads further up keeps their place (the cursor is not moved);
    // whoever is at the end stays there.
    if (atEnd) {
      text_->moveCursor(QTextCursor::End);
      bar->setValue(bar->maximum());
    } else if (backwards_) {
      bar->setValue(bar->value() + document->blockCount() - blocksBefore);
    }
  }
  if (queueAt_ < queue_.size()) {
    QTimer::singleShot(0, this, [this] { PutSlice(); });
    return;
  }
  queue_.clear();
  queueAt_ = 0;
  if (again_) Request(false);
}

void LogWindow::KeepWithinWindow(int blocksBefore, int added) {
  QTextDocument* document = text_->document();
  // The block limit has taken the oldest lines away.
  if (static_cast<size_t>(blocksBefore) + static_cast<size_t>(added) > limits_.maxLines) {
    fromFileStart_ = false;
  }
  // About the window's size in characters: lines of the cap's length would
  // otherwise let the text grow to maxLines times the cap.
  const int most = static_cast<int>(std::min<uint64_t>(limits_.windowBytes, INT32_MAX / 2));
  if (document->characterCount() > most + most / 4) {
    const QTextBlock keep = document->findBlock(document->characterCount() - most);
    if (keep.isValid() && keep.position() > 0) {
      QTextCursor cut(document);
      cut.setPosition(keep.position(), QTextCursor::KeepAnchor);
      cut.removeSelectedText();
      fromFileStart_ = false;
    }
  }
  UpdateNotice();
}

void LogWindow::UpdateNotice() {
  const bool show = shown_ && !fromFileStart_;
  if (show) {
    notice_->setText(QString::fromStdString(LogTailNotice(path_, fileBytes_, limits_)));
  }
  notice_->setVisible(show);
}

QString LogWindow::Text() const {
  return text_->toPlainText();
}

bool LogWindow::FindNext() {
  const QString needle = find_->text();
  if (needle.isEmpty()) {
    findResult_->clear();
    return false;
  }
  bool found = text_->find(needle);
  if (!found) {
    text_->moveCursor(QTextCursor::Start);
    found = text_->find(needle);
  }
  findResult_->setText(found ? QString() : QStringLiteral("Texto não encontrado."));
  return found;
}

}  // namespace trova
