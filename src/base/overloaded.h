#pragma once

namespace qv {

// Builds one visitor for std::visit out of a lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// C++20 deduces this by itself; clang before 17 needs the guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qv
