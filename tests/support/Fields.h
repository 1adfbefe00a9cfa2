// Several values checked in one assertion, each as a long long, so a row's many results compare (and print) at once.
#pragma once
#include <vector>

namespace TestSupport {

template <class... T>
std::vector<long long> Fields(T... values) { return {static_cast<long long>(values)...}; }

}  // namespace TestSupport
