#pragma once
// One callable of several lambdas, for std::visit: with one handler per alternative, a new
// alternative that has none does not compile.

namespace tvx {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tvx
