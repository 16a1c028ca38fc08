/*
 * Serves a stretch of bytes through two buffers: the caller uses one up while a second thread
 * fills the other, and refill swaps them. One request at a time is open, and its start, flags and
 * error pass between the threads under lock_, with both sides waiting on one condition variable.
 * Without that thread, refill reads directly into the caller's buffer.
 */
#include "file/sequential_reader.hpp"

#include <algorithm>

#include "platform/parallel.hpp"

namespace tavok {

SequentialReader::SequentialReader(const ByteSource& source, std::uint64_t begin, std::uint64_t end,
                                   std::size_t bufferBytes)
    : source_(source),
      bufferBytes_(
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(bufferBytes, 1), end - begin))),
      buffer_(new std::uint8_t[std::max<std::size_t>(bufferBytes_, 1)]),
      bufferStart_(begin),
      end_(end) {
    if (end - begin <= bufferBytes_ || affinityCpus() < 2) return;
    spare_.reset(new std::uint8_t[bufferBytes_]);
    reader_ = std::thread([this] { readAhead(); });
    request(begin);
}

SequentialReader::~SequentialReader() {
    if (!reader_.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

std::size_t SequentialReader::lengthAt(std::uint64_t start) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(bufferBytes_, end_ - start));
}

void SequentialReader::request(std::uint64_t start) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        requestStart_ = start;
        requested_ = true;
        done_ = false;
    }
    changed_.notify_all();
}

void SequentialReader::readAhead() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        requested_ = false;
        const std::uint64_t start = requestStart_;
        hold.unlock();
        // An exception leaving the thread's function would end the process, so it is kept for
        // refill to rethrow on the caller's thread.
        std::exception_ptr error;
        try {
            source_.read(start, spare_.get(), lengthAt(start));
        } catch (...) {
            error = std::current_exception();
        }
        hold.lock();
        error_ = error;
        done_ = true;
        changed_.notify_all();
    }
}

void SequentialReader::refill() {
    // filled_ still holds the length of the used-up buffer here; on the first call it is 0, so
    // reading starts at begin.
    bufferStart_ += filled_;
    cursor_ = 0;
    filled_ = lengthAt(bufferStart_);
    if (!reader_.joinable()) {
        source_.read(bufferStart_, buffer_.get(), filled_);
        return;
    }
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return done_; });
        if (error_) std::rethrow_exception(error_);
    }
    // This needs no lock: after done_ the reading thread leaves spare_ alone until the next
    // request, which therefore has to follow the swap.
    std::swap(buffer_, spare_);
    if (bufferStart_ + filled_ < end_) request(bufferStart_ + filled_);
}

}  // namespace tavok
