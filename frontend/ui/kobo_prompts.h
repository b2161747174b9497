// What the windows ask and tell about the Kobo in message boxes above them: the offer to copy a
// book the device does not have, the offer of the KOReader stacking fix and the "Kobo" box of a
// failure, each run modally, returning the answer and calling no store; and a book's size as
// the offer and a copy's progress write it.
#pragma once

#include <QString>

class QWidget;

// "12 KB" up to 1 MiB (at least 1 KB), "3.4 MB" above.
QString sizeText(qint64 bytes);
// The copy offer's question for a book of this many bytes (negative: size unknown).
QString syncQuestion(qint64 sizeBytes);

// "Not on Kobo": the core's message, then the question; true on OK.
bool askToSyncMissingBook(QWidget* parent, const QString& message, qint64 sizeBytes);
// "KOReader stacking fix": true on Install; Not Now, Escape and the title bar's close say no.
bool askToInstallStackingFix(QWidget* parent);
// "Kobo": a failure or an ambiguous match, with the core's message.
void showKoboFailure(QWidget* parent, const QString& message);
