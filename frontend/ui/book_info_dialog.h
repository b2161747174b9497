// The "Book Details" window: cover, fields and description of one book, and "Read on Kobo",
// which hands the work to the store and then shows what the store reports: its Kobo status
// texts, the copy's progress with a note when it stalls, and the end of the action. It closes
// itself when this book, and no other, has been opened on the device.
#pragma once

#include <QDialog>

#include "kobo_bridge.h"
#include "reply_rows.h"

class QLabel;
class QProgressBar;
class ShelvixStore;

class BookInfoDialog : public QDialog {
  Q_OBJECT

 public:
  // The store must outlive the dialog.
  BookInfoDialog(const BookItem& book, const DetailItem& detail, ShelvixStore* store, QWidget* parent);

  // A null pixmap leaves "No cover".
  void setCover(const QPixmap& cover);

 private slots:
  void onRead();
  void onKoboStatus(const QString& text, bool kobo, bool ok);
  void onKoboProgress(const QString& title, qint64 done, qint64 total);
  void onKoboOutcome(const KoboReply& outcome);
  void onKoboOutcomeFor(qint64 id, const QString& title, const QString& author, const KoboReply& outcome);

 private:
  BookItem book;
  ShelvixStore* store;
  QLabel* cover = nullptr;
  QLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  qint64 stallSince = -1;  // when the copied byte count last changed; -1 while idle
  qint64 lastDone = -1;
};

inline constexpr qint64 kStallAfterMs = 15000;

// Test seam: the monotonic clock, in milliseconds, that times a stalled copy; null restores it.
void setStallClockForTesting(qint64 (*now)());
