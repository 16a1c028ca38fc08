/*
 * Joins separately built pieces of a large image into one block file, by producing the bytes that
 * go around the pieces' own records. The caller adds the piece summaries in the file's order and
 * then finishes once. For each summary the upper levels decide which records are settled and
 * report them to a record collector, which turns them into bytes and keeps the running statistics
 * and squared error. The bytes are handed to Python after each call, together with a flag that
 * tells it to discard what it got before, because a later piece can overturn the earlier
 * decisions.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "construction/upper_levels.hpp"
#include "draw/tree_statistics.hpp"
#include "file/block_format.hpp"
#include "file/image_trailer.hpp"
#include "new_bytes.hpp"
#include "piece_types.hpp"
#include "registration.hpp"
#include "result_dicts.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// The records that the levels hand on, as the bytes of the block file, counted as treeStatistics
// and squaredError count the whole tree.
class FileRecords : public LevelOutput {
public:
    // Keeps a reference to the layout, which must outlive this object, and one error sum per
    // channel, starting at zero.
    explicit FileRecords(const PieceLayout& layout) : layout_(layout), error_(layout.channels(), 0) {}

    // The piece being added, whose statistics a split piece hands on.
    void arriving(const PieceResult* piece) noexcept { arriving_ = piece; }

    void internalBlock(std::size_t) override {
        // Has to precede the tag, since the first record of the file brings the header with it.
        start(layout_.plan().pixelsPerBlock);
        bytes_.push_back(kInternalTag);
        ++statistics_.internalNodes;
    }

    void constantBlock(const std::uint8_t* colour, std::size_t depth, const std::uint64_t* error) override {
        // A constant block at depth 0 is the root, so the whole file is one colour and the header
        // says 0 pixels per block. At any other depth an internal root has come first and this
        // call changes nothing.
        start(depth == 0 ? 0 : layout_.plan().pixelsPerBlock);
        bytes_.push_back(kConstantTag);
        // The record is the tag and one byte per channel, so 4 bytes for 3 channels. constantBytes
        // counts only the colour; the tag is counted through the number of nodes.
        bytes_.insert(bytes_.end(), colour, colour + layout_.channels());
        ++statistics_.constantNodes;
        statistics_.constantBytes += layout_.channels();
        leafAt(static_cast<std::uint32_t>(depth));
        for (std::size_t k = 0; k < error_.size(); ++k) error_[k] += error[k];
    }

    // Adds no record of its own to the bytes: the piece's records are already built and the caller
    // puts them here. Their counts and errors still have to enter the totals, and come from the
    // piece set by arriving, which must not be null now.
    void splitPiece(std::size_t, std::size_t depth) override {
        start(layout_.plan().pixelsPerBlock);
        const TreeStatistics& piece = arriving_->statistics;
        statistics_.internalNodes += piece.internalNodes;
        statistics_.constantNodes += piece.constantNodes;
        statistics_.pixelNodes += piece.pixelNodes;
        statistics_.emptyNodes += piece.emptyNodes;
        statistics_.constantBytes += piece.constantBytes;
        statistics_.pixelBytes += piece.pixelBytes;
        // The piece counts its depth from its own root. A piece at depth 3 whose deepest leaf is 4
        // levels down makes the tree 7 deep.
        leafAt(static_cast<std::uint32_t>(depth) + piece.depth);
        for (std::size_t k = 0; k < error_.size(); ++k) error_[k] += arriving_->error[k];
    }

    // Drops everything counted so far along with the bytes, or the discarded records would be
    // counted twice. Clearing started_ makes the next record write a new header, which may differ
    // if the root is now constant. arriving_ stays, as this can happen while a piece is being
    // added.
    void restart() override {
        bytes_.clear();
        statistics_ = TreeStatistics();
        std::fill(error_.begin(), error_.end(), 0);
        started_ = false;
        fromStart_ = true;
    }

    // The bytes handed on since the last call, and whether they replace all before them.
    std::tuple<py::bytes, bool> take() {
        py::bytes bytes = newBytes(bytes_.data(), bytes_.size());
        // Reported once for each restart: the first take after it returns true, and later ones
        // false, so that the caller appends again.
        const bool fromStart = fromStart_;
        bytes_.clear();
        fromStart_ = false;
        return {std::move(bytes), fromStart};
    }

    // Must follow the last record, as the trailer ends the file. Its bytes are not part of the
    // fileBytes statistic.
    void appendTrailer(const SourceImage& image) {
        const auto trailer = encodeImageTrailer(image);
        bytes_.insert(bytes_.end(), trailer.begin(), trailer.end());
    }

    TreeStatistics statistics() const {
        TreeStatistics total = statistics_;
        // Each node of any kind has a tag of one byte, so the number of nodes is also the number
        // of tag bytes. With a header of 16 bytes, one internal node and four constant nodes of 3
        // channels give 16 + 5 + 12 = 33.
        const std::uint64_t nodes = total.internalNodes + total.constantNodes + total.pixelNodes + total.emptyNodes;
        total.fileBytes = kHeaderBytes + nodes + total.constantBytes + total.pixelBytes;
        return total;
    }
    const std::vector<std::uint64_t>& error() const noexcept { return error_; }

private:
    // The root's record comes first, after the header; pixelsPerBlock is 0 for a constant root.
    void start(std::uint32_t pixelsPerBlock) {
        // Every record calls this, but only the first after construction or a restart writes the
        // header and fills in the statistics that describe it.
        if (started_) return;
        started_ = true;
        const auto header = encodeHeader(layout_.plan().side, static_cast<std::uint32_t>(layout_.channels()),
                                         pixelsPerBlock, layout_.plan().blocksPerBlock);
        bytes_.insert(bytes_.end(), header.begin(), header.end());
        statistics_.resolution = layout_.plan().side;
        statistics_.channels = static_cast<std::uint32_t>(layout_.channels());
        statistics_.pixelsPerBlock = pixelsPerBlock;
        statistics_.blocksPerBlock = layout_.plan().blocksPerBlock;
    }
    void leafAt(std::uint32_t depth) { statistics_.depth = std::max(statistics_.depth, depth); }

    const PieceLayout& layout_;
    // Borrowed from the caller of add, and set only around the call that may hand the piece on.
    const PieceResult* arriving_ = nullptr;
    // Settled bytes that take has not handed out yet, not the whole file.
    std::vector<std::uint8_t> bytes_;
    TreeStatistics statistics_;
    std::vector<std::uint64_t> error_;
    bool started_ = false;
    bool fromStart_ = false;
};

// The Python-facing side: it owns the layout, passes each summary to the upper levels and returns
// what the records collected. It keeps summaries and totals but not the pieces' own records, which
// the caller must place where add says they follow.
class LevelJoiner {
public:
    LevelJoiner(const HeldLayout& held, std::uint32_t pieceSide)
        : held_(held), levels_(held_.layout, held_.layout.depthOfSide(pieceSide)), records_(held_.layout) {}
    // The levels and the records refer to the layout held here.
    LevelJoiner(const LevelJoiner&) = delete;
    LevelJoiner& operator=(const LevelJoiner&) = delete;

    std::size_t pieceCount() const noexcept { return levels_.pieces().size(); }

    // The region (row, column, side) on the canvas and the window (row, column, rows, columns) of
    // the image of piece index in the file's order, made as the piece is submitted: a list of
    // every piece would take hundreds of bytes per piece up front.
    py::tuple piece(std::size_t index) const {
        if (index >= pieceCount())
            throw py::index_error("piece " + std::to_string(index) + " of " + std::to_string(pieceCount()));
        const Region& region = levels_.pieces()[index];
        const ImageWindow window = held_.layout.windowOf(region);
        return py::make_tuple(py::make_tuple(region.row, region.column, region.side),
                              py::make_tuple(window.row, window.column, window.rows, window.columns));
    }

    std::tuple<py::bytes, bool, bool> add(const PieceResult& piece) {
        // The error sums are added channel by channel without a further check, so a summary with
        // fewer channels would be read past its end.
        if (piece.error.size() != held_.layout.channels())
            throw py::value_error("the summary is of a piece of an image with " + std::to_string(piece.error.size()) +
                                  " channels, not " + std::to_string(held_.layout.channels()));
        // Set before the levels run, because they may call splitPiece from within add.
        records_.arriving(&piece);
        const bool follows = levels_.add(piece.summary, records_);
        // The summary belongs to the caller, so the pointer is not kept beyond this call.
        records_.arriving(nullptr);
        auto [bytes, fromStart] = records_.take();
        return {std::move(bytes), fromStart, follows};
    }

    bool splitPiecesNeedMoments() const noexcept { return levels_.splitPiecesNeedMoments(); }

    std::tuple<py::bytes, bool, py::dict, py::dict> finish() {
        // The order matters: the levels hand on their last records, then the trailer is appended,
        // and only then are the bytes taken. The statistics and errors below are complete only
        // after this call.
        levels_.finish(records_);
        const LayoutArguments& a = held_.arguments;
        records_.appendTrailer({static_cast<std::uint32_t>(a.rows), static_cast<std::uint32_t>(a.columns),
                                a.colorThreshold, SplitMode::Spread});
        auto [bytes, fromStart] = records_.take();
        // The number of pixels is multiplied in 64 bits: an image of 100000 by 100000 has
        // 10000000000, more than 32 bits hold.
        return {std::move(bytes), fromStart, statisticsDict(records_.statistics()),
                errorDict(records_.error(), std::uint64_t{a.rows} * a.columns)};
    }

private:
    // Declared first, and so constructed first and destroyed last, because the two members below
    // refer to its layout.
    const HeldLayout held_;
    UpperLevels levels_;
    FileRecords records_;
};

}  // namespace

void registerLevelJoiner(py::module_& module) {
    py::class_<LevelJoiner>(module, "LevelJoiner",
                            "The levels of a large image's tree above its pieces, decided from the pieces' "
                            "summaries as the\nwhole image's build decides them, and its block file's bytes around "
                            "the pieces' own records.")
        .def(py::init<const HeldLayout&, std::uint32_t>(), py::arg("layout"), py::arg("piece_side"))
        .def_property_readonly("piece_count", &LevelJoiner::pieceCount, "How many pieces meet the image.")
        .def("piece", &LevelJoiner::piece,
             "Piece ``index``'s region ``(row, column, side)`` of the canvas and its window ``(row, column,\n"
             "rows, columns)`` of the image, in the file's order.",
             py::arg("index"))
        .def_property_readonly("split_pieces_need_moments", &LevelJoiner::splitPiecesNeedMoments,
                               "Whether the root, measured over the pieces added so far, might still be one "
                               "block: then\npieces that split are to be built with ``measure_split``.")
        .def("add", &LevelJoiner::add,
             "Takes the summary of the next piece. Returns ``(data, from_start, piece_follows)``: the bytes\n"
             "that are settled, whether they replace every byte given before, and whether the piece's own\n"
             "records follow them.",
             py::arg("summary"))
        .def("finish", &LevelJoiner::finish,
             "After the last piece: ``(data, from_start, stats, error)``, the remaining bytes with the image\n"
             "trailer, whether they replace every byte given before, and the tree's tree_stats and\n"
             "squared_error.");
}

}  // namespace tavok::tools
