/*
 * Maps a descriptor's whole file on construction and unmaps it on destruction; an empty file or a
 * failed call leaves start null.
 */
#include "mappedfile.h"

#include <sys/mman.h>
#include <sys/stat.h>

MappedFile::MappedFile(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size <= 0)
        return;
    void *mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    // MAP_FAILED is not null, so storing it would make isMapped() true.
    if (mapped == MAP_FAILED)
        return;
    start = mapped;
    length = size_t(status.st_size);
}

MappedFile::~MappedFile()
{
    if (start)
        ::munmap(start, length);
}
