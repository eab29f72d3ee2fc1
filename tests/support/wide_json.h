#pragma once
// JSON as wide as a reader of outside JSON may meet it: a list of objects
// with very many keys each, for the tests and benches of those readers.
#include <cstddef>
#include <string>

// `objects` objects of `keys` keys each ("k0".."k<keys-1>", each value one
// digit), in a list.
inline std::string wideObjects(std::size_t objects, std::size_t keys) {
  std::string text = "[";
  for (std::size_t o = 0; o < objects; ++o) {
    text += o ? ",{" : "{";
    for (std::size_t k = 0; k < keys; ++k) text += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(o % 10);
    text += "}";
  }
  return text + "]";
}
