#pragma once
// XML bombs for the readers of outside XML: documents whose DOCTYPE declares
// entities that expand to far more than the document's own text.
//   billion laughs: nine levels of ten references each (10^10 "lol"s from
//   under 1 KB);
//   quadratic blowup: one entity of 20 KB referred to 5000 times (100 MB
//   from about 50 KB).
// withinBombBounds checks that reading one took under a second and left the
// process's peak memory less than 64 MB higher.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "bounded_time.h"

namespace xmlbomb {

enum class Kind { billionLaughs, quadraticBlowup };

inline const char* nameOf(Kind kind) { return kind == Kind::billionLaughs ? "billion laughs" : "quadratic blowup"; }

// `body` (the document's elements) behind a DOCTYPE of `root` that declares
// the entity "bomb"; every "{bomb}" in `body` becomes the references to it.
inline std::string document(Kind kind, const std::string& root, const std::string& body) {
  std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n";
  std::string references;
  if (kind == Kind::billionLaughs) {
    out += " <!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
      std::string value;
      for (int i = 0; i < 10; ++i) value += "&lol" + std::to_string(level - 1) + ";";
      out += " <!ENTITY lol" + std::to_string(level) + " \"" + value + "\">\n";
    }
    std::string value;
    for (int i = 0; i < 10; ++i) value += "&lol9;";
    out += " <!ENTITY bomb \"" + value + "\">\n";
    references = "&bomb;";
  } else {
    out += " <!ENTITY bomb \"" + std::string(20000, 'A') + "\">\n";
    for (int i = 0; i < 5000; ++i) references += "&bomb;";
  }
  out += "]>\n";
  std::string rest = body;
  for (auto at = rest.find("{bomb}"); at != std::string::npos; at = rest.find("{bomb}", at + references.size())) {
    rest.replace(at, 6, references);
  }
  return out + rest;
}

// Peak resident memory of the process so far, in MB.
inline long peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

template <class F>
void withinBombBounds(F&& read) {
  const long before = peakMegabytes();
  withinSeconds(1.0, read);
  EXPECT_LT(peakMegabytes() - before, 64) << "MB more at the peak";
}

}  // namespace xmlbomb
