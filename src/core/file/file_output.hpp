// Where save writes. A path that names a regular file, directly or through symbolic links, or
// nothing yet, is written as a new file beside it that replaces it only once complete, so a
// failed save leaves the old file as it was and no piece of the new one. Anything else (a
// device, a FIFO), and a file whose directory takes no new file, is written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace tavok {

class OutputFile {
public:
    // Throws BlockFileError "Error opening file for writing: " + filename.
    explicit OutputFile(const std::string& filename);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Without commit, removes the new file.
    ~OutputFile();

    // Throws BlockFileError "Error writing file ".
    void write(const std::uint8_t* bytes, std::size_t count);
    // Closes the file and puts it in the old one's place; throws BlockFileError
    // "Error closing file " or "Error writing file ".
    void commit();

private:
    void openInPlace();
    // False when target's directory takes no new file; throws BlockFileError on other failures.
    bool openBeside(const std::string& target, const struct stat* old);

    std::string filename_;
    std::string target_;     // the file to replace; empty when writing in place
    std::string temporary_;  // the new file beside it
    int descriptor_ = -1;
    bool reserving_ = false;     // a regular file whose blocks are set aside ahead of the writes
    bool largeOldFile_ = false;  // the file replaced is large enough to be freed on another thread
    std::uint64_t written_ = 0;
};

// Writes a file whole where it is named, replacing what the name held, with no file beside it:
// for the many small files of a folder that is put in place once complete. Returns 0, or the
// errno of the call that failed (the file may then be left part written).
int writeWholeFile(const std::string& filename, const std::uint8_t* bytes, std::size_t count) noexcept;

}  // namespace tavok
