// The page picture cache and the page-size header that comes with every picture.
#include "pageimagecache.h"
#include "pageimageloader.h"

#include <QtTest>

namespace {

// Format_ARGB32 takes four bytes per pixel, so rows have no padding and the picture occupies width
// * height * 4 bytes. The tests that set a byte limit rely on this: 100 x 100 makes 40,000.
QImage pictureOfBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    return image;
}

// The reference key. Data rows copy it and change a field or two, so a hit or miss can be traced
// to the field that differs.
const PageImageKey kKey{QStringLiteral("doc-1"), QStringLiteral("2026-01-01T10:00:00Z"), 3, 120};

} // namespace

// The macro specialises a Qt template and so stands at global scope, after the unnamed namespace
// is closed. It makes the key usable as a test data column.
Q_DECLARE_METATYPE(PageImageKey)

class TestPageImageCache : public QObject {
    Q_OBJECT
private slots:
    void find_hitsOnlyTheSameKey_data()
    {
        QTest::addColumn<PageImageKey>("other");
        QTest::addColumn<bool>("hit");
        PageImageKey key = kKey;
        QTest::newRow("same key") << key << true;
        // Starting again from kKey drops the change of the row before; otherwise differences would
        // pile up and a row would no longer test one field alone.
        key = kKey;
        key.documentId = QStringLiteral("doc-2");
        QTest::newRow("other document") << key << false;
        key = kKey;
        key.modified = QStringLiteral("2026-01-02T10:00:00Z");
        QTest::newRow("other modified") << key << false;
        key = kKey;
        key.page = 4;
        QTest::newRow("other page") << key << false;
        key = kKey;
        key.width = 240;
        QTest::newRow("other width") << key << false;
    }
    void find_hitsOnlyTheSameKey()
    {
        QFETCH(PageImageKey, other);
        QFETCH(bool, hit);
        PageImageCache cache;
        cache.insert(kKey, pictureOfBytes(120, 160), "\"etag-3\"");

        const std::optional<CachedPageImage> found = cache.find(other);
        QCOMPARE(found.has_value(), hit);
        // On a miss the optional is empty and must not be dereferenced, so the contents are
        // compared for hits alone.
        if (hit) {
            QCOMPARE(found->etag, QByteArray("\"etag-3\""));
            QCOMPARE(found->image.size(), QSize(120, 160));
        }
    }

    void insert_pastTheByteLimit_evictsTheLeastRecentlyUsed()
    {
        const QImage picture = pictureOfBytes(100, 100); // 40,000 bytes
        // The limit is exactly three pictures, 120,000 bytes. Three inserts fill it without
        // evicting; a fourth would make 160,000, so one picture has to go.
        PageImageCache cache(3 * picture.sizeInBytes());
        PageImageKey key = kKey;
        for (int page = 0; page < 3; ++page) {
            key.page = page;
            cache.insert(key, picture, QByteArray::number(page));
        }
        QCOMPARE(cache.bytesUsed(), 3 * picture.sizeInBytes());

        key.page = 0;
        // The lookup itself counts as a use. Without it page 0 would be the oldest entry and would
        // be evicted instead of page 1.
        QVERIFY(cache.find(key)); // page 0 is now more recent than page 1
        key.page = 3;
        cache.insert(key, picture, "3");

        QVERIFY(cache.bytesUsed() <= cache.maxBytes());
        for (int page : {0, 2, 3}) {
            key.page = page;
            QVERIFY2(cache.find(key), qPrintable(QString::number(page)));
        }
        key.page = 1;
        QVERIFY(!cache.find(key));
    }

    void insert_pictureLargerThanTheBudget_isNotKept()
    {
        // The picture needs 40,000 bytes against a limit of 1,000, so evicting others could not
        // make room for it.
        PageImageCache cache(1000);
        cache.insert(kKey, pictureOfBytes(100, 100), "e");
        QVERIFY(!cache.find(kKey));
        QCOMPARE(cache.bytesUsed(), 0);
    }

    void earlierVersion_findsTheSamePageUnderAnotherModified_data()
    {
        QTest::addColumn<PageImageKey>("stored");
        QTest::addColumn<bool>("found");
        PageImageKey key = kKey;
        key.modified = QStringLiteral("earlier");
        QTest::newRow("earlier version") << key << true;
        QTest::newRow("same version is no earlier one") << kKey << false;
        // The key still carries the modified value "earlier", so the page is the one field that
        // rules this row out.
        key.page = 4;
        QTest::newRow("other page") << key << false;
        key = kKey;
        key.modified = QStringLiteral("earlier");
        key.width = 760;
        QTest::newRow("other width") << key << false;
        key = kKey;
        key.modified = QStringLiteral("earlier");
        key.documentId = QStringLiteral("doc-2");
        QTest::newRow("other document") << key << false;
    }
    void earlierVersion_findsTheSamePageUnderAnotherModified()
    {
        QFETCH(PageImageKey, stored);
        QFETCH(bool, found);
        PageImageCache cache;
        cache.insert(stored, pictureOfBytes(120, 160), "\"before\"");

        const std::optional<CachedPageImage> earlier = cache.earlierVersion(kKey);
        QCOMPARE(earlier.has_value(), found);
        if (found)
            QCOMPARE(earlier->etag, QByteArray("\"before\""));
    }

    void parsePageSize_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("letter") << QByteArray("612x792") << QSizeF(612, 792);
        QTest::newRow("fractions") << QByteArray("595.28x841.89") << QSizeF(595.28, 841.89);
        // A default QSizeF is -1 x -1, which is invalid and differs from 0 x 0; unusable values
        // must give exactly this.
        QTest::newRow("missing") << QByteArray() << QSizeF();
        QTest::newRow("one number") << QByteArray("612") << QSizeF();
        // Split at the x this is width 0 and height 792, though the text also looks like a
        // hexadecimal number.
        QTest::newRow("zero") << QByteArray("0x792") << QSizeF();
        QTest::newRow("negative") << QByteArray("612x-792") << QSizeF();
        QTest::newRow("words") << QByteArray("wide x high") << QSizeF();
        // Qt's number conversion accepts "inf", so a successful conversion to a positive number is
        // not enough; the value must be finite too.
        QTest::newRow("infinite") << QByteArray("infx792") << QSizeF();
    }
    void parsePageSize()
    {
        QFETCH(QByteArray, value);
        QFETCH(QSizeF, size);
        QCOMPARE(PageImageLoader::parsePageSize(value), size);
    }
};

// QImage works without a GUI application, so this test runs on a QCoreApplication and needs no
// display.
QTEST_GUILESS_MAIN(TestPageImageCache)
#include "tst_pageimagecache.moc"
