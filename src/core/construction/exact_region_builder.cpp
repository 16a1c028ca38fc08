// The region builder of the exact mode. Each way of splitting is built in a file of its own, so
// that how the compiler inlines the one does not depend on the other.
#include "construction/region_builder_members.hpp"

namespace tavok {

template class RegionBuilder<ExactSplitting>;

}  // namespace tavok
