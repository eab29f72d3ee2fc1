/*
 * Builds a list of numbers in ten writings taken in turn, with digits drawn from a seeded
 * generator, so that a bench gets the same list on each run and a different one by passing another
 * seed.
 */
#pragma once
// Varied number texts as contacts and callers write them.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

inline std::vector<std::string> benchNumbers(size_t count, unsigned seed = 33) {
  std::mt19937 rng(seed);
  auto digits = [&rng](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    // A count of 25 yields the writings 0 to 4 three times and the others twice.
    switch (i % 10) {
      case 0: out.push_back("0531 " + digits(7)); break;
      case 1: out.push_back("+49 30 " + digits(8)); break;
      case 2: out.push_back("0049 89 " + digits(7)); break;
      case 3: out.push_back("2" + digits(6)); break;
      case 4: out.push_back("+1 650 " + digits(7)); break;
      case 5: out.push_back("0171 " + digits(7)); break;
      case 6: out.push_back("+43 1 " + digits(7)); break;
      case 7: out.push_back("(0531) " + digits(3) + "-" + digits(4)); break;
      case 8: out.push_back(digits(3)); break;
      default: out.push_back("user" + digits(3) + "@pbx.example.com"); break;
    }
  }
  return out;
}
