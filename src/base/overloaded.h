#pragma once

namespace qv {

// Builds one visitor for std::visit out of a lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace qv
