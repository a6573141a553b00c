// Buffered socket I/O with per-wait time-outs and sticky error flags.
#include "lib_rio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qv_log.h"

namespace {

constexpr const char* RIO_SOURCE = "lib_rio";

// The gate of rread, rgets and rwrite. An end of file seen while reading therefore also stops
// rwrite, whereas putdata looks at the error flags alone and can still send what was buffered
// before.
bool rioGivesUp(const RioHandle* rio) { return rio->errorFlags != 0 || rio->endOfFile != 0; }

// The monotonic clock is unaffected by changes of the wall clock, so deadlines built on it neither
// fire early nor stretch. 5 s and 250000000 ns give 5250.
int64_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// One read from the plain socket: the read's result, with errno kept from the
// failure. EAGAIN waits for readability (the wait records its own failure).
ssize_t plainRead(RioHandle* rio, char* into, size_t length) {
    // read leaves requests above SSIZE_MAX implementation-defined, and its result could not
    // express such a count.
    if (length > (size_t)SSIZE_MAX) length = (size_t)SSIZE_MAX;
    for (;;) {
        ssize_t n = read(rio->socket, into, length);
        if (n >= 0) return n;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // A time-out of 0 or less waits without bound instead of spinning on a
            // non-blocking socket.
            if (wait_on_socket(rio, rio->currentTimeout, 1) <= 0) {
                // The wait and its logging may have changed errno; the caller gets back the code
                // of the read.
                errno = err;
                return -1;
            }
            continue;
        }
        errno = err;
        return -1;
    }
}

// One secure read; the toolkit's code (0 for success) and the count in *count.
int tlsRead(RioHandle* rio, char* into, size_t length, int* count) {
    *count = 0;
    // The toolkit is reached through function pointers, which are null until it is loaded. The
    // return code makes that case an ordinary I/O error for the callers.
    if (r_vsc_secure_soc_read == nullptr) return VSC_RC_LIBRARY_NOT_LOADED;
    int chunk = length > (size_t)INT_MAX ? INT_MAX : (int)length;
    return r_vsc_secure_soc_read(rio->tlsConnection, into, chunk, count);
}

int tlsWrite(VscHandle connection, const char* data, int length, int* count) {
    *count = 0;
    if (r_vsc_secure_soc_write == nullptr) return VSC_RC_LIBRARY_NOT_LOADED;
    return r_vsc_secure_soc_write(connection, data, length, count);
}

}  // namespace

// A null tlsConnection selects plain socket calls throughout. The label pointer is stored, not
// copied, so it must stay valid as long as the handle. On failure null is returned and the socket
// is left open, still the caller's to close.
RioHandle* rdopen(int socket, int64_t timeout, VscHandle tlsConnection, const char* label) {
    // set by calloc: flags, end of file, error number, stopped, the time-outs
    auto* rio = static_cast<RioHandle*>(calloc(1, sizeof(RioHandle)));
    if (rio == nullptr) return nullptr;
    rio->readBuffer = static_cast<char*>(malloc(RIO_BUFFER_SIZE));
    rio->writeBuffer = static_cast<char*>(malloc(RIO_BUFFER_SIZE));
    // Either allocation may be the one that failed; free accepts the null of the other.
    if (rio->readBuffer == nullptr || rio->writeBuffer == nullptr) {
        free(rio->readBuffer);
        free(rio->writeBuffer);
        free(rio);
        return nullptr;
    }
    rio->socket = socket;
    rio->tlsConnection = tlsConnection;
    rio->currentTimeout = timeout;
    rio->bufferSize = RIO_BUFFER_SIZE;
    // Equal read pointers mean an empty buffer, so the first read goes to the socket.
    rio->readPosition = rio->readBuffer;
    rio->readEnd = rio->readBuffer;
    rio->writePosition = rio->writeBuffer;
    rio->label = label;
    return rio;
}

// Refills the read buffer with one read and returns its first byte, already consumed, or -1 at end
// of file or on an error. Call it only when the buffer is used up: the pointers are reset first,
// which discards unread bytes.
int getdata(RioHandle* rio) {
    if (rio == nullptr) return -1;
    rio->readPosition = rio->readBuffer;
    rio->readEnd = rio->readBuffer;

    ssize_t n;
    if (rio->tlsConnection != nullptr) {
        int count = 0;
        int code = tlsRead(rio, rio->readBuffer, (size_t)rio->bufferSize, &count);
        if (code != VSC_RC_OK) {
            if (code == VSC_RC_IO_TIMEOUT) {
                rio->errorFlags = RIO_READ_FAILED | RIO_TIMED_OUT;
                rio->errorNumber = EAGAIN;
            } else {
                rio->errorFlags = RIO_FAILED | RIO_READ_FAILED;
                rio->errorNumber = code;
            }
            if (rio->label != nullptr) QV_DEBUG("lib_rio: rread: %s", rio->label);
            QV_DEBUG("%s line %d : Read failed, rc=%d %s", RIO_SOURCE, __LINE__, rio->errorNumber,
                     code == VSC_RC_IO_TIMEOUT ? "(SSL read timeout)" : "");
            return -1;
        }
        n = count;
    } else {
        n = plainRead(rio, rio->readBuffer, (size_t)rio->bufferSize);
    }

    // Zero bytes from a successful read mean that the peer has ended the stream. This sets
    // endOfFile and no error flag, so callers can tell an orderly end from a failure although both
    // return -1.
    if (n == 0) {
        rio->endOfFile = 1;
        return -1;
    }
    if (n < 0) {
        int err = errno;
        // wait_on_socket may have recorded a time-out already; overwriting the flags here would
        // lose RIO_TIMED_OUT.
        if (rio->errorFlags == 0) {
            rio->errorFlags = RIO_FAILED | RIO_READ_FAILED;
            rio->errorNumber = err;
        }
        QV_DEBUG("%s line %d : Read failed, rc=%d", RIO_SOURCE, __LINE__, rio->errorNumber);
        return -1;
    }
    rio->readEnd = rio->readBuffer + n;
    // The cast keeps a data byte of 0xFF at 255, distinct from the -1 of a failure.
    return (unsigned char)*rio->readPosition++;
}

// Like fread, the result counts whole items: with size 4 and count 3, a stream ending after 10
// bytes gives 2, and the last 2 bytes are consumed and in the caller's memory all the same. Blocks
// until everything asked for has arrived, the stream ends or a read fails.
int rread(void* buffer, int size, int count, RioHandle* rio) {
    if (rio == nullptr || rioGivesUp(rio)) return 0;
    if (buffer == nullptr || size <= 0 || count <= 0) return 0;

    const size_t total = (size_t)size * (size_t)count;
    size_t wanted = total;
    char* out = static_cast<char*>(buffer);

    /* buffered part */
    for (;;) {
        size_t available = (size_t)(rio->readEnd - rio->readPosition);
        size_t n = available < wanted ? available : wanted;
        memcpy(out, rio->readPosition, n);
        out += n;
        rio->readPosition += n;
        wanted -= n;
        if (wanted == 0) return count;
        // The buffer is empty at this point, since fewer bytes were available than wanted. A
        // remainder of at least a buffer's size skips the extra copy; a smaller one goes through
        // getdata, so bytes beyond the request stay buffered for the next call.
        if (wanted >= (size_t)rio->bufferSize) break;
        int c = getdata(rio);
        if (c == -1) return (int)((total - wanted) / (size_t)size);
        *out++ = (char)c;
        wanted--;
    }

    /* large remainder: straight into the caller's memory */
    while (wanted > 0) {
        ssize_t n;
        if (rio->tlsConnection != nullptr) {
            int got = 0;
            int code = tlsRead(rio, out, wanted, &got);
            if (code != VSC_RC_OK) {
                if (rio->errorFlags == 0) {
                    rio->errorFlags = RIO_READ_FAILED | (code == VSC_RC_IO_TIMEOUT ? RIO_TIMED_OUT : 0);
                    rio->errorNumber = code;
                }
                if (rio->label != nullptr) QV_DEBUG("lib_rio: rread: %s", rio->label);
                QV_DEBUG("%s line %d : Read failed, rc=%d %s", RIO_SOURCE, __LINE__, rio->errorNumber,
                         code == VSC_RC_IO_TIMEOUT ? "(SSL read timeout)" : "");
                return -1;
            }
            n = got;
        } else {
            n = plainRead(rio, out, wanted);
        }
        if (n == 0) {
            rio->endOfFile = 1;
            break;
        }
        if (n < 0) {
            int err = errno;
            if (rio->errorFlags == 0) {
                rio->errorFlags = RIO_FAILED | RIO_READ_FAILED;
                rio->errorNumber = err;
            }
            if (rio->label != nullptr) QV_DEBUG("lib_rio: rread: %s", rio->label);
            QV_DEBUG("%s line %d : Read failed, rc=%d", RIO_SOURCE, __LINE__, rio->errorNumber);
            break;
        }
        out += n;
        wanted -= (size_t)n;
    }
    return (int)((total - wanted) / (size_t)size);
}

// Reads up to and including a line feed, or until size - 1 characters are stored; a longer line
// comes in pieces over several calls, recognisable by the missing line feed. A last line cut short
// by the end of the stream is still returned, and null follows on the next call.
char* rgets(char* buffer, int size, RioHandle* rio) {
    if (rio == nullptr || buffer == nullptr || size <= 0) return nullptr;
    if (rioGivesUp(rio)) return nullptr;

    const size_t limit = (size_t)size - 1;
    size_t stored = 0;
    while (stored < limit) {
        if (rio->readPosition == rio->readEnd) {
            int c = getdata(rio);
            if (c == -1) break;
            buffer[stored++] = (char)c;
            if (c == '\n') {
                buffer[stored] = '\0';
                return buffer;
            }
        }
        size_t available = (size_t)(rio->readEnd - rio->readPosition);
        size_t room = limit - stored;
        size_t n = available < room ? available : room;
        // Searches no further than the room left in the caller's buffer, so a line feed beyond it
        // stays for the next call. When getdata has just filled the last place, n is 0 and the
        // loop ends.
        const void* lineFeed = memchr(rio->readPosition, '\n', n);
        if (lineFeed != nullptr) n = (size_t)(static_cast<const char*>(lineFeed) - rio->readPosition) + 1;
        memcpy(buffer + stored, rio->readPosition, n);
        stored += n;
        rio->readPosition += n;
        if (lineFeed != nullptr) break;
    }
    if (stored == 0) return nullptr;
    buffer[stored] = '\0';
    // Bytes gathered before a read error are not handed out as a line, unlike those before an end
    // of file.
    return rio->errorFlags != 0 ? nullptr : buffer;
}

// Copies into the write buffer while the data fits, so success may only mean that the bytes are
// waiting; rflushout sends them. Data that does not fit first pushes out what is pending, which
// keeps the bytes in order. Returns count when all was accepted and 0 otherwise, even if part of a
// large write has already left.
int rwrite(const void* buffer, int size, int count, RioHandle* rio) {
    if (rio == nullptr || rioGivesUp(rio)) return 0;
    if (buffer == nullptr || size <= 0 || count <= 0) return 0;

    const size_t total = (size_t)size * (size_t)count;
    const char* data = static_cast<const char*>(buffer);
    // The free space at the end of the buffer. With nothing pending it is the whole buffer, so
    // data reaching the direct send below is larger than the buffer.
    size_t room = (size_t)(rio->writeBuffer + rio->bufferSize - rio->writePosition);
    if (total <= room) {
        memcpy(rio->writePosition, data, total);
        rio->writePosition += total;
        return count;
    }
    if (rio->writePosition > rio->writeBuffer) {
        // A failed send of the buffered bytes fails this write too.
        if (putdata(rio) == -1) return 0;
        if (total <= (size_t)rio->bufferSize) {
            memcpy(rio->writePosition, data, total);
            rio->writePosition += total;
            return count;
        }
    }

    /* more than the buffer holds: send directly */
    size_t remaining = total;
    while (remaining > 0) {
        int chunk = remaining > (size_t)INT_MAX ? INT_MAX : (int)remaining;
        // r_writen returns the full chunk on success and less than 1 on failure, so a positive
        // result needs no further check.
        int result = r_writen(rio, data, chunk, rio->tlsConnection);
        if (result < 1) {
            int err = errno;
            if (rio->errorFlags == 0) {
                rio->errorFlags = RIO_WRITE_FAILED;
                rio->errorNumber = err;
            }
            QV_DEBUG("%s line %d : Write failed, rc=%d", RIO_SOURCE, __LINE__, result);
            return 0;
        }
        data += result;
        remaining -= (size_t)result;
    }
    return count;
}

// Returns the length or -1, and 0 for an empty text without looking at the handle. The length
// limit keeps the cast to int from changing the value.
int rputs(const char* text, RioHandle* rio) {
    if (text == nullptr) return -1;
    size_t length = strlen(text);
    if (length > (size_t)INT_MAX) return -1;
    if (length == 0) return 0;
    return rwrite(text, 1, (int)length, rio) == (int)length ? (int)length : -1;
}

// Sends the pending bytes and empties the write buffer. After an earlier error it sends nothing
// and returns -1, so output is not resumed behind a gap.
int putdata(RioHandle* rio) {
    if (rio == nullptr || rio->errorFlags != 0) return -1;
    int result = 0;
    int pending = (int)(rio->writePosition - rio->writeBuffer);
    if (pending > 0) {
        int sent = r_writen(rio, rio->writeBuffer, pending, rio->tlsConnection);
        if (sent < pending) {
            int err = errno;
            rio->errorFlags = RIO_FAILED | RIO_WRITE_FAILED;
            rio->errorNumber = err;
            QV_ERROR("%s line %d : Write failed, rc=%d", RIO_SOURCE, __LINE__, sent);
            // Reported, so that a writer checking its flush sees the lost bytes.
            result = -1;
        }
    }
    // Reset after a failed send too: the pending bytes are dropped, since part of them may have
    // gone out and repeating them would corrupt the stream.
    rio->writePosition = rio->writeBuffer;
    return result;
}

// Loops over partial sends until the whole length has gone out. With 1000 bytes and a first send
// of 600, the second round sends the 400 from data + 600. Returns length, or a value below 1 with
// errno set for the caller and the handle's flags recording the failure.
int r_writen(RioHandle* rio, const char* data, int length, VscHandle tlsConnection) {
    int remaining = length;
    while (remaining > 0) {
        int result;
        int sendError = 0;  // kept apart from errno, which logging may change
        if (tlsConnection == nullptr) {
            result = just_send(rio, data, remaining);
            sendError = result < 0 ? errno : 0;
            // A full send buffer on a non-blocking socket is no failure: wait until it is
            // writable, then try again. If the wait fails, result stays negative and the error
            // branch below takes over.
            if (result < 0 && (sendError == EAGAIN || sendError == EWOULDBLOCK)) {
                // A time-out of 0 or less waits without bound.
                if (wait_on_socket(rio, rio->currentTimeout, 0) > 0) {
                    result = just_send(rio, data, remaining);
                    sendError = result < 0 ? errno : 0;
                }
            }
        } else {
            int count = 0;
            int code = tlsWrite(tlsConnection, data, remaining, &count);
            if (code != VSC_RC_OK) {
                int err = errno;
                if (rio->label != nullptr) QV_DEBUG("lib_rio: r_writen: %s", rio->label);
                rio->errorFlags = RIO_FAILED | RIO_WRITE_FAILED | (code == VSC_RC_IO_TIMEOUT ? RIO_TIMED_OUT : 0);
                rio->errorNumber = code;
                QV_DEBUG("%s line %d : Write failed, rc=%d %s", RIO_SOURCE, __LINE__, code,
                         code == VSC_RC_IO_TIMEOUT ? "(SSL write timeout)" : "");
                errno = err;
                return -1;
            }
            result = count;
        }
        if (result < 1) {
            int err = tlsConnection == nullptr ? sendError : errno;
            // The bit is added rather than assigned, and the number set only when still 0, so a
            // time-out noted by wait_on_socket survives.
            rio->errorFlags |= RIO_WRITE_FAILED;
            if (rio->errorNumber == 0) rio->errorNumber = err;
            QV_DEBUG("%s line %d : Write failed, rc=%d", RIO_SOURCE, __LINE__, result);
            // Logging may have changed errno, and callers read it right after the return.
            errno = err;
            return result;
        }
        data += result;
        remaining -= result;
    }
    return length;
}

// One send, repeated only when a signal interrupted it. It may accept fewer bytes than asked;
// continuing is the work of r_writen. The count fits an int because length is one.
int just_send(RioHandle* rio, const char* data, int length) {
    ssize_t n;
    // MSG_NOSIGNAL: a peer's reset must come back as EPIPE, never as SIGPIPE in the host.
    do {
        n = send(rio->socket, data, (size_t)length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return (int)n;
}

int rflushout(RioHandle* rio) {
    if (rio == nullptr) return 0;
    return putdata(rio) == 0 ? 1 : 0;
}

// Forgets the bytes already read but not yet consumed. Bytes still in the socket are untouched and
// come with the next read.
int rflushin(RioHandle* rio) {
    if (rio == nullptr) return 0;
    rio->readPosition = rio->readBuffer;
    rio->readEnd = rio->readBuffer;
    return 1;
}

// The result speaks for the output side alone; buffered input is discarded whether or not the
// flush succeeded.
int rflush(RioHandle* rio) {
    if (rio == nullptr) return 0;
    int result = rflushout(rio);
    rflushin(rio);
    return result;
}

// Flushes, then frees the buffers, the socket and the handle, after which no pointer to it may be
// used. The result is 1 even when the flush fails, so a caller who has to know calls rflushout
// first. The secure connection is not closed here.
int rclose(RioHandle* rio) {
    if (rio == nullptr) return 1;
    putdata(rio);
    free(rio->readBuffer);
    free(rio->writeBuffer);
    close(rio->socket);
    QV_DEBUG("lib_rio: rclose: socket %d closed", rio->socket);
    free(rio);
    return 1;
}

// Ends the traffic but keeps the handle and its descriptor until rclose. The error flag makes
// later reads and writes give up and keeps rclose from sending what is still buffered; shutdown
// makes the socket report to a poll waiting on it.
int rstop(RioHandle* rio) {
    if (rio == nullptr) return 1;
    rio->errorFlags = RIO_FAILED;
    rio->errorNumber = 0;
    rio->stopped = 1;
    shutdown(rio->socket, SHUT_RDWR);
    return 1;
}

// Reports the mark left by rstop. A wait that ran out shows up as RIO_TIMED_OUT in rerror instead.
int rtimedOut(RioHandle* rio) { return rio != nullptr ? rio->stopped : 0; }

uint32_t rerror(RioHandle* rio) { return rio != nullptr ? rio->errorFlags : 0; }

int rerrno(RioHandle* rio) { return rio != nullptr ? rio->errorNumber : 0; }

int reof(RioHandle* rio) { return rio != nullptr ? rio->endOfFile : 0; }

// Clears the error only. The end of file and the stopped mark stay, so a stream that has ended
// still refuses to read.
void rcerr(RioHandle* rio) {
    if (rio == nullptr) return;
    rio->errorFlags = 0;
    rio->errorNumber = 0;
}

// Waits until the socket can be read (forRead 1) or written (0). The time-out is in seconds, and 0
// or less waits without bound. Returns poll's result: positive when ready, which includes a closed
// or failed connection, 0 on time-out, negative with errno set on failure.
int wait_on_socket_for_read_ex(int socket, int64_t timeout, int forRead) {
    pollfd target{};
    target.fd = socket;
    target.events = forRead == 1 ? POLLIN : POLLOUT;
    QV_TRACE("lib_rio: Blocking for read, waiting %ld", (long)timeout);

    // A signal does not restart the full limit: the wait resumes for what remains.
    const bool bounded = timeout > 0;
    // Seconds become milliseconds. The cap of half the 64-bit range for huge values leaves room
    // for adding the current clock below without overflow.
    const int64_t limit = !bounded ? -1 : (timeout > INT64_MAX / 1000 ? INT64_MAX / 2 : timeout * 1000);
    const int64_t deadline = bounded ? monotonicMillis() + limit : 0;
    int rc;
    int err = 0;
    for (;;) {
        int slice = -1;
        if (bounded) {
            int64_t left = deadline - monotonicMillis();
            if (left < 0) left = 0;
            // poll takes its limit as an int. 30 days are 2592000000 ms, so the first slice is
            // 2147483647 and a second one waits for the remaining 444516353.
            slice = left > INT_MAX ? INT_MAX : (int)left;
        }
        rc = poll(&target, 1, slice);
        err = rc < 0 ? errno : 0;
        if (rc < 0 && err == EINTR) continue;
        // A limit beyond what one poll can take is waited in slices.
        if (rc == 0 && bounded && deadline - monotonicMillis() > 0) continue;
        break;
    }
    if (rc < 0) {
        QV_DEBUG("lib_rio: wait_on_socket: Problem on the poll=%d= errno=%d.", rc, err);
        errno = err;
    } else if (rc == 0) {
        QV_DEBUG("lib_rio: wait_on_socket: ServerIOTimeout fired.");
    }
    return rc;
}

// Does the wait and records its failure in the handle, which the bare socket function cannot do. A
// time-out is stored as EAGAIN with RIO_TIMED_OUT, and errno is restored after a failed poll for
// callers that read it.
int wait_on_socket(RioHandle* rio, int64_t timeout, int forRead) {
    int rc = wait_on_socket_for_read_ex(rio->socket, timeout, forRead);
    const uint32_t bit = forRead == 0 ? RIO_WRITE_FAILED : RIO_READ_FAILED;
    if (rc < 0) {
        int err = errno;
        rio->errorFlags |= bit;
        rio->errorNumber = err;
        errno = err;
    } else if (rc == 0) {
        rio->errorFlags |= bit | RIO_TIMED_OUT;
        rio->errorNumber = EAGAIN;
    }
    return rc;
}

// Adds the flag to those already set, so other modes of the descriptor survive. Returns 0 or the
// errno of the failed call, saved before logging can change it.
int setnonblock(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        QV_DEBUG("fcntl failed");
        return err;
    }
    return 0;
}

// Asks whether a read would have something to report within the given milliseconds, not seconds as
// in wait_on_socket. Returns 1, 0 when the time ran out, or -1; no error is recorded in the
// handle, so the stream stays usable after a 0. A limit of 0 or less just looks once.
int rioWaitForInput(RioHandle* rio, int64_t millis) {
    if (rio == nullptr) return -1;
    // Buffered bytes have already left the socket, so poll could wait in vain while data is at
    // hand.
    if (rio->readPosition < rio->readEnd) return 1;
    if (rioGivesUp(rio)) return 1;  // the next read reports it at once
    pollfd target{};
    target.fd = rio->socket;
    target.events = POLLIN;
    const int64_t deadline = monotonicMillis() + (millis > 0 ? millis : 0);
    for (;;) {
        // Recomputed on each round, so an interrupting signal does not restart the wait.
        int64_t left = deadline - monotonicMillis();
        if (left < 0) left = 0;
        int rc = poll(&target, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (rc > 0) return 1;  // readable, closed or failed: the read tells which
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Puts bytes back in front of the unread ones, so the next read returns them first. Returns 1, or
// 0 with the buffer unchanged when they do not fit.
int rioUnread(RioHandle* rio, const char* data, int length) {
    if (rio == nullptr || data == nullptr || length < 0) return 0;
    if (length == 0) return 1;
    const size_t waiting = (size_t)(rio->readEnd - rio->readPosition);
    // Consumed bytes leave free space before readPosition. With 10 bytes read and 4 consumed,
    // giving back 3 just moves the position from 4 to 1.
    if ((size_t)(rio->readPosition - rio->readBuffer) >= (size_t)length) {
        rio->readPosition -= length;
    } else {
        if (waiting + (size_t)length > (size_t)rio->bufferSize) return 0;
        // The unread bytes move up before the new ones are copied in front of them. With 4
        // consumed, 6 unread and 5 given back, the 6 go to offset 5 and readEnd becomes 11. The
        // two ranges can overlap, hence memmove.
        memmove(rio->readBuffer + length, rio->readPosition, waiting);
        rio->readPosition = rio->readBuffer;
        rio->readEnd = rio->readBuffer + length + waiting;
    }
    memcpy(rio->readPosition, data, (size_t)length);
    return 1;
}
