/*
 * Moves exact byte counts over a stream socket, where one system call may carry only part of them.
 * The loops advance a pointer and shrink the remaining size until it reaches zero. After a false
 * return some bytes may already have gone through, so the stream no longer stands at a message
 * boundary.
 */
#include "workerprotocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace WorkerProtocol {

bool sendAll(int socket, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it the write would raise
        // SIGPIPE, which by default ends the process.
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= size_t(sent);
    }
    return true;
}

bool receiveAll(int socket, void *data, size_t size)
{
    // With no place for a descriptor, one that arrives with these bytes is closed rather than
    // kept.
    return receiveWithDescriptor(socket, data, size, nullptr);
}

bool sendWithDescriptor(int socket, const void *data, size_t size, int descriptor)
{
    // A stream socket passes a descriptor only along with at least one byte of data.
    if (size == 0)
        return false;
    iovec part{const_cast<void *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent <= 0)
        return false;
    // The descriptor went with the first part: if 10 of 28 bytes were sent, the other 18 follow as
    // plain data and it is not passed twice.
    return sendAll(socket, static_cast<const char *>(data) + sent, size - size_t(sent));
}

bool receiveWithDescriptor(int socket, void *data, size_t size, int *descriptor)
{
    if (descriptor)
        *descriptor = -1;
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        iovec part{bytes, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header), sizeof(int));
            // The first descriptor goes to the caller, who must close it even when a later read
            // fails and the result is false. Further ones are closed here, or they would stay open
            // unknown to anyone.
            if (descriptor && *descriptor < 0)
                *descriptor = passed;
            else
                ::close(passed);
        }
        bytes += received;
        size -= size_t(received);
    }
    return true;
}

bool receiveBefore(int socket, void *data, size_t size, std::chrono::steady_clock::time_point until,
                   bool *timedOut)
{
    *timedOut = false;
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *timedOut = true;
            return false;
        }
        pollfd waiting{socket, POLLIN, 0};
        // The time left is worked out anew each round: with 2500 ms to go and no data, the waits
        // are about 1000, 1000 and 500 ms.
        const int ready = ::poll(&waiting, 1, int(std::min<qint64>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t received = ::recv(socket, bytes, size, 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (received <= 0)
            return false;
        bytes += received;
        size -= size_t(received);
    }
    return true;
}

} // namespace WorkerProtocol
