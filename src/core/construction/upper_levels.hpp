// The levels of a large image's tree above its pieces (piece_builder.hpp), decided from the
// pieces' summaries exactly as the whole image's build decides them, and handed on in the
// block file's order as soon as they are settled. The pieces come in the file's order; a piece
// that splits settles the nodes before it, so its own records can be written as soon as it
// comes, and only the summaries of pieces that did not split wait for their parents.
//
// Below the root a split child always makes its parent split (the parent's energy range holds
// the child's). The root, measured per channel, may still end up one constant block: records
// handed on for its split children are then void, and the file starts again (restart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "construction/channel_moments.hpp"
#include "construction/piece_builder.hpp"
#include "construction/pixel_energy.hpp"
#include "construction/region_builder.hpp"

namespace tavok {

// Where the levels hand their records on, in the file's order; depth is the node's.
class LevelOutput {
public:
    virtual ~LevelOutput() = default;
    virtual void internalBlock(std::size_t depth) = 0;
    // error: the block's squared error per channel over the image's pixels that it covers.
    virtual void constantBlock(const std::uint8_t* colour, std::size_t depth, const std::uint64_t* error) = 0;
    // A piece that split: its own records go here.
    virtual void splitPiece(std::size_t index, std::size_t depth) = 0;
    // Everything handed on so far is void: the root is one constant block after all.
    virtual void restart() = 0;
};

class UpperLevels {
public:
    // The pieces are the regions of pieceDepth that meet the image.
    UpperLevels(const PieceLayout& layout, std::size_t pieceDepth);

    // In the file's order, as regionsAtDepth gives them.
    const std::vector<Region>& pieces() const noexcept { return pieces_; }

    // Takes the summary of the next piece and hands on the records it settles. Returns true when
    // the piece split: its own records are to follow right after those handed on.
    // InvalidParameters when every piece has already come, or when the summary holds no moments
    // of the image's channels where it needs them.
    bool add(const PieceSummary& summary, LevelOutput& out);

    // Whether the root, measured over the pieces added so far, might still end up one block:
    // then the moments of the pieces that split are needed too. Once the root's range splits, it
    // splits whatever comes, since ranges only widen.
    bool splitPiecesNeedMoments() const noexcept;

    // After the last piece, hands on the records that remain. InvalidParameters when pieces are
    // missing.
    void finish(LevelOutput& out);

private:
    enum class Kind : std::uint8_t { Region, Margin, Piece };
    enum class State : std::uint8_t { Open, Split, Whole };

    // A node of the tree down to the pieces, in pre-order.
    struct Entry {
        Entry(Kind kind, std::size_t depth, std::uint32_t side, std::size_t parent, std::size_t channels)
            : kind(kind), depth(depth), side(side), parent(parent), moments(channels) {}

        Kind kind;
        std::size_t depth;
        std::uint32_t side;
        std::size_t parent;
        std::size_t end = 0;  // the entry after its subtree
        State state = State::Open;
        std::size_t waiting = 0;  // children that meet the image and are not settled
        EnergyRange range{};
        ChannelMoments moments;
    };

    std::size_t addEntries(const Region& region, std::size_t depth, std::size_t parent);
    void widenAbove(std::size_t entry, EnergyRange range);
    void forceSplit(std::size_t entry);
    void settle(std::size_t entry);
    void decide(Entry& entry);
    bool handOn(LevelOutput& out, std::size_t arrived);
    void handOnConstant(const Entry& entry, LevelOutput& out);

    const PieceLayout& layout_;
    const std::size_t pieceDepth_;
    std::vector<Entry> entries_;
    std::vector<Region> pieces_;
    std::vector<std::size_t> pieceEntries_;
    std::size_t nextPiece_ = 0;
    std::size_t cursor_ = 0;  // the next entry to hand on
    bool restarts_ = false;
    std::size_t unmeasured_ = 0;  // split pieces added without their moments
    std::vector<std::uint8_t> colour_;
    std::vector<std::uint64_t> error_;
};

}  // namespace tavok
