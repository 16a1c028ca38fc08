/*
 * Puts one interface over plain and compressed block files, for loading, random access, indexing
 * and saving. Reading tests the first bytes, decompresses if need be and then hands plain bytes to
 * the ordinary decoders, so these never meet the compressed form. Saving runs the other way: the
 * plain writer's output streams through a CompressedWriter into a file or a vector.
 */
#include "compressed/either_kind.hpp"

#include <algorithm>

#include "compressed/compressed_index.hpp"
#include "compressed/compressed_reader.hpp"
#include "compressed/compressed_writer.hpp"
#include "file/block_bytes.hpp"
#include "file/block_format.hpp"
#include "file/file_kind.hpp"
#include "file/file_output.hpp"

namespace tavok {

namespace {

// The plain records come from one thread, which writes them far faster than the frames are
// compressed: the threads go to the compression. (Records written on helpers of their own would
// hold the CPUs while the writer, called from among them, found none free for its frames.)
void streamPlainInto(CompressedWriter& writer, const BlockImage& root, const std::optional<SourceImage>& image) {
    streamBlockFile(
        root, [&writer](const std::uint8_t* bytes, std::size_t count) { writer.write(bytes, count); }, 1, image);
}

}  // namespace

// Takes the file by value, so a plain one passes through with its buffer and a compressed one can
// be released here.
FileBytes plainBytesOf(FileBytes file, const std::string& name, unsigned threads) {
    if (!isCompressedBlockFile(file.bytes.get(), file.size)) return file;
    FileBytes plain = decompressedBlockFile(file.bytes.get(), file.size, name, threads);
    file.bytes.reset();  // the compressed bytes go before the tree is made
    return plain;
}

DecodedBlockFile loadEitherBlockFile(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads) {
    checkFileName(filename);
    const FileBytes plain = plainBytesOf(readBlockFileBytes(filename, whileWaiting, threads), filename, threads);
    return decodeBlockFileWithImage(plain.bytes, plain.size, filename, threads);
}

// The caller keeps data, so plain bytes are decoded where they lie. For a compressed file both
// forms are in memory until the tree is made.
DecodedBlockFile decodeEitherBlockBytes(const std::uint8_t* data, std::size_t size, const std::string& name,
                                        unsigned threads) {
    if (!isCompressedBlockFile(data, size)) return decodeBlockBytesWithImage(data, size, name);
    const FileBytes plain = decompressedBlockFile(data, size, name, threads);
    return decodeBlockBytesWithImage(plain.bytes.get(), plain.size, name);
}

// Reads no more than the source holds, so a file shorter than the compressed header is still told
// apart by the bytes it has. A compressed source passes into the new one, whose constructor checks
// the layout and may throw.
std::unique_ptr<ByteSource> plainSourceOf(std::unique_ptr<ByteSource> source, const std::string& name) {
    std::uint8_t start[kCompressedHeaderBytes] = {};
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(source->size(), sizeof start));
    source->read(0, start, count);
    if (!isCompressedBlockFile(start, count)) return source;
    return std::make_unique<CompressedByteSource>(std::move(source), name);
}

BlockIndex indexEitherBlockFile(const ByteSource& source, const std::string& name, std::uint64_t maxIndexBytes) {
    // Only a CompressedByteSource has a layout to index from. When the summaries give no index,
    // indexBlockFile reads the same source as plain bytes, which decompresses the frames it
    // reaches.
    if (const auto* compressed = dynamic_cast<const CompressedByteSource*>(&source))
        if (std::optional<BlockIndex> index = indexFromFrameSummaries(compressed->layout(), name, maxIndexBytes))
            return std::move(*index);
    return indexBlockFile(source, name, maxIndexBytes);
}

void saveCompressedBlockFile(const BlockImage& root, const std::string& filename, unsigned threads,
                             const std::optional<SourceImage>& image) {
    checkFileName(filename);
    OutputFile file(filename);
    CompressedWriter writer([&file](const std::uint8_t* bytes, std::size_t count) { file.write(bytes, count); },
                            threads, filename);
    streamPlainInto(writer, root, image);
    // finish writes what the writer still holds, so it must come before commit. An exception in
    // either step above leaves the file uncommitted.
    writer.finish();
    file.commit();
}

std::vector<std::uint8_t> encodeCompressedBlockFile(const BlockImage& root, unsigned threads,
                                                    const std::optional<SourceImage>& image) {
    std::vector<std::uint8_t> encoded;
    CompressedWriter writer([&encoded](const std::uint8_t* bytes,
                                       std::size_t count) { encoded.insert(encoded.end(), bytes, bytes + count); },
                            threads);
    // The writer appends to encoded through a reference, so encoded is complete only after finish.
    streamPlainInto(writer, root, image);
    writer.finish();
    return encoded;
}

}  // namespace tavok
