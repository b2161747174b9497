/*
 * Polls for the active modal window every 10 ms, records its class, title and text, then hands it
 * to the action. The timer also fires inside the nested event loop of exec(), so a test blocked in
 * such a call still gets its window answered.
 */
#include "modal_catcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

ModalCatcher::ModalCatcher(std::function<void(QWidget*)> act) : action(std::move(act)) {
  if (!action)
    action = [](QWidget* w) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    };
  connect(&timer, &QTimer::timeout, this, &ModalCatcher::poll);
  timer.start(10);
}

void ModalCatcher::poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // A window stays active over many ticks but is handled once. The QPointer turns null when its
  // window is deleted, so a new window at the same address counts as new.
  if (!modal || modal == last) return;
  last = modal;
  SeenModal s{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), {}};
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    s.text = box->text();
  } else {
    QStringList lines;
    for (QLabel* label : modal->findChildren<QLabel*>())
      if (!label->text().isEmpty()) lines.append(label->text());
    s.text = lines.join(QLatin1Char('\n'));
  }
  // Recorded before the action runs, because the action may close the window or open another.
  seen.append(s);
  action(modal);
}

bool ModalCatcher::waitFor(int count, int timeoutMs) {
  return QTest::qWaitFor([&] { return seen.size() >= count; }, timeoutMs);
}

bool clickButton(QWidget* window, const QString& text) {
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (b->text() == text) {
      b->click();
      return true;
    }
  }
  return false;
}
