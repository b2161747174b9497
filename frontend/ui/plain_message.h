// Message boxes and tool tips whose text is never taken for rich text: titles, paths and
// replies from a library, a device or a web site are shown exactly as they are.
#pragma once

#include <QMessageBox>

// Runs a modal box with one OK button, a child of parent.
void showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

// A tool tip that shows `text` as it is: Qt takes any tip that looks like markup for rich text.
QString plainToolTip(const QString& text);
