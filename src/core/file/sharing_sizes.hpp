// The sizes from which the block file's reader and writer share their work among threads, and
// the pieces they share it in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

struct FileSharingSizes {
    // Block files and trees below this many bytes are read and written on the calling thread:
    // starting threads would cost more than they save.
    std::uint64_t sharedFrom = std::uint64_t{1} << 20;
    // A large regular file is read by several threads, each a piece of this size at a time.
    std::size_t readPiece = std::size_t{4} << 20;
    // Shared out, the encoded stream goes to the file in chunks of this size.
    std::size_t writeChunk = std::size_t{256} << 10;
};

#if defined(TAVOK_FUZZ_FILE_SHARING)
// Only the fuzz build can lower them, at run time and before any call, so that small inputs take
// the threaded paths.
FileSharingSizes& fileSharingSizes();
#else
constexpr FileSharingSizes fileSharingSizes() { return {}; }
#endif

}  // namespace tavok
