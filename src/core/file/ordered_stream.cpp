#include "file/ordered_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace tavok {

struct StreamChunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    StreamChunk* next = nullptr;
};

namespace {

// Chunks written and not yet consumed, per thread, beyond which a thread consumes or waits
// before it writes more, unless its task is the next to be consumed.
constexpr std::size_t kChunksPerThread = 4;

// Ends a produce once another call has failed.
struct Stopped {};

// A task's chunks waiting to be consumed, in order.
struct TaskChunks {
    StreamChunk* first = nullptr;
    StreamChunk* last = nullptr;
    bool done = false;
};

}  // namespace

// What the threads share, under lock. A thread produces the next unclaimed task, and consumes
// whatever is ready in order whenever nobody else is consuming: between tasks, at every chunk
// it fills, and while it waits for a chunk.
class OrderedStream {
public:
    OrderedStream(std::size_t taskCount, unsigned threads, std::size_t chunkBytes,
                  const std::function<void(std::size_t, ChunkWriter&)>& produce,
                  const std::function<void(const std::uint8_t*, std::size_t)>& consume)
        : produce_(produce),
          consume_(consume),
          chunkBytes_(chunkBytes),
          chunkLimit_(std::size_t{threads} * kChunksPerThread),
          tasks_(taskCount) {}

    // One thread's share of the work; failures are kept for rethrowFailure.
    void run() {
        ChunkWriter out(*this);
        std::unique_lock<std::mutex> hold(lock_);
        try {
            while (!stopped_) {
                if (consumeReady(hold)) continue;
                if (head_ == tasks_.size()) break;
                if (claimed_ < tasks_.size()) produceFrom(claimed_++, out, hold);
                else changed_.wait(hold);
            }
        } catch (const Stopped&) {
        } catch (...) {
            if (!hold.owns_lock()) hold.lock();
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
            changed_.notify_all();
        }
    }

    void rethrowFailure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    // Hands out's full chunk on and gives it an empty one.
    void refill(ChunkWriter& out) {
        std::unique_lock<std::mutex> hold(lock_);
        handOn(out);
        consumeReady(hold);
        StreamChunk* chunk = nullptr;
        while (!chunk) {
            if (stopped_) throw Stopped{};
            if (!free_.empty()) {
                chunk = free_.back();
                free_.pop_back();
            } else if (chunks_.size() < chunkLimit_ || out.task_ == head_) {
                // The task consumed next never waits: it is what the waiting ones wait for.
                std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[chunkBytes_]);
                chunks_.emplace_back();
                chunk = &chunks_.back();
                chunk->bytes = std::move(bytes);
            } else if (!consumeReady(hold)) {
                changed_.wait(hold);
            }
        }
        out.chunk_ = chunk;
        out.bytes_ = chunk->bytes.get();
        out.capacity_ = chunkBytes_;
        out.used_ = 0;
    }

private:
    // Produces task and, while nobody else has claimed it, the one after it in the same chunk:
    // small tasks then share chunks instead of each being consumed alone.
    void produceFrom(std::size_t task, ChunkWriter& out, std::unique_lock<std::mutex>& hold) {
        out.task_ = task;
        for (;;) {
            hold.unlock();
            produce_(out.task_, out);
            hold.lock();
            tasks_[out.task_].done = true;
            if (stopped_ || claimed_ != out.task_ + 1 || claimed_ == tasks_.size()) break;
            out.task_ = claimed_++;
        }
        handOn(out);
        changed_.notify_all();
    }

    // Queues out's chunk, if it holds anything, after the chunks of its task.
    void handOn(ChunkWriter& out) {
        StreamChunk* chunk = out.chunk_;
        if (!chunk) return;
        chunk->size = out.used_;
        out.chunk_ = nullptr;
        out.bytes_ = nullptr;
        out.used_ = out.capacity_ = 0;
        if (chunk->size == 0) {
            free_.push_back(chunk);
            return;
        }
        chunk->next = nullptr;
        TaskChunks& task = tasks_[out.task_];
        (task.last ? task.last->next : task.first) = chunk;
        task.last = chunk;
        // Only a chunk that is next in order gives a waiting thread something to do.
        if (out.task_ == head_ && !consuming_) changed_.notify_all();
    }

    // Consumes every chunk that is next in order, unless another thread is consuming. Returns
    // whether it consumed anything.
    bool consumeReady(std::unique_lock<std::mutex>& hold) {
        if (consuming_) return false;
        StreamChunk* first = nullptr;
        StreamChunk** tail = &first;
        const std::size_t headBefore = head_;
        for (; head_ < tasks_.size(); ++head_) {
            TaskChunks& task = tasks_[head_];
            if (task.first) {
                *tail = task.first;
                tail = &task.last->next;
                task.first = task.last = nullptr;
            }
            if (!task.done) break;
        }
        if (head_ != headBefore) changed_.notify_all();
        if (!first) return false;
        consuming_ = true;
        hold.unlock();
        for (StreamChunk* chunk = first; chunk && !stopped_; chunk = chunk->next)
            consume_(chunk->bytes.get(), chunk->size);
        hold.lock();
        for (StreamChunk* chunk = first; chunk; chunk = chunk->next) free_.push_back(chunk);
        consuming_ = false;
        changed_.notify_all();
        return true;
    }

    const std::function<void(std::size_t, ChunkWriter&)>& produce_;
    const std::function<void(const std::uint8_t*, std::size_t)>& consume_;
    const std::size_t chunkBytes_;
    const std::size_t chunkLimit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TaskChunks> tasks_;
    std::deque<StreamChunk> chunks_;  // every chunk, where it stays put
    std::vector<StreamChunk*> free_;
    std::size_t claimed_ = 0;  // tasks claimed by a thread
    std::size_t head_ = 0;     // the task whose chunks are consumed next
    bool consuming_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr failure_;
};

void ChunkWriter::nextChunk() { stream_.refill(*this); }

void streamInOrder(std::size_t taskCount, unsigned threads, std::size_t chunkBytes,
                   const std::function<void(std::size_t index, ChunkWriter& out)>& produce,
                   const std::function<void(const std::uint8_t* bytes, std::size_t count)>& consume) {
    if (taskCount == 0) return;
    threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, taskCount)));
    OrderedStream stream(taskCount, threads, std::max<std::size_t>(chunkBytes, 1), produce, consume);
    runTasks(threads, threads, [&](std::size_t, unsigned) { stream.run(); });
    stream.rethrowFailure();
}

}  // namespace tavok
