// SPDX-License-Identifier: Apache-2.0
// Connection: one end of a framed stream socket, for both the event loops of
// the daemons and the blocking calls of a client.
//
// Input is gathered until a whole frame is there; a header announcing more
// than the connection's payload limit is a protocol violation, found before
// anything is allocated for it. Descriptors handed over with SCM_RIGHTS wait
// in a short queue until the frame they belong to takes them; a peer that
// sends any where none is expected, or too many, breaks the protocol. One
// that this process had no room for (out of descriptors) is a gap in the
// queue, so that the frame it came with can refuse just that one.
//
// Output is queued whole frames, sent as far as the socket takes them, so an
// event loop never blocks on a slow reader.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/Status.h"
#include "platform/wire/UniqueFd.h"
#include "platform/wire/Wire.h"

namespace parcall {

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline`, 0 once it has passed; rounded up, so
// that a wait never ends just before its deadline.
int millisecondsUntil(Deadline deadline);

// A frame's type may be one this build does not know; the receiver answers
// such a request rather than dropping the connection.
struct Frame {
    FrameType type = FrameType::Reply;
    std::vector<uint8_t> payload;
};

// The outcome of moving bytes, and of taking a frame.
enum class Progress {
    Done,       // all there was to do is done (or a frame was taken)
    Pending,    // more is needed: the socket would block, or the frame is incomplete
    Closed,     // the peer closed or reset the connection
    Violation,  // the peer broke the protocol; see violation()
};

// A slice of bytes to send; several make one frame without copying them.
struct ByteSpan {
    const void* data;
    size_t size;
};

// One sendmsg of `length` bytes, with `descriptor` (unless negative) handed
// over as SCM_RIGHTS and `flags` added; never raises SIGPIPE. Returns what
// sendmsg returns.
ssize_t sendWithDescriptor(int socket, const void* bytes, size_t length, int descriptor,
                           int flags = 0);

class Connection {
  public:
    // Takes over a connected stream socket. Every send and receive asks not
    // to block, whatever the socket's mode, so no system call is spent on
    // setting it. A frame announcing more than `maxPayload` bytes breaks the
    // protocol.
    Connection(UniqueFd socket, bool acceptsDescriptors, size_t maxPayload = kMaxFramePayload);
    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;

    int fd() const { return socket_.get(); }
    bool isOpen() const { return socket_.valid(); }
    void close() { socket_.reset(); }
    // What the peer did wrong, after Progress::Violation.
    const char* violation() const { return violation_; }

    // Reads what has arrived, without blocking; or, with `wait`, waits for
    // something to arrive within the time limitReceiveWait set (Pending when
    // none came, or a signal came first).
    Progress receiveAvailable(bool wait = false);
    // Whether the last read may have left more waiting in the socket: it
    // filled all the room it had, or stopped where a descriptor came.
    bool mayHaveMoreInput() const { return mayHaveMoreInput_; }
    // Moves the next whole frame into `frame`: Done, Pending or Violation.
    Progress takeFrame(Frame* frame);
    // The oldest descriptor received and not yet taken, or an invalid one;
    // `lost` (if given) tells whether one came but found no room here.
    UniqueFd takeDescriptor(bool* lost = nullptr);
    // Part of a frame has come and the rest has not: takeFrame would wait.
    bool inMiddleOfFrame() const;
    // A frame's header has come and takeFrame would not wait.
    bool hasWholeFrame() const {
        return inputEnd_ - inputStart_ >= kFrameHeaderSize && !inMiddleOfFrame();
    }
    // Whether more than `count` whole frames have been received and not
    // taken.
    bool holdsMoreFramesThan(size_t count) const;
    // What input holds on to, in bytes: the buffer, or all a frame in
    // progress will need once its header has said how large it is.
    size_t inputFootprint() const;

    // Queues one frame whose payload is the concatenation of `parts`, with
    // `descriptor` (if valid) handed over alongside it.
    void queueFrame(FrameType type, std::initializer_list<ByteSpan> parts,
                    UniqueFd descriptor = UniqueFd());
    // Sends queued frames as far as the socket takes them now.
    Progress sendQueued();
    bool hasQueuedOutput() const { return !output_.empty(); }
    // Frames queued and not yet sent whole.
    size_t queuedFrames() const { return output_.size(); }

    // Blocking forms for a synchronous caller. Each returns STATUS_OK, or
    // STATUS_TIMED_OUT, STATUS_PEER_GONE or STATUS_BAD_MESSAGE (or
    // STATUS_IO_ERROR when the socket cannot be made to wait). A reply is
    // awaited by one receive that waits, so that a round trip costs a send
    // and a receive; the socket is then left in blocking mode, which the
    // non-blocking forms above do not mind.
    Status sendQueuedBefore(Deadline deadline);
    Status receiveFrameBefore(Deadline deadline, Frame* frame);

  private:
    struct OutgoingFrame {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        UniqueFd descriptor;
    };

    Progress fail(const char* why);
    // The whole size of the frame at `at` of the input once its header is
    // here; 0 before that, or when it announces more than the limit.
    size_t frameSizeAt(size_t at) const;
    size_t frontFrameSize() const { return frameSizeAt(inputStart_); }
    // Room after the input received so far, for one read.
    size_t makeInputRoom();
    // Takes over the descriptors a read brought; Violation when the peer
    // sent some where none are taken, or more than its frames can use.
    Progress keepDescriptors(msghdr* message);
    bool waitForRoom(Deadline deadline);
    bool limitReceiveWait(int milliseconds);

    UniqueFd socket_;
    bool acceptsDescriptors_;
    size_t maxPayload_;
    bool mayHaveMoreInput_ = false;
    bool blocking_ = false;
    int receiveWaitMs_ = -1;  // SO_RCVTIMEO as last set
    const char* violation_ = "";
    // Bytes [inputStart_, inputEnd_) of input_ are received and not yet taken;
    // the buffer only grows, so no read pays for clearing it.
    std::vector<uint8_t> input_;
    size_t inputStart_ = 0;
    size_t inputEnd_ = 0;
    // An invalid entry stands for a descriptor that found no room here.
    std::deque<UniqueFd> receivedDescriptors_;
    std::deque<OutgoingFrame> output_;
};

}  // namespace parcall
