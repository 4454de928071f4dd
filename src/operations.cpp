#include "mainwindow.h"

#include "apiclient.h"
#include "versionhistory.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRect>
#include <QSpinBox>
#include <QTableWidget>

#include <optional>

namespace {

// A reorder lists every page of the document, so its size follows the "Pages" cell, which a
// faulty reply or an edit of the cell can make absurd. No real PDF comes near this many pages.
constexpr int kMostPagesToReorder = 1'000'000;

QByteArray indented(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QByteArray indented(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// The rectangle confirmed in the redaction dialog, in page points from the top-left corner;
// nothing when the dialog was cancelled.
std::optional<QRect> askRedactionBox(QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(MainWindow::tr("Redaction box (points, top-left origin)"));
    auto *form = new QFormLayout(&dialog);
    const auto addField = [form](const QString &label, int start) {
        auto *field = new QSpinBox;
        field->setRange(0, 5000);
        field->setValue(start);
        form->addRow(label, field);
        return field;
    };
    const QSpinBox *x = addField(MainWindow::tr("x"), 72);
    const QSpinBox *y = addField(MainWindow::tr("y"), 72);
    const QSpinBox *width = addField(MainWindow::tr("width"), 200);
    const QSpinBox *height = addField(MainWindow::tr("height"), 40);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return QRect(x->value(), y->value(), width->value(), height->value());
}

} // namespace

void MainWindow::op(const QString &name, const QByteArray &body)
{
    op(selId(), name, body);
}

void MainWindow::op(const QString &id, const QString &name, const QByteArray &body)
{
    if (id.isEmpty())
        return;
    //: %1 is the operation's name as the service knows it, such as "rotate".
    showStatus(tr("  %1...").arg(name));
    history->pause();

    ApiClient::Request request;
    request.method = "POST";
    request.url = ApiClient::docUrl(id, QLatin1Char('/') + name);
    request.kind = ApiClient::Kind::Command;
    request.body = body;
    if (!body.isEmpty())
        request.contentType = "application/json";
    client->send(request, this, [this, name](const ApiResult &result) {
        if (result.ok)
            showStatus(tr("  %1 done").arg(name));
        else
            showFailure(tr("  %1 failed").arg(name));
        // Even a failed or timed-out edit may have landed.
        reload(Reload::ListAndPages);
    });
}

void MainWindow::movePage(int delta)
{
    const int row = table->currentRow();
    if (row < 0) {
        status->setText(tr("  Select a PDF"));
        return;
    }
    // op() would send nothing for a row without an id, and the box must not move for a move
    // that never happens.
    if (idOfRow(row).isEmpty())
        return;

    const int count = pagesOfRow(row);
    const int from = page();
    const int to = from + delta;
    // The box follows the moved page, so a page may go no further than the box can follow it:
    // otherwise the next page command would act on another page.
    if (count < 2 || count > kMostPagesToReorder || from >= count || to < 0 || to >= count ||
        to >= kLastPage) {
        status->setText(delta < 0 ? tr("  Already first page") : tr("  Already last page"));
        return;
    }

    QJsonArray order;
    for (int index = 0; index < count; ++index)
        order.append(index);
    order.removeAt(from);
    order.insert(to, from);
    op(QStringLiteral("reorder"), indented(QJsonObject{{QStringLiteral("order"), order}}));
    pageBox->setValue(to + 1);
}

void MainWindow::rotatePage()
{
    op(QStringLiteral("rotate"),
       indented(QJsonObject{{QStringLiteral("page"), page()}, {QStringLiteral("deg"), 90}}));
}

void MainWindow::deletePage()
{
    op(QStringLiteral("delete-page"), indented(QJsonObject{{QStringLiteral("page"), page()}}));
}

void MainWindow::splitPage()
{
    const int target = page();
    op(QStringLiteral("split"),
       indented(QJsonObject{{QStringLiteral("start"), target}, {QStringLiteral("end"), target}}));
}

void MainWindow::compress()
{
    op(QStringLiteral("compress"), QByteArray());
}

void MainWindow::addText()
{
    const Target target = currentTarget();
    const QString text = QInputDialog::getText(this, tr("Add Text"), tr("Text"));
    // Cancel gives an empty string too.
    if (text.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, QStringLiteral("add-text"),
       indented(
           QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("page"), target.page}}));
}

void MainWindow::protect()
{
    const Target target = currentTarget();
    const QString password =
        QInputDialog::getText(this, tr("Protect"), tr("Password"), QLineEdit::Password);
    if (password.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, QStringLiteral("protect"),
       indented(QJsonObject{{QStringLiteral("password"), password}}));
}

void MainWindow::watermark()
{
    const Target target = currentTarget();
    const QString text = QInputDialog::getText(this, tr("Watermark"), tr("Text"), QLineEdit::Normal,
                                               tr("CONFIDENTIAL"));
    if (text.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, QStringLiteral("watermark"),
       indented(QJsonObject{{QStringLiteral("text"), text}}));
}

bool MainWindow::isTargetMissing(const Target &target) const
{
    if (target.id.isEmpty())
        status->setText(tr("  Select a PDF"));
    return target.id.isEmpty();
}

void MainWindow::redact()
{
    const Target target = currentTarget();
    const std::optional<QRect> box = askRedactionBox(this);
    if (!box)
        return;
    if (isTargetMissing(target) || !confirmsHistoryLoss())
        return;
    sendRedaction(target, *box);
}

void MainWindow::sendRedaction(const Target &target, const QRect &box)
{
    const QJsonObject rectangle{{QStringLiteral("page"), target.page},
                                {QStringLiteral("x"), box.x()},
                                {QStringLiteral("y"), box.y()},
                                {QStringLiteral("w"), box.width()},
                                {QStringLiteral("h"), box.height()}};
    failureShown = false;
    history->pause();
    ApiClient::Request request;
    request.method = "POST";
    request.url = ApiClient::docUrl(target.id, QStringLiteral("/redact"));
    request.kind = ApiClient::Kind::Command;
    request.body = indented(QJsonArray{rectangle});
    request.contentType = "application/json";
    client->send(request, this, [this](const ApiResult &result) {
        if (result.ok)
            showStatus(tr("  Redacted"));
        else
            showFailure(tr("  Redact failed"));
        reload(Reload::ListAndPages);
    });
}
