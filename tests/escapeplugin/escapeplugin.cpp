// Loaded into the real client by a test (QT_QPA_GENERIC_PLUGINS=corvaneescape): presses Escape on
// the first modal dialog, as a user cancelling it would, and reports the dialog's title on stderr.
#include <QApplication>
#include <QDialog>
#include <QGenericPlugin>
#include <QKeyEvent>
#include <QTimer>
#include <cstdio>

class EscapePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "escapeplugin.json")

public:
    QObject *create(const QString &, const QString &) override
    {
        auto *timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [timer] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            std::fprintf(stderr, "escape-plugin: %s\n", qPrintable(dialog->windowTitle()));
            QCoreApplication::postEvent(
                dialog, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
            timer->stop();
        });
        timer->start(20);
        return nullptr;
    }
};

#include "escapeplugin.moc"
