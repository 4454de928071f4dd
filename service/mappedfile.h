#pragma once

#include <cstddef>

// The whole file open at a descriptor, mapped read-only. qpdf reads a file in memory several
// times faster than through a stdio stream, which seeks with a system call for each object: a
// 20,000-page document opens in a tenth of a second instead of seconds. The pages are the file's
// own, read as they are touched, so mapping costs address space but no copy.
class MappedFile {
public:
    explicit MappedFile(int descriptor);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // False when the file could not be mapped (it is empty, or the address space is too small).
    bool isMapped() const { return start != nullptr; }
    const char *data() const { return static_cast<const char *>(start); }
    size_t size() const { return length; }

private:
    void *start = nullptr;
    size_t length = 0;
};
