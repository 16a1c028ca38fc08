/*
 * Supplies the tests with block files as bytes, either put together by FileBuilder or read whole
 * from the corpus directory. Each call for corpus files reads the directory again, sorts it by
 * name and selects by name prefix; refused files are also joined with their fault texts from a
 * table beside the directory. An empty corpus throws, so that tests looping over the samples do
 * not pass for want of any.
 */
#include "block_file_samples.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tavok::testing {

FileBuilder::FileBuilder(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock) {
    // Shifting writes the low byte first whatever the host's byte order, so 258 becomes 2, 1, 0,
    // 0. The header takes 16 bytes.
    for (std::uint32_t value : {resolution, channels, pixelsPerBlock, blocksPerBlock})
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Taking int lets character codes and numbers mix in one list; only the low eight bits are kept,
// so 256 would be stored as 0.
FileBuilder& FileBuilder::add(std::initializer_list<int> bytes) {
    for (int byte : bytes) bytes_.push_back(static_cast<std::uint8_t>(byte));
    return *this;
}

FileBuilder& FileBuilder::repeat(std::initializer_list<int> bytes, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) add(bytes);
    return *this;
}

// A size beyond the present one lengthens the file with zero bytes instead of cutting it.
FileBuilder& FileBuilder::cutTo(std::size_t size) {
    bytes_.resize(size);
    return *this;
}

// After the 'I' come the four children row by row: top left, top right, bottom left, bottom right.
// A 'B' is followed by 2 x 2 x 1 = 4 pixel bytes and a 'C' by one byte per channel, which makes 18
// bytes after the 16 of the header.
std::vector<std::uint8_t> workedExampleFile() {
    return FileBuilder(4, 1, 2, 2)
        .add({'I', 'B', 10, 20, 30, 40, 'C', 255, 'B', 0, 64, 128, 192, 'B', 1, 2, 3, 4})
        .bytes();
}

std::vector<std::uint8_t> workedExampleImage() {
    return {10, 20, 255, 255, 30, 40, 255, 255, 0, 64, 1, 2, 128, 192, 3, 4};
}

namespace {

const std::filesystem::path kCorpus = TAVOK_BLOCK_FILE_CORPUS;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open leaves the vector empty and the stream in a failed state, which is what this
    // catches; an empty file that opens is no error.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

std::vector<NamedBytes> corpusFiles() {
    std::vector<NamedBytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        files.push_back({entry.path().filename().string(), readFile(entry.path())});
    }
    if (files.empty()) throw std::runtime_error("no files in " + kCorpus.string());
    // Directory iteration has no set order, so sorting keeps the order of the samples the same
    // from run to run.
    std::sort(files.begin(), files.end(), [](const NamedBytes& a, const NamedBytes& b) { return a.name < b.name; });
    return files;
}

bool hasPrefix(const NamedBytes& file, const char* prefix) { return file.name.rfind(prefix, 0) == 0; }

bool isRefused(const NamedBytes& file) { return hasPrefix(file, "refused-"); }

// The hand-made and built cases; the files named by their hashes are what fuzzing found, and
// may be refused or accepted.
bool isAcceptedCase(const NamedBytes& file) {
    return hasPrefix(file, "accepted-") || hasPrefix(file, "built-") || hasPrefix(file, "zeros-");
}

}  // namespace

std::vector<RefusedFile> refusedBlockFiles() {
    std::map<std::string, std::string> faults;
    // A table that cannot be opened is not reported here: the map stays empty and the first
    // refused file then throws below.
    std::ifstream table(kCorpus.string() + "-refusals.tsv");
    for (std::string line; std::getline(table, line);) {
        // Only the first tab separates, so a fault text may itself contain tabs. If a name is
        // listed twice, the later line wins.
        const std::size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        faults[line.substr(0, tab)] = line.substr(tab + 1);
    }
    std::vector<RefusedFile> refused;
    for (NamedBytes& file : corpusFiles()) {
        if (!isRefused(file)) continue;
        const auto fault = faults.find(file.name);
        if (fault == faults.end()) throw std::runtime_error(file.name + " has no fault in the refusals table");
        refused.push_back({file.name, std::move(file.bytes), fault->second});
    }
    return refused;
}

// Selection is by the prefixes in isAcceptedCase, so a file with any other name is left out
// without an error.
std::vector<NamedBytes> acceptedBlockFiles() {
    std::vector<NamedBytes> files = corpusFiles();
    files.erase(
        std::remove_if(files.begin(), files.end(), [](const NamedBytes& file) { return !isAcceptedCase(file); }),
        files.end());
    return files;
}

}  // namespace tavok::testing
