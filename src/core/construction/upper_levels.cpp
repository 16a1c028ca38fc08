#include "construction/upper_levels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "construction/node_maker.hpp"
#include "platform/errors.hpp"

namespace tavok {

namespace {

constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

}  // namespace

UpperLevels::UpperLevels(const PieceLayout& layout, std::size_t pieceDepth)
    : layout_(layout), pieceDepth_(pieceDepth), colour_(layout.channels()), error_(layout.channels()) {
    if (pieceDepth > layout.plan().childSides.size())
        throw InvalidParameters("the tree has no depth " + std::to_string(pieceDepth));
    addEntries({0, 0, layout.plan().side}, 0, kNoParent);
}

// The children of a region are its entries in row-major order: those that meet the image with
// their subtrees, the others as margin.
std::size_t UpperLevels::addEntries(const Region& region, std::size_t depth, std::size_t parent) {
    const std::size_t index = entries_.size();
    entries_.emplace_back(Kind::Region, depth, region.side, parent, layout_.channels());
    if (depth == pieceDepth_) {
        entries_[index].kind = Kind::Piece;
        entries_[index].end = index + 1;
        pieces_.push_back(region);
        pieceEntries_.push_back(index);
        return index;
    }
    const TreePlan& plan = layout_.plan();
    const CanvasReader& placement = layout_.placement();
    const std::uint32_t childSide = plan.childSides[depth];
    const Span rows = placement.childRowsTouchingImage(region.row, childSide, plan.blocksPerBlock);
    const Span columns = placement.childColumnsTouchingImage(region.column, childSide, plan.blocksPerBlock);
    const std::size_t touching = (rows.end - rows.begin) * (columns.end - columns.begin);
    entries_[index].waiting = touching;
    entries_[index].range = {kAboveAnyEnergy, 0.0f};
    for (std::size_t i = 0; i < plan.blocksPerBlock; ++i) {
        for (std::size_t j = 0; j < plan.blocksPerBlock; ++j) {
            if (i >= rows.begin && i < rows.end && j >= columns.begin && j < columns.end) {
                addEntries({region.row + i * childSide, region.column + j * childSide, childSide}, depth + 1, index);
            } else {
                entries_.emplace_back(Kind::Margin, depth + 1, childSide, index, 0);
                entries_.back().end = entries_.size();
                // Margin pixels have no energy: every region above them reaches down to zero.
                widenAbove(index, {0.0f, 0.0f});
            }
        }
    }
    entries_[index].end = entries_.size();
    return index;
}

bool UpperLevels::add(const PieceSummary& summary, LevelOutput& out) {
    if (nextPiece_ == pieces_.size()) throw InvalidParameters("every piece has already been added");
    if (summary.measured ? summary.moments.sums.size() != layout_.channels() : !summary.split)
        throw InvalidParameters("the summary holds no moments of the image's " + std::to_string(layout_.channels()) +
                                " channels");
    const std::size_t index = pieceEntries_[nextPiece_++];
    Entry& piece = entries_[index];
    piece.range = summary.range;
    piece.state = summary.split ? State::Split : State::Whole;
    widenAbove(piece.parent, summary.range);
    if (summary.measured) {
        piece.moments = summary.moments;
        for (std::size_t above = piece.parent; above != kNoParent; above = entries_[above].parent)
            entries_[above].moments.add(summary.moments);
    } else {
        ++unmeasured_;
    }
    if (summary.split) forceSplit(piece.parent);
    settle(piece.parent);
    return handOn(out, index);
}

bool UpperLevels::splitPiecesNeedMoments() const noexcept {
    return pieceDepth_ != 0 && !layout_.splitting().splits(entries_[0].range, 0);
}

void UpperLevels::finish(LevelOutput& out) {
    if (nextPiece_ != pieces_.size())
        throw InvalidParameters(std::to_string(pieces_.size() - nextPiece_) + " of " + std::to_string(pieces_.size()) +
                                " pieces are missing");
    handOn(out, kNoParent);
    if (cursor_ != entries_.size()) throw std::logic_error("the levels above the pieces are not all settled");
}

// Widens the ranges of entry and every entry above it.
void UpperLevels::widenAbove(std::size_t entry, EnergyRange range) {
    for (; entry != kNoParent; entry = entries_[entry].parent) entries_[entry].range.widen(range);
}

// A split node makes every node above it split, the root included until its own range says
// otherwise.
void UpperLevels::forceSplit(std::size_t entry) {
    for (; entry != kNoParent && entries_[entry].state != State::Split; entry = entries_[entry].parent)
        entries_[entry].state = State::Split;
}

// One more child of entry is settled: once all are, entry is decided, and so on upwards.
void UpperLevels::settle(std::size_t entry) {
    while (entry != kNoParent && --entries_[entry].waiting == 0) {
        decide(entries_[entry]);
        entry = entries_[entry].parent;
    }
}

void UpperLevels::decide(Entry& entry) {
    const bool splits = layout_.splitting().splits(entry.range, entry.depth);
    if (entry.parent != kNoParent) {
        if (entry.state == State::Split) return;
        entry.state = splits ? State::Split : State::Whole;
        if (splits) forceSplit(entry.parent);
        return;
    }
    if (splits) {
        entry.state = State::Split;
        return;
    }
    // The root is one constant block: whatever was handed on for its children goes.
    if (unmeasured_ != 0)
        throw std::logic_error("the root is one block, and pieces that split were built without their moments");
    entry.state = State::Whole;
    if (cursor_ != 0) {
        restarts_ = true;
        cursor_ = 0;
    }
}

// Hands on the entries from the cursor as far as they are settled; true when it stopped after
// handing on the piece that just came (the entry arrived), which split.
bool UpperLevels::handOn(LevelOutput& out, std::size_t arrived) {
    if (restarts_) {
        out.restart();
        restarts_ = false;
    }
    while (cursor_ != entries_.size()) {
        const Entry& entry = entries_[cursor_];
        if (entry.kind == Kind::Margin) {
            std::fill(colour_.begin(), colour_.end(), 0);
            std::fill(error_.begin(), error_.end(), 0);
            out.constantBlock(colour_.data(), entry.depth, error_.data());
            ++cursor_;
            continue;
        }
        if (entry.state == State::Open) return false;
        if (entry.state == State::Whole) {
            handOnConstant(entry, out);
            cursor_ = entry.end;
            continue;
        }
        ++cursor_;
        if (entry.kind == Kind::Region) {
            out.internalBlock(entry.depth);
            continue;
        }
        // Every piece before a split one has come, and every node above it splits: a split
        // piece is handed on as soon as it comes, with its records right after.
        if (cursor_ != arrived + 1) throw std::logic_error("a split piece was not handed on when it came");
        out.splitPiece(nextPiece_ - 1, entry.depth);
        return true;
    }
    return false;
}

void UpperLevels::handOnConstant(const Entry& entry, LevelOutput& out) {
    averageColour(entry.moments.sums.data(), entry.side, colour_.size(), colour_.data());
    entry.moments.squaredErrorOf(colour_.data(), error_.data());
    out.constantBlock(colour_.data(), entry.depth, error_.data());
}

}  // namespace tavok
