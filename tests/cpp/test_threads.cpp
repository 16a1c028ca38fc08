// Work shared out among threads gives exactly what one thread gives: the same trees, bytes,
// renders and errors. Images and files are above the sizes where threads start to be used.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.hpp"
#include "construction/construction.hpp"
#include "draw/render.hpp"
#include "file/block_file.hpp"
#include "file/image_trailer.hpp"
#include "file/ordered_stream.hpp"
#include "platform/deferred_close.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "strided_image.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

const unsigned kThreadCounts[] = {2, 3, 8, 0};

struct SharedCase {
    const char* name;
    std::size_t rows, columns, channels;
    Layout layout;
    std::uint32_t pixelsPerBlock, blocksPerBlock;
    float threshold;
};

Layout reversedRows() {
    Layout layout;
    layout.reversed = {true, false, false};
    return layout;
}

Layout planarPadded() {
    Layout layout;
    layout.innermostFirst = {kColumns, kRows, kChannels};
    layout.padding = {3, 0};
    return layout;
}

std::vector<SharedCase> sharedCases() {
    return {
        {"square, three channels", 1024, 1024, 3, Layout{}, 4, 2, 0.05f},
        {"wide, margin above and below", 700, 1500, 3, Layout{}, 4, 2, 0.1f},
        {"one channel, threshold 0", 1200, 1100, 1, Layout{}, 2, 2, 0.0f},
        {"four channels, three per side", 800, 650, 4, Layout{}, 3, 3, 0.02f},
        {"reversed rows", 900, 900, 2, reversedRows(), 8, 2, 0.0f},
        {"planar, padded", 640, 1100, 3, planarPadded(), 4, 4, 0.1f},
        {"pixel blocks of one pixel", 1030, 1030, 1, Layout{}, 1, 2, 0.01f},
    };
}

BlockTree buildCase(const SharedCase& c, unsigned threads) {
    const StridedImage image =
        makeStridedImage(c.rows, c.columns, c.channels, c.layout, patchyBytes(c.rows * c.columns * c.channels, 7));
    return buildFromImage(image.view, c.pixelsPerBlock, c.blocksPerBlock, c.threshold, threads);
}

std::vector<std::uint8_t> rendered(const BlockImage& tree, unsigned threads) {
    std::vector<std::uint8_t> out(renderedSize(tree), 0xA5);
    render(tree, out.data(), out.size(), threads);
    return out;
}

// The message of the error decoding throws, or "" when it decodes; then its encoding.
std::string decodeOutcome(const std::vector<std::uint8_t>& file, unsigned threads) {
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
    std::memcpy(bytes.get(), file.data(), file.size());
    try {
        const BlockTree tree = decodeBlockFile(bytes, file.size(), "shared.blk", threads);
        const std::vector<std::uint8_t> encoded = encodeBlockFile(tree, 1);
        return "decoded to " + std::string(encoded.begin(), encoded.end());
    } catch (const BlockFileError& error) {
        return error.what();
    }
}

}  // namespace

TEST_CASE(sharedBuildsGiveTheOneThreadTree) {
    for (const SharedCase& c : sharedCases()) {
        const std::vector<std::uint8_t> alone = encodeBlockFile(buildCase(c, 1), 1);
        for (unsigned threads : kThreadCounts) {
            const BlockTree shared = buildCase(c, threads);
            CHECK_MSG(encodeBlockFile(shared, 1) == alone, c.name + (" on " + std::to_string(threads)));
            const std::string fault = treeFault(shared, TreeSource::Built);
            CHECK_MSG(fault.empty(), c.name + (": " + fault));
        }
    }
}

TEST_CASE(sharedRendersGiveTheOneThreadBytes) {
    for (const SharedCase& c : sharedCases()) {
        const BlockTree tree = buildCase(c, 1);
        const std::vector<std::uint8_t> alone = rendered(tree, 1);
        CHECK_MSG(alone == referenceRender(tree), c.name);
        for (unsigned threads : kThreadCounts) {
            CHECK_MSG(rendered(tree, threads) == alone, c.name + (" on " + std::to_string(threads)));
            std::vector<std::uint8_t> strips(alone.size(), 0x5A);
            renderInStrips(tree, strips.data(), strips.size(), kTinyStripBudget, threads);
            CHECK_MSG(strips == alone, c.name + (" in strips on " + std::to_string(threads)));
        }
    }
}

TEST_CASE(sharedEncodingsAndDecodingsGiveTheOneThreadBytes) {
    std::vector<BlockTree> trees;
    for (const SharedCase& c : sharedCases()) trees.push_back(buildCase(c, 1));
    // Records shared throughout (a stream of many pieces and chunks), and one constant block as
    // large as the canvas.
    trees.push_back(BlockImage::zeros(4000, 3000, 1, 4, 2));
    trees.push_back(BlockImage::zeros(2000, 1800, 3, 2000, 2));
    for (const BlockImage& tree : trees) {
        const std::vector<std::uint8_t> alone = encodeBlockFile(tree, 1);
        const std::string decodedAlone = decodeOutcome(alone, 1);
        for (unsigned threads : kThreadCounts) {
            CHECK(encodeBlockFile(tree, threads) == alone);
            CHECK(decodeOutcome(alone, threads) == decodedAlone);
        }
    }
}

// A trailer after the records leaves the shared read and write as they are without one.
TEST_CASE(filesWithAnImageTrailerGiveTheSameTreeOnAnyThreads) {
    const BlockTree tree = BlockImage::zeros(4000, 3000, 1, 4, 2);
    const SourceImage image{3000, 4000, 0.25f, SplitMode::Exact};
    const std::vector<std::uint8_t> records = encodeBlockFile(tree, 1);
    std::vector<std::uint8_t> file = records;
    const auto trailer = encodeImageTrailer(image);
    file.insert(file.end(), trailer.begin(), trailer.end());
    for (unsigned threads : {1u, 2u, 8u}) {
        CHECK(encodeBlockFile(tree, threads, image) == file);
        std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
        std::memcpy(bytes.get(), file.data(), file.size());
        const DecodedBlockFile decoded = decodeBlockFileWithImage(bytes, file.size(), "trailer.blk", threads);
        CHECK(encodeBlockFile(decoded.tree, 1) == records);
        CHECK(decoded.image && decoded.image->rows == 3000 && decoded.image->columns == 4000 &&
              decoded.image->colorThreshold == 0.25f && decoded.image->mode == SplitMode::Exact);
    }
}

#if defined(__linux__)
// A write that fails on whichever thread is writing fails the save as it does on one thread.
TEST_CASE(aSharedSaveThatCannotWriteFailsAsOneThreadDoes) {
    const BlockTree tree = buildCase(sharedCases()[0], 1);
    for (unsigned threads : {1u, 2u, 8u}) {
        std::string message;
        try {
            saveBlockFile(tree, "/dev/full", threads);
        } catch (const BlockFileError& error) {
            message = error.what();
        }
        CHECK_MSG(message == "Error writing file /dev/full: No space left on device", message);
    }
}
#endif

#if defined(__linux__)
namespace {
std::size_t threadsOfProcess() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Ends the helpers and the closing thread that earlier cases left: a fork waits for them.
void forkOnce() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    CHECK(child > 0 && waitpid(child, nullptr, 0) == child);
}

bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }
}  // namespace

// Helpers wait for the next call, spinning and then asleep. A fork finds them ended, so the
// parent forks with the threads it had before its calls, and the child shares its own calls
// out afresh.
TEST_CASE(aForkRightAfterACallLeavesNoHelperBehind) {
    std::vector<std::atomic<int>> runs(64);
    const auto runAll = [&] {
        runTasks(runs.size(), 2, [&](std::size_t index, unsigned) { runs[index].fetch_add(1); });
    };
    forkOnce();
    const std::size_t before = threadsOfProcess();
    runAll();
    const pid_t child = fork();
    if (child == 0) {
        runAll();
        const bool twice = std::all_of(runs.begin(), runs.end(), [](const auto& count) { return count == 2; });
        _exit(twice ? 0 : 1);
    }
    CHECK_MSG(threadsOfProcess() == before,
              std::to_string(threadsOfProcess()) + " threads after, " + std::to_string(before) + " before");
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    runAll();  // and the parent goes on sharing its calls out
    CHECK(std::all_of(runs.begin(), runs.end(), [](const auto& count) { return count == 2; }));
}

// Descriptors closed aside are closed soon, and every one of them before the process forks:
// neither parent nor child keeps one, and the parent forks without the closing thread.
TEST_CASE(descriptorsClosedAsideAreAllClosedBeforeAFork) {
    forkOnce();
    const std::size_t before = threadsOfProcess();
    std::vector<int> readEnds, writeEnds;
    for (int pipeIndex = 0; pipeIndex < 200; ++pipeIndex) {
        int ends[2];
        CHECK(pipe(ends) == 0);
        readEnds.push_back(ends[0]);
        writeEnds.push_back(ends[1]);
    }
    for (const int descriptor : writeEnds) closeLater(descriptor);
    const pid_t child = fork();
    if (child == 0) _exit(std::none_of(writeEnds.begin(), writeEnds.end(), isOpen) ? 0 : 1);
    // Before anything else opens a descriptor that could take a closed one's number.
    CHECK(std::none_of(writeEnds.begin(), writeEnds.end(), isOpen));
    CHECK_MSG(threadsOfProcess() == before,
              std::to_string(threadsOfProcess()) + " threads after, " + std::to_string(before) + " before");
    int status = -1;
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Without a fork: the reader sees the end of the pipe once the writer's end is closed.
    int ends[2];
    CHECK(pipe(ends) == 0);
    closeLater(ends[1]);
    pollfd readable{ends[0], POLLIN, 0};
    char byte = 0;
    CHECK(poll(&readable, 1, 10000) == 1 && read(ends[0], &byte, 1) == 0);
    close(ends[0]);
    for (const int descriptor : readEnds) close(descriptor);
}
#endif

// Damage anywhere in a large file: threads read it as one thread does, to the same tree or
// to the same error.
TEST_CASE(damagedFilesGiveTheOneThreadOutcome) {
    const std::vector<std::uint8_t> file = encodeBlockFile(buildCase(sharedCases()[0], 1), 1);
    std::vector<std::vector<std::uint8_t>> damaged;
    for (std::size_t step = 1; step <= 12; ++step) {
        const std::size_t offset = 16 + (file.size() - 16) * step / 13;
        for (std::uint8_t byte : {std::uint8_t{'X'}, std::uint8_t{'I'}, std::uint8_t{'C'}, std::uint8_t{'E'}}) {
            damaged.push_back(file);
            damaged.back()[offset] = byte;
        }
        damaged.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    damaged.push_back(file);
    damaged.back().push_back('C');
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const std::string alone = decodeOutcome(damaged[i], 1);
        for (unsigned threads : kThreadCounts)
            CHECK_MSG(decodeOutcome(damaged[i], threads) == alone, "variant " + std::to_string(i));
    }
}

TEST_CASE(tasksRunOnceEachAndTheFirstFailureIsRethrown) {
    for (unsigned threads : {1u, 2u, 5u}) {
        std::vector<std::atomic<int>> runs(200);
        runTasks(runs.size(), threads, [&](std::size_t index, unsigned worker) {
            CHECK(worker < threads);
            runs[index].fetch_add(1);
        });
        bool once = true;
        for (const auto& count : runs) once = once && count.load() == 1;
        CHECK_MSG(once, std::to_string(threads) + " threads");
        std::string message;
        try {
            runTasks(200, threads, [](std::size_t index, unsigned) {
                if (index == 37 || index == 90) throw std::runtime_error("task " + std::to_string(index));
            });
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        CHECK_MSG(message == "task 37", std::to_string(threads) + " threads: " + message);
    }
    CHECK(threadsFor(0, 1000) == std::min<unsigned>(affinityCpus(), 1000));
    CHECK(threadsFor(7, 3) == 3);
    CHECK(threadsFor(5, 0) == 1);
}

// Calls side by side share the CPUs: each holds its threads until it ends, and a call that
// finds them all busy works on its caller's thread alone.
TEST_CASE(callsSideBySideShareTheCpus) {
    const unsigned cpus = affinityCpus();
    {
        const ThreadShare first(cpus + 5);  // alone, a call gets what it asks for
        CHECK(first.threads() == cpus + 5);
        const ThreadShare second(4);
        CHECK(second.threads() == 1);
        const ThreadShare alone(1);
        CHECK(alone.threads() == 1);
    }
    {
        const ThreadShare small(1);
        const ThreadShare large(cpus);
        CHECK(large.threads() == std::max(cpus, 2u) - 1);
    }
    const ThreadShare again(cpus);
    CHECK(again.threads() == cpus);
}

// A helper leaves what is left of its call's tasks to the caller once calls started beside it
// fill the CPUs: each of them then has a CPU of its own.
TEST_CASE(aHelperLeavesTheRestToItsCallerWhenCallsBesideItFillTheCpus) {
    const ThreadShare call(2);  // alone: the caller and a helper, whatever the CPUs
    std::vector<std::unique_ptr<ThreadShare>> beside;
    std::atomic<bool> crowded{false};
    std::atomic<unsigned> helperTasks{0}, helperTasksAfter{0};
    runTasks(400, call.threads(), [&](std::size_t index, unsigned worker) {
        if (worker != 0) {
            ++helperTasks;
            if (crowded) ++helperTasksAfter;
        }
        if (index == 200) {
            for (unsigned other = 1; other < affinityCpus(); ++other)
                beside.push_back(std::make_unique<ThreadShare>(1));
            crowded = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    CHECK_MSG(helperTasks > 0, "the helper never came");
    // A helper looks before it claims a task: it may start one that it claimed just before.
    CHECK_MSG(helperTasksAfter <= 1, std::to_string(helperTasksAfter) + " tasks of the helper after");
}

// Only as many helpers leave as there are threads too many: with one call more beside it than
// the CPUs or its own threads allow, a call of four threads keeps two of its three helpers, and
// at least one of them goes on (a scheduler may keep one asleep through the rest, as wine does).
TEST_CASE(helpersNotTooManyGoOnWhenACallStartsBeside) {
    const ThreadShare call(4);  // alone: the caller and three helpers, whatever the CPUs
    const unsigned allowed = std::max(4u, affinityCpus());
    std::vector<std::unique_ptr<ThreadShare>> beside;
    std::atomic<bool> crowded{false};
    std::vector<std::atomic<bool>> came(call.threads());
    std::vector<std::atomic<unsigned>> tasksAfter(call.threads());
    const auto everyHelperCame = [&] {
        return std::all_of(came.begin() + 1, came.end(), [](const auto& flag) { return flag.load(); });
    };
    runTasks(1200, call.threads(), [&](std::size_t index, unsigned worker) {
        came[worker] = true;
        if (crowded) ++tasksAfter[worker];
        // The crowd comes once every helper is at work, however late a thread starts.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (index == 200) {
            while (!everyHelperCame() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            for (unsigned busy = 4; busy <= allowed; ++busy) beside.push_back(std::make_unique<ThreadShare>(1));
            crowded = true;
        }
        while (index > 200 && !crowded && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    CHECK_MSG(everyHelperCame(), "a helper never came");
    // A helper that leaves may still start the one task it claimed before it looked.
    unsigned stayed = 0;
    std::string counts;
    for (unsigned worker = 1; worker < call.threads(); ++worker) {
        stayed += tasksAfter[worker] > 1;
        counts += " " + std::to_string(tasksAfter[worker]);
    }
    CHECK_MSG(stayed >= 1 && stayed <= 2,
              std::to_string(stayed) + " of 3 helpers went on; their tasks after:" + counts);
}

// The consumed bytes are every task's, in task order, in chunks no larger than asked, one
// consume at a time; a failure stops the others, nothing is consumed after it, and it is rethrown.
TEST_CASE(orderedStreamConsumesEveryTasksBytesInOrderOneCallAtATime) {
    // Task i writes i, length(i) times, some with put and the rest with one write; some none.
    const auto length = [](std::size_t task) { return task * 37 % 50; };
    constexpr std::size_t kTasks = 200;
    std::vector<std::uint8_t> expected;
    for (std::size_t task = 0; task < kTasks; ++task) expected.insert(expected.end(), length(task), std::uint8_t(task));
    const auto produce = [&](std::size_t task, ChunkWriter& out) {
        const std::vector<std::uint8_t> bytes(length(task), std::uint8_t(task));
        const std::size_t put = bytes.size() / 3;
        for (std::size_t i = 0; i < put; ++i) out.put(bytes[i]);
        out.write(bytes.data() + put, bytes.size() - put);
    };
    for (unsigned threads : {1u, 2u, 5u}) {
        for (std::size_t chunkBytes : {1u, 7u, 64u, 4096u}) {
            const std::string label = std::to_string(threads) + " threads, chunks of " + std::to_string(chunkBytes);
            std::vector<std::uint8_t> consumed;
            std::atomic<int> consuming{0};
            bool alone = true, fits = true;
            streamInOrder(kTasks, threads, chunkBytes, produce, [&](const std::uint8_t* bytes, std::size_t count) {
                alone = alone && consuming.fetch_add(1) == 0;
                fits = fits && count != 0 && count <= chunkBytes;
                consumed.insert(consumed.end(), bytes, bytes + count);
                consuming.fetch_sub(1);
            });
            CHECK_MSG(alone && fits, label);
            CHECK_MSG(consumed == expected, label);

            for (const char* failing : {"produce", "consume"}) {
                std::string message;
                std::uint8_t last = 0;
                bool threw = false, consumedAfter = false;
                try {
                    streamInOrder(
                        kTasks, threads, chunkBytes,
                        [&](std::size_t task, ChunkWriter& out) {
                            produce(task, out);
                            if (task == 37 && failing[0] == 'p') throw std::runtime_error("produce 37");
                        },
                        [&](const std::uint8_t* bytes, std::size_t count) {
                            consumedAfter = consumedAfter || threw;
                            if (failing[0] == 'c' && bytes[count - 1] >= 37) {
                                threw = true;
                                throw std::runtime_error("consume 37");
                            }
                            last = std::max(last, bytes[count - 1]);
                        });
                } catch (const std::runtime_error& error) {
                    message = error.what();
                }
                CHECK_MSG(message == std::string(failing) + " 37", label + ": " + message);
                CHECK_MSG(last <= 37 && !consumedAfter, label + ": consumed after a failed " + failing);
            }
        }
    }
}
