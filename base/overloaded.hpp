#pragma once
// Builds one visitor for std::visit from several lambdas.

namespace yarvo::base {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace yarvo::base
