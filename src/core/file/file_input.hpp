// Reading the bytes of a block file into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavok {

// Called every tenth of a second or so while a read waits for data (where the system can wait
// for it in steps: not on Windows), and between reads of an input that is not a regular file;
// it may throw to give up the read.
using WaitCheck = std::function<void()>;

struct FileBytes {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// A regular file is read whole, as fast as it comes. Anything else (a pipe, a device) is read in
// bounded chunks through BlockStreamCheck, so it is refused at the first byte that cannot
// belong to a block file and never held beyond the records read so far plus one chunk.
// A large regular file is read by up to `threads` threads (0: every CPU the process may run on).
// Throws BlockFileError ("Error opening file for reading: ", "Error reading file ", or the
// stream's fault).
FileBytes readBlockFileBytes(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads);

}  // namespace tavok
