#pragma once

namespace tolva {

// A sequencer register operand: a number, or no register at all. Built from
// a negative number it is invalid (the emitters use -1 for "absent").
class AsmRegister {
 public:
  AsmRegister() = default;
  AsmRegister(int n) : number_(n) {}

  bool isValid() const { return number_ >= 0; }
  operator int() const { return number_; }

  // Two absent registers are the same operand; the number of an invalid one
  // means nothing.
  bool operator==(AsmRegister const& other) const {
    return isValid() == other.isValid() && (!isValid() || number_ == other.number_);
  }

  // A valid register far above any real one, used by the optimiser as a marker.
  static AsmRegister magicSkipRegister() { return AsmRegister(0x7fffffff); }

 private:
  // A negative number is no register; the number is kept as given.
  int number_ = -1;
};

}  // namespace tolva
