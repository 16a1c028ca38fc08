// Block files read and written on several threads give exactly what one thread gives. The sizes
// from which that work is shared are lowered to a few bytes, so that every input, however small,
// takes the shared paths: the file read in pieces by several threads, subtrees decoded as the
// scout finds them, and the stream encoded in pieces at once and handed on in small chunks.
//
// The same of compressed block files: compressing the tree of an accepted file gives the same
// bytes on every thread count, which decompress on several threads to the file again, and a
// compressed input is accepted or refused alike by one thread and several.
//
// Input: the file, as for block_file_fuzzer (whose seeds it shares); its size picks the thread
// count, 2 to 5.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compressed/compressed_reader.hpp"
#include "compressed/either_kind.hpp"
#include "file/block_file.hpp"
#include "file/file_kind.hpp"
#include "file/sharing_sizes.hpp"
#include "fuzz_finding.hpp"
#include "platform/errors.hpp"

using namespace tavok;

namespace {

std::string& workDirectory() {
    static std::string directory;
    return directory;
}

std::string inWork(const char* name) { return workDirectory() + "/" + name; }

void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!out.flush()) reportFinding("the harness cannot write " + path);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tree and trailer of an accepted file, or the message of a refused one.
struct Outcome {
    std::optional<DecodedBlockFile> file;
    std::string message;
};

template <class Read>
Outcome outcomeOf(Read read) {
    try {
        return {read(), {}};
    } catch (const BlockFileError& error) {
        return {std::nullopt, error.what()};
    }
}

Outcome decoded(const std::uint8_t* bytes, std::size_t size, const std::string& source, unsigned threads) {
    // Exactly the input's bytes, so that a read past the end is reported.
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::copy(bytes, bytes + size, copy.get());
    return outcomeOf([&] { return decodeBlockFileWithImage(copy, size, source, threads); });
}

// Both accept the file and build trees that encode (on one thread, with the trailer read) to its
// bytes, or both refuse it in the same words.
void expectSame(const Outcome& alone, const Outcome& shared, const std::uint8_t* file, std::size_t size,
                const std::string& what) {
    if (alone.file.has_value() != shared.file.has_value())
        reportFinding(what + ": one thread " + (alone.file ? "accepted" : "refused (" + alone.message + ")") +
                      ", several " + (shared.file ? "accepted" : "refused (" + shared.message + ")"));
    if (!alone.file) {
        if (alone.message != shared.message)
            reportFinding(what + ": one thread says \"" + alone.message + "\", several \"" + shared.message + "\"");
        return;
    }
    const std::vector<std::uint8_t> encoded = encodeBlockFile(shared.file->tree, 1, shared.file->image);
    if (encoded != std::vector<std::uint8_t>(file, file + size))
        reportFinding(what + ": several threads built a tree of other bytes than the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FileSharingSizes& sizes = fileSharingSizes();
    sizes.sharedFrom = 1;
    sizes.readPiece = 61;  // odd, so that pieces end anywhere in a record
    sizes.writeChunk = 37;
    char pattern[] = "/tmp/block-file-threads-fuzzer-XXXXXX";
    if (!mkdtemp(pattern)) reportFinding("the harness cannot make its directory");
    workDirectory() = pattern;
    std::atexit([] {
        unlink(inWork("file").c_str());
        unlink(inWork("saved").c_str());
        rmdir(workDirectory().c_str());
    });
    return 0;
}

// A compressed input: one thread and several read the same plain file, or refuse it alike.
void expectSameCompressed(const std::uint8_t* file, std::size_t size, unsigned threads, const std::string& path) {
    const auto plain = [&](unsigned count) -> Outcome {
        try {
            const std::vector<std::uint8_t> bytes = decompressBlockFile(file, size, path, count);
            return {decodeEitherBlockBytes(bytes.data(), bytes.size(), path, 1), {}};
        } catch (const BlockFileError& error) {
            return {std::nullopt, error.what()};
        }
    };
    const Outcome alone = plain(1);
    const Outcome shared = plain(threads);
    if (alone.file.has_value() != shared.file.has_value() || alone.message != shared.message)
        reportFinding("decompressing: one thread " + (alone.file ? "accepted" : "refused (" + alone.message + ")") +
                      ", several " + (shared.file ? "accepted" : "refused (" + shared.message + ")"));
}

void expectCompressedAlike(const DecodedBlockFile& accepted, const std::uint8_t* file, std::size_t size,
                           unsigned threads, const std::string& path) {
    const std::vector<std::uint8_t> packed = encodeCompressedBlockFile(accepted.tree, 1, accepted.image);
    if (encodeCompressedBlockFile(accepted.tree, threads, accepted.image) != packed)
        reportFinding("compressing on several threads gave other bytes than one thread");
    if (decompressBlockFile(packed.data(), packed.size(), path, threads) !=
        std::vector<std::uint8_t>(file, file + size))
        reportFinding("a compressed file decompressed on several threads to other bytes than the file");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* file, std::size_t fileSize) {
    const auto threads = static_cast<unsigned>(2 + fileSize % 4);
    const std::string path = inWork("file");
    if (isCompressedBlockFile(file, fileSize)) {
        expectSameCompressed(file, fileSize, threads, path);
        return 0;
    }

    const Outcome alone = decoded(file, fileSize, path, 1);
    expectSame(alone, decoded(file, fileSize, path, threads), file, fileSize, "decoding");
    writeFile(path, file, fileSize);
    expectSame(alone, outcomeOf([&] { return loadBlockFileWithImage(path, {}, threads); }), file, fileSize, "loading");
    if (!alone.file) return 0;

    const auto& [tree, image] = *alone.file;
    if (encodeBlockFile(tree, threads, image) != std::vector<std::uint8_t>(file, file + fileSize))
        reportFinding("encoding on several threads gave other bytes than one thread");
    const std::string saved = inWork("saved");
    saveBlockFile(tree, saved, threads, image);
    if (readFile(saved) != std::vector<std::uint8_t>(file, file + fileSize))
        reportFinding("saving on several threads wrote other bytes than one thread");
    expectCompressedAlike(*alone.file, file, fileSize, threads, path);
    return 0;
}
