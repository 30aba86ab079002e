#include "manager/panel/log_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "common/text.h"

namespace trova {
namespace {

constexpr int kPollMs = 1000;
// Read in pieces so a large log never needs one huge buffer at once.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

LogWindow::LogWindow(std::string path, QWidget* parent)
    : QWidget(parent, Qt::Window), path_(std::move(path)) {
  setObjectName(QStringLiteral("logWindow"));
  displayPath_ = QString::fromStdString(NarrowToUtf8(path_));
  setWindowTitle(QStringLiteral("LOG do Serviço de Integração - %1").arg(displayPath_));
  resize(900, 560);

  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("logText"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFont(QStringLiteral("Monospace")));
  text_->document()->setUndoRedoEnabled(false);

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
  layout->addWidget(text_, 1);
  layout->addLayout(findRow);

  connect(find_, &QLineEdit::returnPressed, this, [this] { FindNext(); });
  connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Follow(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Follow(); });
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] { Follow(); });
  poll_.start();
  Reload();
}

void LogWindow::Watch() {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (!missing_) watcher_.addPath(displayPath_);
  const QString folder = displayPath_.left(displayPath_.lastIndexOf(QLatin1Char('/')));
  if (watcher_.directories().isEmpty() && !folder.isEmpty()) watcher_.addPath(folder);
}

void LogWindow::ShowMissing() {
  missing_ = true;
  offset_ = 0;
  inode_ = 0;
  pendingCr_ = false;
  text_->setPlainText(QStringLiteral("O arquivo de LOG ainda não existe: %1").arg(displayPath_));
}

void LogWindow::Reload() {
  offset_ = 0;
  inode_ = 0;
  pendingCr_ = false;
  missing_ = false;
  text_->clear();
  Follow();
  text_->moveCursor(QTextCursor::End);
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void LogWindow::Follow() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!missing_) ShowMissing();
    Watch();
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const bool wasMissing = missing_;
  // A new file under the name, or one cut shorter than what was read: the
  // old text no longer matches it, so it is read from the start.
  if (wasMissing || static_cast<quint64>(st.st_ino) != inode_ || st.st_size < offset_) {
    if (inode_ != 0 || wasMissing || offset_ != 0) text_->clear();
    offset_ = 0;
    pendingCr_ = false;
    missing_ = false;
    inode_ = static_cast<quint64>(st.st_ino);
    Watch();
  }
  QByteArray bytes;
  if (st.st_size > offset_ && ::lseek(fd, offset_, SEEK_SET) == offset_) {
    QByteArray chunk(static_cast<qsizetype>(kReadChunk), Qt::Uninitialized);
    ssize_t n;
    while ((n = ::read(fd, chunk.data(), kReadChunk)) > 0) {
      bytes.append(chunk.constData(), n);
      offset_ += n;
    }
  }
  ::close(fd);
  if (!bytes.isEmpty()) Append(bytes);
}

void LogWindow::Append(const QByteArray& bytes) {
  // One byte is one character (the service writes its texts and the names
  // it logs byte by byte); lines end with CR LF.
  QString decoded = QString::fromLatin1(bytes);
  if (pendingCr_ && decoded.startsWith(QLatin1Char('\n'))) decoded.remove(0, 1);
  pendingCr_ = decoded.endsWith(QLatin1Char('\r'));
  decoded.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  decoded.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QScrollBar* bar = text_->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum() - 2;
  const QTextCursor keep = text_->textCursor();
  QTextCursor end(text_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(decoded);
  // Whoever reads further up keeps their place; whoever is at the end
  // follows the new lines.
  if (atEnd) {
    text_->moveCursor(QTextCursor::End);
    bar->setValue(bar->maximum());
  } else {
    text_->setTextCursor(keep);
  }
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
