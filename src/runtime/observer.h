// An observer of a run's steps, for a program that watches the run from outside (a dry run
// that shows what the run would do). A normal run leaves it unset: a note then costs one
// test of a pointer, no call and no allocation.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/errors.h"

namespace runtime {

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // A value the program has just taken; `step` is the program's own number for it.
  virtual void noted(int step, std::string_view value) = 0;
  // A numbered run-time error met at `address`: taken by the error trap, or reported.
  virtual void error_met(uint16_t code, Address address, bool trapped) = 0;
};

}  // namespace runtime
