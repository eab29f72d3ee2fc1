#pragma once
// A document or JSON form of the wrong shape: a section that is no map, a
// list where a text must be, a required key missing. A single value that
// cannot be read (a port "50x0") never raises it; that value falls back to
// the field's default instead.
#include <stdexcept>

class ConfigFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
