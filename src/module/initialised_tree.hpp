// The record of a bim object whose __init__ has run. `bim.__new__(bim)` makes an object whose
// record was never constructed; methods take their instance as InitialisedTree so that such an
// object is refused before anything reads the record.
#pragma once

#include <pybind11/pybind11.h>

#include "tree/block_image.hpp"

namespace tavok::module {

struct InitialisedTree {
    const BlockTree* record = nullptr;
    const BlockTree& operator*() const noexcept { return *record; }
    const BlockTree* operator->() const noexcept { return record; }
};

inline constexpr const char* kNotInitialised = "tavok.bim object is not initialised: its __init__ was never called";

// The record of a bim instance (subclasses included); TypeError when its __init__ never ran.
inline const BlockTree& initialisedRecord(pybind11::handle source) {
    auto* object = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
    const pybind11::detail::value_and_holder held =
        object->get_value_and_holder(pybind11::detail::get_type_info(typeid(BlockTree)));
    if (!held.holder_constructed()) throw pybind11::type_error(kNotInitialised);
    return *held.value_ptr<BlockTree>();
}

}  // namespace tavok::module

namespace pybind11::detail {

template <>
class type_caster<tavok::module::InitialisedTree> {
public:
    // Signatures show the class itself, as for a plain BlockTree argument.
    static constexpr auto name = type_caster_base<tavok::BlockTree>::name;

    bool load(handle source, bool convert) {
        if (!base_.load(source, convert) || base_.value == nullptr) return false;
        value_.record = &tavok::module::initialisedRecord(source);
        return true;
    }

    template <typename>
    using cast_op_type = const tavok::module::InitialisedTree&;
    operator const tavok::module::InitialisedTree&() const noexcept { return value_; }

private:
    type_caster_base<tavok::BlockTree> base_;
    tavok::module::InitialisedTree value_;
};

}  // namespace pybind11::detail
