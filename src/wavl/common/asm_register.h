#pragma once

namespace tolva {

// A sequencer register operand: a number, or no register at all. Built from
// a negative number it is invalid (the emitters use -1 for "absent").
class AsmRegister {
 public:
  AsmRegister() = default;
  AsmRegister(int n) : number_(n), valid_(n >= 0) {}

  bool isValid() const { return valid_; }
  operator int() const { return number_; }

  // Two absent registers are the same operand; the number of an invalid one
  // means nothing.
  bool operator==(AsmRegister const& other) const {
    return valid_ == other.valid_ && (!valid_ || number_ == other.number_);
  }

  // A valid register far above any real one, used by the optimiser as a marker.
  static AsmRegister magicSkipRegister() { return AsmRegister(0x7fffffff); }

 private:
  int number_ = -1;
  bool valid_ = false;
};

}  // namespace tolva
