/*
 * Shows one book's details and follows its opening on the Kobo through the store's signals. The
 * constructor lays out the fields once; afterwards only the cover, the status line and the
 * progress bar change. A press on the read button goes to the store, and the answers come back
 * through the four connected slots, which filter out what does not concern this dialog. Progress
 * reports also feed the stall timing kept in lastDone and stallSince, which the end of an action
 * resets.
 */
#include "book_info_dialog.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kobo_prompts.h"
#include "shelvix_store.h"
#include "status_label.h"

namespace {

// Counts from its own first call, so a single reading means nothing; only differences between two
// readings do.
qint64 steadyMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

// Shared by all dialogs and read at each progress report. A stallSince taken from one clock cannot
// be compared with another's reading, so swap clocks only while no copy is being timed.
qint64 (*stallClock)() = steadyMs;

// Plain text keeps a title or tag that looks like markup from being rendered as such.
QLabel* textLine(QWidget* parent, const QString& text, int points, bool gray) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSize(points);
  label->setFont(font);
  if (gray) label->setStyleSheet(QStringLiteral("color: gray"));
  return label;
}

}  // namespace

void setStallClockForTesting(qint64 (*now)()) { stallClock = now ? now : steadyMs; }

// The book row is copied, since later slots need its id and title; the detail is only read here.
BookInfoDialog::BookInfoDialog(const BookItem& bookRow, const DetailItem& detail, ShelvixStore* shelvixStore,
                               QWidget* parent)
    : QDialog(parent), book(bookRow), store(shelvixStore) {
  setWindowTitle(QStringLiteral("Book Details"));
  resize(620, 560);

  auto* layout = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // Created without a parent: the scroll area takes ownership in setWidget() below.
  auto* content = new QWidget;
  auto* contentLayout = new QVBoxLayout(content);

  auto* top = new QHBoxLayout;
  cover = new QLabel(QStringLiteral("No cover"), content);
  cover->setObjectName(QStringLiteral("cover"));
  cover->setFixedSize(160, 240);
  cover->setAlignment(Qt::AlignCenter);
  top->addWidget(cover, 0, Qt::AlignTop);

  const QString title = detail.title.isEmpty() ? book.title : detail.title;
  // Series and index are chosen as a pair. If the detail has no series, its index is ignored as
  // well, so the row's series never appears with a number from the other source.
  const bool detailSeries = !detail.series.isEmpty();
  const QString series = detailSeries ? detail.series : book.series;
  const double index = detailSeries ? detail.seriesIndex : book.seriesIndex;

  auto* column = new QVBoxLayout;
  const auto add = [&](const char* name, const QString& text, int points, bool gray) {
    QLabel* label = textLine(content, text, points, gray);
    label->setObjectName(QString::fromLatin1(name));
    column->addWidget(label);
  };
  add("title", displayTitle(title, series, index), 14, false);
  add("author", detail.author.isEmpty() ? book.author : detail.author, 11, true);
  if (!series.isEmpty()) add("series", series, 10, true);
  if (!detail.tags.isEmpty()) add("tags", detail.tags, 10, true);
  if (!detail.publisher.isEmpty()) add("publisher", detail.publisher, 10, true);
  if (!detail.isbn.isEmpty()) add("isbn", QStringLiteral("ISBN %1").arg(detail.isbn), 10, true);
  column->addStretch(0);
  top->addLayout(column);
  contentLayout->addLayout(top);

  if (!detail.comments.isEmpty()) {
    // The core has already turned the HTML into text, one line per paragraph: what looks like
    // markup now is what the author wrote, and plain text loads and follows nothing.
    auto* comments = new QLabel(content);
    comments->setObjectName(QStringLiteral("comments"));
    comments->setTextFormat(Qt::PlainText);
    comments->setText(detail.comments);
    comments->setWordWrap(true);
    comments->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentLayout->addWidget(comments);
  }
  // Short details stay at the top of a tall window.
  contentLayout->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll);

  auto* buttons = new QHBoxLayout;
  auto* read = new QPushButton(QStringLiteral("📖 Read on Kobo"), this);
  read->setObjectName(QStringLiteral("read"));
  // Enter starts the opening on the Kobo, not Close.
  read->setDefault(true);
  read->setToolTip(QStringLiteral("Opens this book on the Kobo via KOReader"));
  connect(read, &QPushButton::clicked, this, &BookInfoDialog::onRead);
  buttons->addWidget(read);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("close"));
  // Close accepts, as the automatic closing does, so the dialog's result code does not tell
  // whether the book was opened.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  status = new StatusLabel(this);
  status->setObjectName(QStringLiteral("status"));
  buttons->addWidget(status, 1);
  progress = new QProgressBar(this);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setFixedWidth(140);
  progress->setTextVisible(false);
  progress->hide();
  buttons->addWidget(progress);
  layout->addLayout(buttons);

  connect(store, &ShelvixStore::statusChanged, this, &BookInfoDialog::onKoboStatus);
  connect(store, &ShelvixStore::koboProgress, this, &BookInfoDialog::onKoboProgress);
  connect(store, &ShelvixStore::koboOutcome, this, &BookInfoDialog::onKoboOutcome);
  connect(store, &ShelvixStore::koboOutcomeFor, this, &BookInfoDialog::onKoboOutcomeFor);
}

void BookInfoDialog::setCover(const QPixmap& pixmap) {
  // A null pixmap also leaves a cover set earlier in place.
  if (pixmap.isNull()) return;
  cover->setPixmap(pixmap.scaled(160, 240, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Sends the row's title, even where the dialog shows a different one from the detail;
// onKoboProgress() compares with that same row title.
void BookInfoDialog::onRead() { store->openOnKobo(book.id, book.title, book.author); }

void BookInfoDialog::onKoboStatus(const QString& text, bool kobo, bool ok) {
  // The signal also carries statuses that are not about the Kobo.
  if (!kobo) return;
  QString line = text;
  status->setText(line.replace(QLatin1Char('\n'), QLatin1Char(' ')));
  status->setStyleSheet(ok ? QStringLiteral("color: green") : QStringLiteral("color: orange"));
}

// Only this book's arrival on the device ends the dialog: a success such as the stacking fix's,
// or another book's open, comes before or beside this book's own open or copy.
void BookInfoDialog::onKoboOutcomeFor(qint64 id, const QString&, const QString&, const KoboReply& outcome) {
  if (id == book.id && outcome.status == KoboStatus::Opened) accept();
}

void BookInfoDialog::onKoboProgress(const QString& title, qint64 done, qint64 total) {
  if (title != book.title) return;
  // With no known total the range 0 to 0 turns the bar into a busy indicator; the status text and
  // the stall timing stay untouched.
  if (total <= 0) {
    progress->setRange(0, 0);
    progress->show();
    return;
  }
  // The bar counts in thousandths because its int values could not hold large byte counts:
  // 3,000,000 of 4,000,000 bytes gives 750.
  progress->setRange(0, 1000);
  // A count past the total (a size that changed under the copy) still fills the bar, no more.
  progress->setValue(int(std::clamp<qint64>(done * 1000 / qMax<qint64>(total, 1), 0, 1000)));
  progress->show();
  const qint64 now = stallClock();
  // lastDone is -1 before a copy, so even a first report of 0 bytes counts as a change and starts
  // the timing.
  if (done != lastDone) {
    lastDone = done;
    stallSince = now;
  }
  QString text = QStringLiteral("Syncing — %1 of %2").arg(sizeText(done), sizeText(total));
  // The note is judged only when a report arrives, so it takes repeated reports of an unchanged
  // count. If the count last changed at 1000, a report at 16000 shows no note yet and one at 16001
  // does. A finished copy never gets it.
  if (stallSince >= 0 && now - stallSince > kStallAfterMs && done < total)
    text += QStringLiteral(" (stalled — leave it or force-quit; retry resumes)");
  status->setText(text);
  status->setStyleSheet(QStringLiteral("color: orange"));
}

// The reset lets a retry start its timing anew: if it resumed at the same byte count with the old
// values still here, it could be called stalled at its first report. The status text stays as it
// is.
void BookInfoDialog::onKoboOutcome(const KoboReply&) {
  progress->hide();
  lastDone = -1;
  stallSince = -1;
}
