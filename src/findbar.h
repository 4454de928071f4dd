#pragma once

#include "documentapi.h"

#include <QList>
#include <QRectF>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <utility>

class QLabel;
class QLineEdit;
class QPushButton;

// The bar above the preview that finds words in the shown document: a text field, "Previous",
// "Next" and the count ("3 of 17"). It asks the service where the words stand a while after the
// last key and again after every change of the document, and says which page the current hit
// is on; the window draws the hits.
class FindBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPauseMs = 250;
    // While the service is still reading the document, its hits are asked for again this often.
    static constexpr int kStillReadingRetryMs = 2000;

    FindBar(DocumentApi documents, QWidget *parent = nullptr);

    // Whether the service finds words; until it does, the bar does not open.
    void setOffered(bool offered);
    bool isOffered() const { return offered; }
    // The document shown now; an empty id is none.
    void setDocument(const QString &id);
    // The document changed: its hits are asked for again.
    void refresh();
    // Shows the bar with its text selected, ready for a new query.
    void open();
    // Hides the bar and forgets the hits.
    void close();

    QSet<int> pagesWithHits() const;
    QList<QRectF> boxesOn(int page) const;
    // The index in boxesOn(page) of the current hit, or -1 when it is on another page.
    int currentBoxOn(int page) const;
    QString countText() const;

    void next();
    void previous();

signals:
    // The current hit is on this zero-based page.
    void pageWanted(int page);
    void hitsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ask();
    void takeHits(const DocumentApi::Hits &found, bool keepCurrent);
    void moveTo(int index);
    void describe();

    DocumentApi documents;
    QLineEdit *field = nullptr;
    QPushButton *previousButton = nullptr;
    QPushButton *nextButton = nullptr;
    QLabel *count = nullptr;
    QTimer pause;
    QTimer retry;
    QString documentId;
    bool offered = false;
    bool stillReading = false;
    // Every hit in page order: its page and its place among that page's boxes.
    QList<std::pair<int, int>> order;
    QList<DocumentApi::PageHits> pages;
    int current = -1;
};
