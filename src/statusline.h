#pragma once

#include <QLabel>

// The status line beside the tool bar: one text at a time, each beginning with two spaces. A
// failure stays until the user's next command, selection or Refresh, so that a failed edit never
// reads as a success; any other text may give way to the document count.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // What a command is doing or has done.
    void showProgress(const QString &text);
    void showFailure(const QString &text);
    // A hint that leaves a failure's standing as it was ("  Select a PDF").
    void showHint(const QString &text);
    // The number of listed documents, unless a failure is shown.
    void showCount(int documents);
    // The user started something new: the failure shown so far may give way.
    void startOver() { failureShown = false; }

private:
    bool failureShown = false;
};
