/*
 * Builds a ZIP archive in one growing byte array. Each added entry appends a local header, its
 * name and its deflated data, and is remembered with its checksum, sizes and offset. Finishing
 * writes those remembered values out again as the central directory, followed by the end record.
 * The directory goes into the same array, so finishing belongs once, after the last entry.
 */
#include "zipwriter.h"

#include <QtEndian>

#include <stdexcept>
#include <zlib.h>

namespace {

// 1980-01-01 00:00, the earliest time a ZIP entry can carry.
constexpr quint16 kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr quint16 kDosTime = 0;
constexpr quint16 kVersion = 20;
constexpr quint16 kDeflated = 8;
// Names are UTF-8.
constexpr quint16 kUtf8Flag = 1 << 11;

void put16(QByteArray &out, quint16 value)
{
    char bytes[2];
    // ZIP fields are little-endian whatever the byte order of the host.
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

QByteArray rawDeflate(const QByteArray &data)
{
    z_stream stream{};
    // Negative window bits: no zlib header or trailer, as ZIP expects.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("cannot start deflating");
    // deflateBound gives the largest size the output can reach, so a single deflate call with
    // Z_FINISH has room to complete.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Freed before the result is looked at, so that the throw below does not leak zlib's state.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("cannot deflate");
    out.resize(qsizetype(stream.total_out));
    return out;
}

} // namespace

void ZipWriter::add(const QString &name, const QByteArray &content)
{
    // Sizes and offsets are 32 bits without the ZIP64 extension, which this writer leaves out.
    if (content.size() >= 0x7fffffff || archive.size() >= 0x7fffffff)
        throw std::length_error("too large for a ZIP archive without ZIP64");
    // Both steps that may refuse the content, the size check and the deflating, come before the
    // first write to the archive, so a refused entry leaves no half-written header behind.
    const QByteArray compressed = rawDeflate(content);
    Entry entry;
    entry.name = name.toUtf8();
    // The checksum covers the content as given, not its deflated form.
    entry.crc = quint32(
        crc32(0, reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size())));
    entry.size = quint32(content.size());
    entry.compressedSize = quint32(compressed.size());
    // Taken before the header is appended, as the directory must point at the header's first byte.
    // The fixed fields take 30 bytes, so after a first entry with a 5-byte name and 7 deflated
    // bytes the second one starts at 42.
    entry.offset = quint32(archive.size());

    put32(archive, 0x04034b50);
    put16(archive, kVersion);
    put16(archive, kUtf8Flag);
    put16(archive, kDeflated);
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, entry.crc);
    put32(archive, entry.compressedSize);
    put32(archive, entry.size);
    put16(archive, quint16(entry.name.size()));
    put16(archive, 0);
    archive += entry.name;
    archive += compressed;
    entries.append(entry);
}

QByteArray ZipWriter::finish()
{
    const quint32 directoryOffset = quint32(archive.size());
    for (const Entry &entry : entries) {
        put32(archive, 0x02014b50);
        put16(archive, kVersion);
        put16(archive, kVersion);
        put16(archive, kUtf8Flag);
        put16(archive, kDeflated);
        put16(archive, kDosTime);
        put16(archive, kDosDate);
        put32(archive, entry.crc);
        put32(archive, entry.compressedSize);
        put32(archive, entry.size);
        put16(archive, quint16(entry.name.size()));
        put16(archive, 0); // extra field
        put16(archive, 0); // comment
        put16(archive, 0); // disk
        put16(archive, 0); // internal attributes
        put32(archive, 0); // external attributes
        put32(archive, entry.offset);
        archive += entry.name;
    }
    // Measured before the end record is appended, which is not part of the directory.
    const quint32 directorySize = quint32(archive.size()) - directoryOffset;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // The count is written twice: the entries on this disk and those in the whole archive, the
    // same for a single-disk file.
    put16(archive, quint16(entries.size()));
    put16(archive, quint16(entries.size()));
    put32(archive, directorySize);
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}
