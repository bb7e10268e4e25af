// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/Connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace parcall {
namespace {

// More descriptors than this waiting unclaimed means the peer is flooding us.
constexpr size_t kMaxWaitingDescriptors = 8;
// Most connections carry a few small frames and then close: they start
// with a small buffer, which grows with what the peer actually sends.
constexpr size_t kFirstRead = 4 * 1024;

// Frames sent in one go at most: a listing's queries sent ahead, or the
// replies to them, and well within any system's limit on vectors.
constexpr size_t kMostFramesPerSend = 64;

// Hands `descriptor` over with the message, in `control`'s room.
void attachDescriptor(msghdr* message, char* control, size_t controlSize, int descriptor) {
    message->msg_control = control;
    message->msg_controllen = controlSize;
    cmsghdr* header = CMSG_FIRSTHDR(message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
}

}  // namespace

int millisecondsUntil(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

ssize_t sendWithDescriptor(int socket, const void* bytes, size_t length, int descriptor,
                           int flags) {
    iovec vector{const_cast<void*>(bytes), length};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) attachDescriptor(&message, control, sizeof control, descriptor);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
}

Connection::Connection(UniqueFd socket, bool acceptsDescriptors, size_t maxPayload)
    : socket_(std::move(socket)),
      acceptsDescriptors_(acceptsDescriptors),
      maxPayload_(maxPayload) {}

Progress Connection::fail(const char* why) {
    violation_ = why;
    return Progress::Violation;
}

size_t Connection::makeInputRoom() {
    // What earlier frames left is moved to the front; it is rarely more
    // than part of one frame.
    if (inputStart_ > 0) {
        std::memmove(input_.data(), input_.data() + inputStart_, inputEnd_ - inputStart_);
        inputEnd_ -= inputStart_;
        inputStart_ = 0;
    }
    // The buffer grows only when short of a first read or of what a frame
    // in progress still needs, and then by at most as much again as has
    // arrived, so that a peer announcing a megabyte and sending a few bytes
    // is not given a megabyte. A length over the limit is left for
    // takeFrame to refuse.
    const size_t frameSize = frontFrameSize();
    const size_t rest = frameSize > inputEnd_ ? frameSize - inputEnd_ : 0;
    if (input_.size() - inputEnd_ < std::min(rest > 0 ? rest : kFirstRead, kFirstRead / 2)) {
        const size_t size = inputEnd_ + std::max(kFirstRead, std::min(rest, inputEnd_));
        input_.reserve(size);  // exactly this, where resize alone would double
        input_.resize(size);
    }
    return input_.size() - inputEnd_;
}

Progress Connection::keepDescriptors(msghdr* message) {
    for (cmsghdr* c = message->msg_controllen > 0 ? CMSG_FIRSTHDR(message) : nullptr; c;
         c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            receivedDescriptors_.emplace_back(fd);  // owned now, so closed on every path
        }
        mayHaveMoreInput_ = true;
    }
    if ((message->msg_flags & MSG_CTRUNC) != 0) {
        if (!acceptsDescriptors_) return fail("sent descriptors on a connection that takes none");
        // Out of descriptors here, most likely: the kernel closed what did
        // not fit. The gap goes where the descriptor would have been.
        receivedDescriptors_.emplace_back();
        mayHaveMoreInput_ = true;
    }
    if (receivedDescriptors_.size() > kMaxWaitingDescriptors) {
        return fail("sent more descriptors than its frames can use");
    }
    return Progress::Done;
}

Progress Connection::receiveAvailable(bool wait) {
    const size_t room = makeInputRoom();
    // A connection that takes no descriptors offers no room for them: the
    // kernel then discards any that come, and says so with MSG_CTRUNC,
    // without ever putting them in this process's table.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxWaitingDescriptors * sizeof(int))];
    iovec vector{input_.data() + inputEnd_, room};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (acceptsDescriptors_) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    ssize_t got;
    do {
        got = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (got < 0 && errno == EINTR && !wait);
    if (got < 0) {
        mayHaveMoreInput_ = false;
        if (errno == EAGAIN || errno == EINTR) return Progress::Pending;
        return Progress::Closed;
    }
    inputEnd_ += static_cast<size_t>(got);
    mayHaveMoreInput_ = got == static_cast<ssize_t>(room);
    if (keepDescriptors(&message) == Progress::Violation) return Progress::Violation;
    return got == 0 ? Progress::Closed : Progress::Done;
}

Progress Connection::takeFrame(Frame* frame) {
    const size_t available = inputEnd_ - inputStart_;
    if (available < kFrameHeaderSize) return Progress::Pending;
    const uint8_t* header = &input_[inputStart_];
    const uint32_t type = loadWireWord(header);
    const uint32_t length = loadWireWord(header + 4);
    if (length > maxPayload_) return fail("sent a frame larger than the connection takes");
    if (available - kFrameHeaderSize < length) return Progress::Pending;
    frame->type = static_cast<FrameType>(type);
    if (inputStart_ == 0 && length == available - kFrameHeaderSize && length > kFirstRead) {
        // A large frame that is all the buffer holds (a long listing) is
        // handed over in the buffer itself rather than copied: at its size
        // the copy would double what the process holds.
        input_.erase(input_.begin(), input_.begin() + kFrameHeaderSize);
        input_.resize(length);
        frame->payload = std::move(input_);
        input_ = std::vector<uint8_t>();
        inputEnd_ = 0;
        return Progress::Done;
    }
    frame->payload.assign(header + kFrameHeaderSize, header + kFrameHeaderSize + length);
    inputStart_ += kFrameHeaderSize + length;
    // Between frames a connection keeps no more than a first read's room:
    // a peer that once sent a large frame does not keep a large buffer.
    if (inputStart_ == inputEnd_ && input_.capacity() > kFirstRead) {
        inputStart_ = inputEnd_ = 0;
        std::vector<uint8_t>().swap(input_);
    }
    return Progress::Done;
}

size_t Connection::frameSizeAt(size_t at) const {
    if (inputEnd_ - at < kFrameHeaderSize) return 0;
    const uint32_t length = loadWireWord(&input_[at + 4]);
    return length <= maxPayload_ ? kFrameHeaderSize + length : 0;
}

bool Connection::inMiddleOfFrame() const {
    const size_t available = inputEnd_ - inputStart_;
    if (available == 0) return false;
    if (available < kFrameHeaderSize) return true;
    return available < frontFrameSize();
}

bool Connection::holdsMoreFramesThan(size_t count) const {
    size_t at = inputStart_;
    for (size_t frames = 0;; ++frames) {
        const size_t size = frameSizeAt(at);
        if (size == 0 || size > inputEnd_ - at) return false;
        if (frames == count) return true;
        at += size;
    }
}

size_t Connection::inputFootprint() const {
    return std::max({input_.capacity(), inputEnd_ - inputStart_, frontFrameSize()});
}

UniqueFd Connection::takeDescriptor(bool* lost) {
    if (lost != nullptr) *lost = false;
    if (receivedDescriptors_.empty()) return UniqueFd();
    UniqueFd fd = std::move(receivedDescriptors_.front());
    receivedDescriptors_.pop_front();
    if (lost != nullptr) *lost = !fd.valid();
    return fd;
}

void Connection::queueFrame(FrameType type, std::initializer_list<ByteSpan> parts,
                            UniqueFd descriptor) {
    size_t length = 0;
    for (const ByteSpan& part : parts) length += part.size;
    OutgoingFrame frame;
    frame.bytes.resize(kFrameHeaderSize + length);
    encodeFrameHeader(frame.bytes.data(), type, static_cast<uint32_t>(length));
    size_t at = kFrameHeaderSize;
    for (const ByteSpan& part : parts) {
        if (part.size > 0) std::memcpy(&frame.bytes[at], part.data, part.size);
        at += part.size;
    }
    frame.descriptor = std::move(descriptor);
    output_.push_back(std::move(frame));
}

Progress Connection::sendQueued() {
    while (!output_.empty()) {
        // Frames queued together go out in one send. A descriptor rides
        // with its frame's first byte, so the receiver has it by the time it
        // has the whole frame: a frame with one starts a send of its own.
        iovec vectors[kMostFramesPerSend];
        size_t count = 0;
        for (const OutgoingFrame& frame : output_) {
            if (count == kMostFramesPerSend || (count > 0 && frame.descriptor.valid())) break;
            vectors[count++] = {const_cast<uint8_t*>(&frame.bytes[frame.sent]),
                                frame.bytes.size() - frame.sent};
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        const int descriptor = output_.front().sent == 0 ? output_.front().descriptor.get() : -1;
        if (descriptor >= 0) attachDescriptor(&message, control, sizeof control, descriptor);
        ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return Progress::Pending;
            return Progress::Closed;
        }
        output_.front().descriptor.reset();
        while (sent > 0) {
            OutgoingFrame& frame = output_.front();
            const size_t part =
                std::min(static_cast<size_t>(sent), frame.bytes.size() - frame.sent);
            frame.sent += part;
            sent -= static_cast<ssize_t>(part);
            if (frame.sent == frame.bytes.size()) output_.pop_front();
        }
    }
    return Progress::Done;
}

bool Connection::waitForRoom(Deadline deadline) {
    pollfd waitFor{socket_.get(), POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&waitFor, 1, millisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool Connection::limitReceiveWait(int milliseconds) {
    // The socket may have come over with a non-blocking mode, which a
    // waiting receive cannot use; it is cleared once.
    if (!blocking_) {
        const int flags = ::fcntl(socket_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        blocking_ = true;
    }
    // Each call's wait is mostly the same as the last one's, and then no
    // system call is made; a wait that must end sooner, or may now last
    // longer, is set anew.
    if (milliseconds == receiveWaitMs_) return true;
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return false;
    }
    receiveWaitMs_ = milliseconds;
    return true;
}

Status Connection::sendQueuedBefore(Deadline deadline) {
    for (;;) {
        switch (sendQueued()) {
            case Progress::Done:
                return STATUS_OK;
            case Progress::Pending:
                if (!waitForRoom(deadline)) return STATUS_TIMED_OUT;
                break;
            default:
                return STATUS_PEER_GONE;
        }
    }
}

Status Connection::receiveFrameBefore(Deadline deadline, Frame* frame) {
    for (;;) {
        switch (takeFrame(frame)) {
            case Progress::Done:
                return STATUS_OK;
            case Progress::Violation:
                return STATUS_BAD_MESSAGE;
            default:
                break;
        }
        // One receive that waits, rather than a poll and then a receive: a
        // reply is rarely there the moment its request has gone.
        const int left = millisecondsUntil(deadline);
        if (left == 0) return STATUS_TIMED_OUT;
        if (!limitReceiveWait(left)) return STATUS_IO_ERROR;
        switch (receiveAvailable(true)) {
            case Progress::Closed:
                return STATUS_PEER_GONE;
            case Progress::Violation:
                return STATUS_BAD_MESSAGE;
            case Progress::Pending:
                // Woken by a signal, or out of time: the deadline says which.
                if (millisecondsUntil(deadline) == 0) return STATUS_TIMED_OUT;
                break;
            default:
                break;
        }
    }
}

}  // namespace parcall
