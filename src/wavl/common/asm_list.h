#pragma once

#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wavl/common/assembler.h"

namespace tolva {

class Node;

// The instruction list of one compilation: real instructions and placeholder
// entries, in program order.
class AsmList {
 public:
  struct Asm {
    Asm() = default;
    // The empty entry: a fresh id, command -1, nothing else but the line.
    explicit Asm(int line);
    // A fresh entry carrying `command`; messages, comments and errors are
    // always exempt from optimisation.
    Asm(Assembler::Command command, int line);

    // The next id of this thread's counter. The compiler resets the counter
    // to 0 at the start of each compilation.
    static int createUniqueID(bool reset = false);
    static void resetUniqueID();

    // The compact JSON of the entry's node, its "asmId" numbered by
    // `idMap` (entry id to number). The entry must carry a node.
    std::string serializeNodeToJsonString(std::unordered_map<int, int> const& idMap) const;

    Assembler assembler;
    std::shared_ptr<Node> node;
    std::int32_t id = -1;
    std::int32_t line = 0;
    bool disableOpt = false;
  };

  AsmList() = default;
  AsmList(std::initializer_list<Asm> entries) : entries_(entries) {}

  void append(Asm const& entry) { entries_.push_back(entry); }
  void append(Asm&& entry) { entries_.push_back(std::move(entry)); }
  void append(AsmList const& other) { entries_.insert(entries_.end(), other.begin(), other.end()); }
  // Entries of a list that is done with are moved, not copied.
  void append(AsmList&& other) {
    std::size_t const total = entries_.size() + other.entries_.size();
    if (entries_.empty() && entries_.capacity() < other.entries_.size()) {
      entries_.swap(other.entries_);
    } else if (entries_.capacity() < total && other.entries_.capacity() >= total &&
               entries_.size() < other.entries_.size()) {
      // A short list that would have to grow, followed by a longer one that
      // has the room for both: the short one goes in front of the other where
      // it lies, so that the long one takes no new memory and is not moved to it.
      other.entries_.insert(other.entries_.begin(), std::make_move_iterator(entries_.begin()),
                            std::make_move_iterator(entries_.end()));
      entries_.swap(other.entries_);
    } else {
      entries_.insert(entries_.end(), std::make_move_iterator(other.entries_.begin()),
                      std::make_move_iterator(other.entries_.end()));
    }
    other.entries_.clear();
  }

  // One line per entry, optionally led by the source line and the entry id;
  // placeholders show their node or nothing.
  void print(bool showPlaceholders, std::ostream& out, bool withNumbers) const;
  // The list as assembler text, one line per entry; placeholders carry
  // their node's JSON. parseStringToAsmList reads it back.
  std::string serialize() const;
  // The list that a text describes, with the assembler's report. A text that
  // does not assemble throws the assembler's exception.
  static std::pair<AsmList, std::string> parseStringToAsmList(std::string const& text);
  static AsmList deserialize(std::string const& text);

  // Highest register number named by any entry; 0 when there is none.
  std::int32_t maxRegister() const;

  // Room for `count` entries in all, as std::vector::reserve.
  void reserve(std::size_t count) { entries_.reserve(count); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Asm& operator[](std::size_t i) { return entries_[i]; }
  Asm const& operator[](std::size_t i) const { return entries_[i]; }
  Asm& back() { return entries_.back(); }
  std::vector<Asm>::iterator begin() { return entries_.begin(); }
  std::vector<Asm>::iterator end() { return entries_.end(); }
  std::vector<Asm>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Asm>::const_iterator end() const { return entries_.end(); }
  std::vector<Asm>::iterator insert(std::vector<Asm>::const_iterator pos, AsmList const& block) {
    return entries_.insert(pos, block.begin(), block.end());
  }
  std::vector<Asm>& entries() { return entries_; }
  std::vector<Asm> const& entries() const { return entries_; }

 private:
  std::vector<Asm> entries_;
};

}  // namespace tolva
