// Block files reaching load through the file system: as a regular file, through a FIFO fed by a
// thread in pieces, cut short, and growing while it is read. Every load must agree with the
// decoder on the same bytes and keep within the load's memory bound.
//
// Input: a mode byte, a piece-size byte, then the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_budget.hpp"
#include "file/block_file.hpp"
#include "fuzz_finding.hpp"
#include "platform/errors.hpp"

using namespace tavok;
using namespace tavok::fuzzing;

namespace {

enum class Mode { Regular, Fifo, Truncated, Growing, Count };

std::string& workDirectory() {
    static std::string directory;
    return directory;
}

void writeAll(int descriptor, const std::uint8_t* bytes, std::size_t count, std::size_t piece) {
    while (count != 0) {
        const ssize_t done = write(descriptor, bytes, std::min(count, piece));
        if (done <= 0) return;  // the reader has gone: it refused the file
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) reportFinding("the harness cannot write " + path);
    writeAll(descriptor, bytes, count, count + 1);
    close(descriptor);
}

// The encoded tree of an accepted file, or nothing for a refused one.
using Outcome = std::optional<std::vector<std::uint8_t>>;

// Runs read (which returns a tree) under the heap budget of a file of fileBytes bytes.
template <class Read>
Outcome measured(Read read, std::size_t fileBytes, const char* what, std::string* message) {
    AllocationPeak::start();
    try {
        BlockTree tree = read();
        checkLoadBudget(fileBytes, what);
        return encodeBlockFile(tree);
    } catch (const BlockFileError& error) {
        checkLoadBudget(fileBytes, what);
        if (message) *message = error.what();
        return std::nullopt;
    }
}

Outcome decoded(const std::uint8_t* bytes, std::size_t size, const std::string& source, std::string* message) {
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::copy(bytes, bytes + size, copy.get());
    return measured([&] { return decodeBlockFile(copy, size, source); }, size, "decoding", message);
}

Outcome loaded(const std::string& path, std::size_t size, std::string* message) {
    return measured([&] { return loadBlockFile(path); }, size, "loading", message);
}

void expectSame(const Outcome& load, const std::string& loadMessage, const Outcome& decode,
                const std::string& decodeMessage, const char* mode) {
    if (load.has_value() != decode.has_value())
        reportFinding(std::string(mode) + ": load " + (load ? "accepted" : "refused (" + loadMessage + ")") +
                      " what the decoder " + (decode ? "accepted" : "refused (" + decodeMessage + ")"));
    if (load && *load != *decode) reportFinding(std::string(mode) + ": load and decoder built different trees");
    if (!loadMessage.empty() && !decodeMessage.empty() && loadMessage != decodeMessage)
        reportFinding(std::string(mode) + ": load says \"" + loadMessage + "\", the decoder \"" + decodeMessage + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/block-file-path-fuzzer-XXXXXX";
    if (!mkdtemp(pattern)) reportFinding("the harness cannot make its directory");
    workDirectory() = pattern;
    if (mkfifo((workDirectory() + "/pipe").c_str(), 0600) != 0) reportFinding("the harness cannot make its FIFO");
    std::signal(SIGPIPE, SIG_IGN);  // a load that refuses early closes the FIFO on its writer
    AllocationPeak::install();
    std::atexit([] {
        unlink((workDirectory() + "/pipe").c_str());
        unlink((workDirectory() + "/file").c_str());
        rmdir(workDirectory().c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto mode = static_cast<Mode>(data[0] % static_cast<unsigned>(Mode::Count));
    const std::size_t piece = std::size_t{data[1]} * 37 + 1;
    const std::uint8_t* file = data + 2;
    const std::size_t fileSize = size - 2;
    const std::string path = workDirectory() + (mode == Mode::Fifo ? "/pipe" : "/file");

    std::string loadMessage, decodeMessage;
    switch (mode) {
        case Mode::Regular:
        case Mode::Truncated: {
            // A truncated file is a shorter one: the piece byte says where it was cut.
            const std::size_t kept = mode == Mode::Regular ? fileSize : std::min(fileSize, piece);
            writeFile(path, file, kept);
            const Outcome load = loaded(path, kept, &loadMessage);
            expectSame(load, loadMessage, decoded(file, kept, path, &decodeMessage), decodeMessage,
                       mode == Mode::Regular ? "regular file" : "truncated file");
            break;
        }
        case Mode::Fifo: {
            std::thread writer([&] {
                const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (descriptor < 0) return;
                writeAll(descriptor, file, fileSize, piece);
                close(descriptor);
            });
            const Outcome load = loaded(path, fileSize, &loadMessage);
            writer.join();
            // The stream check words some faults by what it has seen so far: only the verdict
            // and the tree must agree.
            const Outcome decode = decoded(file, fileSize, path, &decodeMessage);
            expectSame(load, "", decode, "", "FIFO");
            break;
        }
        case Mode::Growing: {
            // The file holds its first piece when the load starts; a thread appends the rest.
            const std::size_t first = std::min(fileSize, piece);
            writeFile(path, file, first);
            std::thread appender([&] {
                const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (descriptor < 0) return;
                writeAll(descriptor, file + first, fileSize - first, 61);
                close(descriptor);
            });
            const Outcome load = loaded(path, fileSize, &loadMessage);
            appender.join();
            // Whatever it saw, the load read a beginning of the file, and a tree it built is
            // that beginning's.
            if (load && (load->size() > fileSize || !std::equal(load->begin(), load->end(), file)))
                reportFinding("growing file: load built a tree of bytes the file never began with");
            break;
        }
        case Mode::Count: break;
    }
    return 0;
}
