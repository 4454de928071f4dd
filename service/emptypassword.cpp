/*
 * Finds a key that opens an encrypted PDF for which no password was given. emptyPasswordKey opens
 * the file in qpdf with a placeholder key to read its encryption settings, and then chooses: if
 * neither streams nor strings are encrypted, the placeholder will do; if only RC4 is used, the key
 * is worked out from the empty password. For that, rc4KeyForEmptyPassword gathers the entries of
 * /Encrypt and tries the plausible key lengths, and confirmedKey accepts a derived key only if it
 * reproduces /U. Another cipher, a missing entry or an error gives nothing.
 */
#include "emptypassword.h"

#include <QCryptographicHash>

#include <qpdf/QPDF.hh>

#include <array>
#include <set>

namespace {

// The padding that stands for an empty password in the standard security handler.
const QByteArray kPadding = QByteArray::fromHex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E80"
                                                "2F0CA9FE6453697A");
// Any key opens a file without checking it; where the pages are not encrypted it is never used.
const std::string kUnusedKey(64, '0');
// The keys are cut from an MD5 digest, which has 16 bytes, so no longer key can be had.
constexpr int kMaxKeyBytes = 16;

QByteArray rc4(const QByteArray &key, const QByteArray &data)
{
    // The state is built afresh on each call, so one call does not continue the key stream of
    // another. The key must not be empty, because its size is the divisor below.
    std::array<quint8, 256> state;
    for (int i = 0; i < 256; ++i)
        state[size_t(i)] = quint8(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + state[size_t(i)] + quint8(key[i % key.size()])) & 0xFF;
        std::swap(state[size_t(i)], state[size_t(j)]);
    }
    QByteArray out(data.size(), '\0');
    for (qsizetype n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + state[size_t(i)]) & 0xFF;
        std::swap(state[size_t(i)], state[size_t(j)]);
        out[n] = char(quint8(data[n]) ^ state[(state[size_t(i)] + state[size_t(j)]) & 0xFF]);
    }
    return out;
}

QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

struct StandardEncryption {
    int revision = 0;
    QByteArray owner;
    QByteArray user;
    qint32 permissions = 0;
    QByteArray firstId;
    bool encryptMetadata = true;
};

// The file key that the empty user password gives for `keyBytes`, when the file's /U entry
// confirms it.
std::optional<QByteArray> confirmedKey(const StandardEncryption &e, int keyBytes,
                                       bool encryptMetadata)
{
    QByteArray input = kPadding + e.owner.left(32);
    // Adds the permissions low byte first. The cast keeps the shift free of the sign: -4 is
    // FFFFFFFC and goes in as FC FF FF FF.
    for (int shift = 0; shift < 32; shift += 8)
        input += char((quint32(e.permissions) >> shift) & 0xFF);
    input += e.firstId;
    if (e.revision >= 4 && !encryptMetadata)
        input += QByteArray(4, char(0xFF));
    QByteArray key = md5(input).left(keyBytes);
    if (e.revision >= 3) {
        // Each round hashes only the shortened key: with a 5-byte key, 5 bytes go in and not the
        // full digest.
        for (int i = 0; i < 50; ++i)
            key = md5(key).left(keyBytes);
    }
    QByteArray check;
    if (e.revision == 2) {
        check = rc4(key, kPadding);
        if (check != e.user.left(32))
            return std::nullopt;
    } else {
        check = rc4(key, md5(kPadding + e.firstId));
        // With the call above this makes 20 passes. Each step key is `key` XORed with i, not the
        // previous step key changed again.
        for (int i = 1; i <= 19; ++i) {
            QByteArray stepKey = key;
            for (char &c : stepKey)
                c = char(c ^ i);
            check = rc4(stepKey, check);
        }
        // The digest has 16 bytes, so only that much of /U is compared and the rest of the entry
        // is ignored.
        if (check != e.user.left(16))
            return std::nullopt;
    }
    return key;
}

// Key lengths the file may mean: what its crypt filter says, read as bytes or as bits, what its
// dictionary says, and the lengths of its version.
std::set<int> keyLengths(QPDFObjectHandle encrypt)
{
    std::set<int> lengths{5, kMaxKeyBytes};
    const auto add = [&](QPDFObjectHandle length) {
        if (!length.isInteger())
            return;
        // The two readings exclude each other: 128 is too large for bytes and gives 16 as bits,
        // while 16 counts as bytes because 16 / 8 = 2 is below 5.
        const long long value = length.getIntValue();
        if (value >= 5 && value <= kMaxKeyBytes)
            lengths.insert(int(value));
        if (value % 8 == 0 && value / 8 >= 5 && value / 8 <= kMaxKeyBytes)
            lengths.insert(int(value / 8));
    };
    add(encrypt.getKey("/Length"));
    QPDFObjectHandle filters = encrypt.getKey("/CF");
    QPDFObjectHandle streamFilter = encrypt.getKey("/StmF");
    if (filters.isDictionary() && streamFilter.isName()) {
        QPDFObjectHandle filter = filters.getKey(streamFilter.getName());
        if (filter.isDictionary())
            add(filter.getKey("/Length"));
    }
    return lengths;
}

std::optional<QByteArray> rc4KeyForEmptyPassword(QPDF &pdf, int revision)
{
    QPDFObjectHandle trailer = pdf.getTrailer();
    QPDFObjectHandle encrypt = trailer.getKey("/Encrypt");
    QPDFObjectHandle ids = trailer.getKey("/ID");
    if (!encrypt.isDictionary() || !encrypt.getKey("/O").isString() ||
        !encrypt.getKey("/U").isString() || !encrypt.getKey("/P").isInteger())
        return std::nullopt;
    StandardEncryption e;
    e.revision = revision;
    e.owner = QByteArray::fromStdString(encrypt.getKey("/O").getStringValue());
    e.user = QByteArray::fromStdString(encrypt.getKey("/U").getStringValue());
    // /P may be written as an unsigned number; narrowing folds 4294967292 to -4, which has the
    // same four bytes.
    e.permissions = qint32(encrypt.getKey("/P").getIntValue());
    // Without a usable /ID, firstId stays empty and adds nothing to the digest.
    if (ids.isArray() && ids.getArrayNItems() > 0 && ids.getArrayItem(0).isString())
        e.firstId = QByteArray::fromStdString(ids.getArrayItem(0).getStringValue());
    QPDFObjectHandle metadata = encrypt.getKey("/EncryptMetadata");
    e.encryptMetadata = !metadata.isBool() || metadata.getBoolValue();
    // Readers differ over whether unencrypted metadata counts in a key of revision 4.
    for (const bool encryptMetadata : {e.encryptMetadata, !e.encryptMetadata}) {
        // The file's own metadata setting is tried first, then its opposite. With at most four
        // lengths, that makes at most eight derivations, each tested against /U.
        for (const int length : keyLengths(encrypt)) {
            if (const std::optional<QByteArray> key = confirmedKey(e, length, encryptMetadata))
                return key;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<EmptyPasswordKey> emptyPasswordKey(const QByteArray &pdf)
{
    try {
        QPDF probe;
        probe.setSuppressWarnings(true);
        probe.setPasswordIsHexKey(true);
        // qpdf reads from this memory without copying it, so `pdf` has to stay alive as long as
        // `probe`. The hex key setting must already be in place, or the key would be taken as a
        // password.
        probe.processMemoryFile("upload", pdf.constData(), size_t(pdf.size()), kUnusedKey.c_str());
        int revision = 0;
        int permissions = 0;
        int version = 0;
        QPDF::encryption_method_e streams = QPDF::e_none;
        QPDF::encryption_method_e strings = QPDF::e_none;
        QPDF::encryption_method_e files = QPDF::e_none;
        if (!probe.isEncrypted(revision, permissions, version, streams, strings, files))
            return std::nullopt;
        // Attachments may still be encrypted here, and the placeholder cannot decrypt them; the
        // flag tells the caller so.
        if (streams == QPDF::e_none && strings == QPDF::e_none)
            return EmptyPasswordKey{kUnusedKey, files != QPDF::e_none};
        const bool onlyRc4 = (streams == QPDF::e_rc4 || streams == QPDF::e_none) &&
                             (strings == QPDF::e_rc4 || strings == QPDF::e_none) &&
                             (files == QPDF::e_rc4 || files == QPDF::e_none);
        if (!onlyRc4 || revision < 2 || revision > 4)
            return std::nullopt;
        const std::optional<QByteArray> key = rc4KeyForEmptyPassword(probe, revision);
        if (!key)
            return std::nullopt;
        return EmptyPasswordKey{key->toHex().toStdString(), false};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}
