#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A ZIP archive built in memory, its entries deflated: enough for office documents.
class ZipWriter {
public:
    void add(const QString &name, const QByteArray &content);
    QByteArray finish();

private:
    struct Entry {
        QByteArray name;
        quint32 crc = 0;
        quint32 size = 0;
        quint32 compressedSize = 0;
        quint32 offset = 0;
    };

    QByteArray archive;
    QList<Entry> entries;
};
