#pragma once

#include <QByteArray>

#include <optional>
#include <string>

// Encrypted PDFs that other readers open without a password, where qpdf's own check asks for
// one: files whose pages are not encrypted at all and only their attached files are (stream and
// string filters /Identity), and RC4 files that name a shorter key length in their crypt filter
// than qpdf assumes for their version. Nothing is guessed: the key is the one that the empty user
// password gives, checked against the file's /U entry.
struct EmptyPasswordKey {
    // The file key in hex, for QPDF::setPasswordIsHexKey().
    std::string hexKey;
    // Attached files stay encrypted with a key that no one without the password has.
    bool attachmentsLocked = false;
};

// The key that opens `pdf` without a password, or nothing when it needs one.
std::optional<EmptyPasswordKey> emptyPasswordKey(const QByteArray &pdf);
