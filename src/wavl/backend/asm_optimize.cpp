#include "wavl/backend/asm_optimize.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "wavl/backend/node.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using Entry = AsmList::Asm;
AsmRegister const R0(0);

bool isBranch(Assembler::Command c) {
  return c == Assembler::brz || c == Assembler::brnz || c == Assembler::brgz || c == Assembler::jmp;
}

bool holdsNoInstruction(Assembler::Command c) {
  return c == Assembler::none || c == Assembler::label || c == Assembler::comment;
}

bool writesDst(Assembler const& a) { return (Assembler::getCmdType(a.command) & 2) != 0; }

void removeEntry(Entry& e) { e.assembler.command = Assembler::none; }

void removeLabel(Entry& e) {
  e.assembler.command = Assembler::none;
  e.assembler.labelName.clear();
}

}  // namespace

AsmOptimize::AsmOptimize(std::int32_t registers, std::uint64_t flags, MessageCallback onError, MessageCallback onInfo,
                         std::weak_ptr<CancelCallback> cancel)
    : registerCount(registers),
      optimizeFlags(flags),
      errorCallback(std::move(onError)),
      infoCallback(std::move(onInfo)),
      cancelCallback(std::move(cancel)) {}

bool AsmOptimize::cancelled() const {
  auto const callback = cancelCallback.lock();
  return callback && callback->cancel();
}

AsmList AsmOptimize::optimizePreWaveform(AsmList list, bool keep) {
  asmList = std::move(list.entries());
  if (optimizeFlags & deadCode) deadCodeElimination();
  AsmList result;
  if (keep) {
    result.entries() = asmList;
  } else {
    result.entries() = std::move(asmList);
    asmList.clear();
  }
  return result;
}

void AsmOptimize::deadCodeElimination() {
  // The targets of the branches kept so far.
  std::unordered_set<std::string> called;
  bool dead = false;
  for (std::size_t i = 0; i < asmList.size(); ++i) {
    Entry& e = asmList[i];
    auto const& a = e.assembler;
    if (!dead) {
      dead = a.command == Assembler::jmp || (a.command == Assembler::brz && a.srcReg == R0);
    } else if (a.command == Assembler::label) {
      // Only a branch from code already seen makes the label reachable; the
      // branches removed above no longer count.
      dead = called.count(a.labelName) == 0;
    } else {
      removeEntry(e);
      // The entry keeps its node, but the planner must not see it.
      if (e.node) Node::remove(e.node);
    }
    if (isBranch(a.command)) called.insert(a.labelName);
  }
}

bool AsmOptimize::isLabelCalled(std::string const& name, std::size_t position) const {
  auto const stop = asmList.begin() + static_cast<std::ptrdiff_t>(std::min(position, asmList.size()));
  return std::any_of(asmList.begin(), stop, [&](Entry const& e) {
    return isBranch(e.assembler.command) && e.assembler.labelName == name;
  });
}

bool AsmOptimize::isRead(Assembler const& a, AsmRegister r) {
  int const type = Assembler::getCmdType(a.command);
  return (a.srcReg == r && (type & 1) != 0) || (a.firstReg == r && (type == 1 || type == 7));
}

bool AsmOptimize::isWritten(Assembler const& a, AsmRegister r) {
  int const type = Assembler::getCmdType(a.command);
  return (a.dstReg == r && (type & 2) != 0) || (a.firstReg == r && type == 7);
}

int AsmOptimize::getNextActionForReg(std::size_t position, AsmRegister r) const {
  int action = 0;
  for (std::size_t k = position; k < asmList.size(); ++k) {
    auto const& a = asmList[k].assembler;
    if (a.command == Assembler::none) continue;
    if (a.srcReg == r) {
      if (isBranch(a.command)) return 3;
      action |= 1;
    }
    if (a.firstReg == r) return 3;
    if (a.dstReg == r) action |= 2;
    if (action == 3) return 3;
  }
  return action;
}

bool AsmOptimize::registerIsNeverWritten(std::vector<Entry> const& list, AsmRegister r, std::size_t position,
                                         std::size_t skip) {
  for (std::size_t k = position + 1; k < list.size(); ++k) {
    if (k != skip && isWritten(list[k].assembler, r)) return false;
  }
  return true;
}

void AsmOptimize::prepareResources(std::vector<Entry> const& list) {
  int highest = -1;
  for (auto const& e : list) {
    AsmRegister const top = e.assembler.highestRegisterNumber();
    if (top.isValid()) highest = std::max(highest, static_cast<int>(top));
  }
  while (GlobalResources::regNumber <= highest) Resources::getRegisterNumber();
}

AsmList AsmOptimize::optimizePostWaveform(AsmList list) {
  asmList = std::move(list.entries());
  if (optimizeFlags & jumpElimination) oneStepJumpElimination();
  if (optimizeFlags & labelCleanup) {
    removeUnusedLabels();
    mergeLabels();
  }
  if (optimizeFlags & registerZeroing) mergeRegisterZeroing();
  if (optimizeFlags & registerPasses) {
    std::uint64_t const count = removeUnusedRegs();
    // The allocation only renames registers: their numbers are all that a
    // failed attempt has to give back.
    std::vector<std::array<AsmRegister, 3>> before;
    before.reserve(asmList.size());
    for (auto const& e : asmList) before.push_back({e.assembler.srcReg, e.assembler.dstReg, e.assembler.firstReg});
    try {
      registerAllocation(count);
    } catch (OptimizeException const&) {
      for (std::size_t i = 0; i < asmList.size(); ++i) {
        auto& a = asmList[i].assembler;
        a.srcReg = before[i][0];
        a.dstReg = before[i][1];
        a.firstReg = before[i][2];
      }
      // Once more, with the live ranges of constants cut short.
      registerAllocation(splitConstRegisters(count));
    }
  }
  reportUserMessages();
  AsmList result;
  result.entries() = std::move(asmList);
  asmList.clear();
  return result;
}

void AsmOptimize::oneStepJumpElimination() {
  for (std::size_t j = 0; j < asmList.size(); ++j) {
    if (!isBranch(asmList[j].assembler.command) || asmList[j].disableOpt) continue;
    for (std::size_t k = j + 1; k < asmList.size(); ++k) {
      auto const& a = asmList[k].assembler;
      if (!holdsNoInstruction(a.command)) break;
      if (a.command == Assembler::label && a.labelName == asmList[j].assembler.labelName) {
        removeEntry(asmList[j]);
        break;
      }
    }
  }
}

void AsmOptimize::removeUnusedLabels() {
  // Removing a label changes no branch: the targets are known up front.
  std::unordered_set<std::string> targets;
  for (auto const& e : asmList) {
    if (isBranch(e.assembler.command)) targets.insert(e.assembler.labelName);
  }
  for (auto& e : asmList) {
    if (e.assembler.command == Assembler::label && targets.count(e.assembler.labelName) == 0) removeLabel(e);
  }
}

void AsmOptimize::mergeLabels() {
  // The branches by their target, so that renaming a label moves them all.
  std::unordered_map<std::string, std::vector<std::size_t>> branchesTo;
  for (std::size_t j = 0; j < asmList.size(); ++j) {
    if (isBranch(asmList[j].assembler.command)) branchesTo[asmList[j].assembler.labelName].push_back(j);
  }
  for (std::size_t a = 0; a < asmList.size(); ++a) {
    if (asmList[a].assembler.command != Assembler::label) continue;
    std::string const keep = asmList[a].assembler.labelName;
    std::size_t current = a;
    while (current + 1 < asmList.size() && asmList[current + 1].assembler.command == Assembler::label) {
      Entry& b = asmList[current + 1];
      auto const found = branchesTo.find(b.assembler.labelName);
      if (found != branchesTo.end() && found->first != keep) {
        auto const moved = std::move(found->second);
        branchesTo.erase(found);
        for (auto j : moved) asmList[j].assembler.labelName = keep;
        auto& into = branchesTo[keep];
        into.insert(into.end(), moved.begin(), moved.end());
      }
      removeLabel(b);
      ++current;
    }
  }
}

void AsmOptimize::mergeRegisterZeroing() {
  for (std::size_t i = 0; i + 1 < asmList.size(); ++i) {
    auto const& e = asmList[i];
    auto& n = asmList[i + 1].assembler;
    bool const zeroing = e.assembler.command == Assembler::addi && !e.disableOpt && e.assembler.srcReg == R0 &&
                         e.assembler.immediates.size() == 1 && e.assembler.immediates[0] == Immediate(0);
    if (zeroing && n.command == Assembler::addiu && n.srcReg == n.dstReg && n.srcReg == e.assembler.dstReg) {
      removeEntry(asmList[i]);
      n.srcReg = R0;
    }
  }
}

namespace {

// One key per register operand; every absent register is the same operand.
int registerKey(AsmRegister r) { return r.isValid() ? static_cast<int>(r) : -1; }

}  // namespace

// Where each register is named in a list, in list order: as any operand, and
// as a source or first operand (whatever the command). The positions of all
// registers lie in one array, register by register, each register's run found
// by its number: the registers are numbered, their positions counted, then
// written, each step one pass over the list.
class AsmOptimize::RegisterIndex {
  using Position = std::uint32_t;

 public:
  explicit RegisterIndex(std::vector<Entry> const& list) {
    // Register keys from -1 up to a bound linear in the list are numbered
    // directly (key + 1); any other key gets the next number on first sight.
    std::size_t const bound = 8 * list.size() + 4096;
    int top = -1;
    bool beyond = false;
    for (auto const& e : list) {
      for (AsmRegister const r : {e.assembler.srcReg, e.assembler.dstReg, e.assembler.firstReg}) {
        int const key = registerKey(r);
        if (static_cast<std::size_t>(key + 1) < bound) {
          top = std::max(top, key);
        } else {
          beyond = true;
        }
      }
    }
    direct_ = static_cast<std::size_t>(top + 2);
    std::size_t ids = direct_;
    for (std::size_t k = 0; beyond && k < list.size(); ++k) {
      auto const& a = list[k].assembler;
      for (AsmRegister const r : {a.srcReg, a.dstReg, a.firstReg}) {
        int const key = registerKey(r);
        if (static_cast<std::size_t>(key + 1) >= direct_ && far_.try_emplace(key, ids).second) ++ids;
      }
    }
    named_.start.assign(ids + 1, 0);
    readOrFirst_.start.assign(ids + 1, 0);
    // Counted first, then each run filled from its start.
    auto const visit = [&](auto&& note) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        auto const& a = list[k].assembler;
        int const src = registerKey(a.srcReg);
        int const dst = registerKey(a.dstReg);
        int const first = registerKey(a.firstReg);
        note(named_, src, k);
        if (dst != src) note(named_, dst, k);
        if (first != src && first != dst) note(named_, first, k);
        note(readOrFirst_, src, k);
        if (first != src) note(readOrFirst_, first, k);
      }
    };
    visit([&](Runs& runs, int key, std::size_t) { ++runs.start[idOf(key) + 1]; });
    for (Runs* runs : {&named_, &readOrFirst_}) {
      for (std::size_t i = 1; i < runs->start.size(); ++i) runs->start[i] += runs->start[i - 1];
      runs->positions.resize(runs->start.back());
      runs->fill.assign(runs->start.begin(), runs->start.end() - 1);
    }
    visit([&](Runs& runs, int key, std::size_t k) {
      runs.positions[runs.fill[idOf(key)]++] = static_cast<Position>(k);
    });
  }

  // The positions after `position` that name r.
  std::pair<Position const*, Position const*> namedAfter(AsmRegister r, std::size_t position) const {
    auto const [begin, end] = named_.of(find(registerKey(r)));
    return {std::upper_bound(begin, end, position), end};
  }

  // The dense number of r, below count(); `unknown` for a register the list
  // did not name.
  std::size_t numberOf(AsmRegister r) const { return find(registerKey(r)); }
  std::size_t count() const { return named_.start.size() - 1; }

  // Whether an entry from `position` on has r as source or first operand.
  bool readOrFirstFrom(AsmRegister r, std::size_t position) const {
    auto const [begin, end] = readOrFirst_.of(find(registerKey(r)));
    return begin != end && *(end - 1) >= position;
  }

  static constexpr std::size_t unknown = static_cast<std::size_t>(-1);

 private:
  struct Runs {
    std::vector<std::size_t> start;
    std::vector<std::size_t> fill;
    std::vector<Position> positions;
    std::pair<Position const*, Position const*> of(std::size_t id) const {
      if (id == unknown) return {nullptr, nullptr};
      return {positions.data() + start[id], positions.data() + start[id + 1]};
    }
  };

  // The number of a key seen while building.
  std::size_t idOf(int key) const {
    auto const direct = static_cast<std::size_t>(key + 1);
    return direct < direct_ ? direct : far_.at(key);
  }
  // The number of any key; `unknown` for one the list does not name.
  std::size_t find(int key) const {
    auto const direct = static_cast<std::size_t>(key + 1);
    if (direct < direct_) return direct;
    auto const found = far_.find(key);
    return found == far_.end() ? unknown : found->second;
  }

  std::size_t direct_ = 0;
  std::unordered_map<int, std::size_t> far_;
  Runs named_;
  Runs readOrFirst_;
};

std::uint64_t AsmOptimize::removeUnusedRegs() {
  // Each pass over an entry changes only that entry and the next one, so the
  // entries after it are still those the index was built from.
  RegisterIndex const index(asmList);
  // The registers already looked at, by their number in the index.
  std::vector<char> handled(index.count(), 0);
  std::unordered_set<int> handledElsewhere;
  auto const firstLook = [&](AsmRegister r) {
    std::size_t const number = index.numberOf(r);
    if (number == RegisterIndex::unknown) return handledElsewhere.insert(registerKey(r)).second;
    if (handled[number]) return false;
    handled[number] = 1;
    return true;
  };
  int highest = 0;
  bool seen = false;
  auto const drop = [](Entry& w) {
    w.assembler.dstReg = AsmRegister();
    w.assembler.command = Assembler::none;
  };
  for (std::size_t i = 0; i < asmList.size(); ++i) {
    if (cancelled()) break;
    Entry& w = asmList[i];
    if (holdsNoInstruction(w.assembler.command)) continue;
    AsmRegister const top = w.assembler.highestRegisterNumber();
    if (top.isValid()) {
      seen = true;
      highest = std::max(highest, static_cast<int>(top));
    }
    if (!(optimizeFlags & registerZeroing) || !writesDst(w.assembler)) continue;
    AsmRegister const r =
        w.assembler.dstReg.isValid() && !(w.assembler.dstReg == R0) ? w.assembler.dstReg : w.assembler.firstReg;
    if (!firstLook(r)) continue;
    if (i + 1 == asmList.size()) {
      drop(w);
      continue;
    }
    bool read = false;
    bool written = false;
    bool stays = false;
    for (auto [k, end] = index.namedAfter(r, i); k != end && !stays; ++k) {
      auto const& a = asmList[*k].assembler;
      if (a.command == Assembler::none) continue;
      if (a.srcReg == r) {
        if (isBranch(a.command)) {
          stays = true;
          break;
        }
        read = true;
      }
      if (a.dstReg == r) written = true;
      if (a.firstReg == r || (read && written)) stays = true;
    }
    if (stays) continue;
    if (read && !written) {
      simplifyAssign(i, index);
    } else if (!read) {
      drop(w);
    }
  }
  return seen ? static_cast<std::uint64_t>(highest) : 0;
}

bool AsmOptimize::simplifyAssign(std::size_t position) { return simplifyAssign(position, RegisterIndex(asmList)); }

bool AsmOptimize::simplifyAssign(std::size_t position, RegisterIndex const& index) {
  if (position + 1 >= asmList.size()) return false;
  Entry& w = asmList[position];
  Entry& n = asmList[position + 1];
  if (n.assembler.command != Assembler::addi || n.assembler.immediates.empty() ||
      !(n.assembler.immediates[0] == Immediate(0)) || !(n.assembler.srcReg == w.assembler.dstReg)) {
    return false;
  }
  if (index.readOrFirstFrom(w.assembler.dstReg, position + 2)) return false;
  w.assembler.dstReg = n.assembler.dstReg;
  removeEntry(n);
  return true;
}

namespace {

// The labels of a list by name, with where each stands and the instructions
// that name it, indexed once for the live ranges of every register.
class LabelIndex {
 public:
  explicit LabelIndex(std::vector<Entry> const& list) {
    std::unordered_map<std::string_view, int> ids;
    for (std::size_t k = 0; k < list.size(); ++k) {
      auto const& a = list[k].assembler;
      // A label without a name is never named, so it changes no range.
      if (a.command != Assembler::label || a.labelName.empty()) continue;
      auto const id = ids.try_emplace(a.labelName, static_cast<int>(ids.size())).first->second;
      labels_.push_back({static_cast<int>(k), id});
    }
    branches_.resize(ids.size());
    namedBy_.resize(ids.size());
    count_.resize(ids.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      auto const& a = list[k].assembler;
      if (holdsNoInstruction(a.command) || a.labelName.empty()) continue;
      auto const found = ids.find(a.labelName);
      if (found == ids.end()) continue;
      namedBy_[found->second].push_back(static_cast<int>(k));
      if (isBranch(a.command)) branches_[found->second].push_back(static_cast<int>(k));
    }
  }

  // A range [first, last] that holds a label named from outside stays live up
  // to (or from) the first instructions that name it: typically the backward
  // branch of a loop. A label no branch within the range targets is taken as
  // named from outside; a name that stands k times there counts the first k
  // instructions that name it.
  void extend(int& first, int& last) {
    auto const byPosition = [](Label const& l, int position) { return l.position < position; };
    for (auto at = std::lower_bound(labels_.begin(), labels_.end(), first, byPosition);
         at != labels_.end() && at->position < last; ++at) {
      if (count_[at->id]++ == 0) touched_.push_back(at->id);
    }
    int low = first;
    int high = last;
    for (int const id : touched_) {
      std::size_t const times = count_[id];
      count_[id] = 0;
      auto const& branches = branches_[id];
      auto const branch = std::lower_bound(branches.begin(), branches.end(), first);
      if (branch != branches.end() && *branch < last) continue;
      auto const& named = namedBy_[id];
      for (std::size_t i = 0; i < std::min(times, named.size()); ++i) {
        low = std::min(low, named[i]);
        high = std::max(high, named[i]);
      }
    }
    touched_.clear();
    first = low;
    last = high;
  }

 private:
  struct Label {
    int position;
    int id;
  };
  std::vector<Label> labels_;
  std::vector<std::vector<int>> branches_;
  std::vector<std::vector<int>> namedBy_;
  std::vector<std::size_t> count_;
  std::vector<int> touched_;
};

}  // namespace

void AsmOptimize::registerAllocation(std::uint64_t count) {
  int n = static_cast<int>(std::min<std::uint64_t>(count, 0x7ffffffe));
  for (auto const& e : asmList) {
    AsmRegister const top = e.assembler.highestRegisterNumber();
    if (top.isValid()) n = std::max(n, static_cast<int>(top));
  }
  auto const counted = [&](AsmRegister r) { return r.isValid() && !(r == R0) && static_cast<int>(r) <= n; };

  // The live range of each register: from the first instruction that names
  // it to the last (-1 for a register named nowhere).
  std::vector<int> first(static_cast<std::size_t>(n) + 1, -1);
  std::vector<int> last(static_cast<std::size_t>(n) + 1, -1);
  for (std::size_t i = 0; i < asmList.size(); ++i) {
    auto const& a = asmList[i].assembler;
    if (holdsNoInstruction(a.command)) continue;
    for (auto const* r : {&a.dstReg, &a.srcReg, &a.firstReg}) {
      if (!counted(*r)) continue;
      auto const at = static_cast<std::size_t>(static_cast<int>(*r));
      if (first[at] < 0) first[at] = static_cast<int>(i);
      last[at] = static_cast<int>(i);
    }
  }
  LabelIndex labels(asmList);
  for (int r = 1; r <= n; ++r) {
    if (first[r] >= 0) labels.extend(first[r], last[r]);
  }

  // Each register's number once the allocation is done, given to every
  // instruction at the end (and on every way out, as far as it went).
  std::vector<int> target(static_cast<std::size_t>(n) + 1);
  for (int r = 0; r <= n; ++r) target[r] = r;
  auto const renumber = [&] {
    for (auto& e : asmList) {
      auto& a = e.assembler;
      if (holdsNoInstruction(a.command)) continue;
      for (auto* slot : {&a.srcReg, &a.dstReg, &a.firstReg}) {
        if (counted(*slot)) *slot = AsmRegister(target[static_cast<int>(*slot)]);
      }
    }
  };
  auto const fail = [&](int position) {
    renumber();
    throw OptimizeException(ErrorMessages::format(ErrorMessageT::OutOfRegisters), asmList[position].line);
  };

  // First fit: register K takes the following registers, in number order,
  // wherever their ranges fit before, after or between its own (the ranges
  // it holds, by start).
  // The registers whose range is not merged into a lower one yet, in number
  // order: the passes over the higher registers visit only these.
  std::vector<int> unmerged;
  for (int r = 1; r <= n; ++r) {
    if (first[r] >= 0) unmerged.push_back(r);
  }
  std::map<int, int> held;
  std::size_t above = 0;
  auto const cancel = cancelCallback.lock();
  for (int k = 1; k <= n; ++k) {
    if (cancel && cancel->cancel()) return renumber();
    bool const own = first[k] >= 0 && target[k] == k;
    if (own && k >= registerCount) fail(first[k]);
    if (k + 1 > n) return renumber();
    while (above < unmerged.size() && unmerged[above] <= k) ++above;
    // Every later pass would find only empty rows.
    if (above == unmerged.size()) return renumber();
    held.clear();
    if (own) held.emplace(first[k], last[k]);
    std::size_t kept = above;
    for (std::size_t j = above; j < unmerged.size(); ++j) {
      int const m = unmerged[j];
      if (k >= registerCount) fail(held.empty() ? first[m] : held.begin()->first);
      bool placed = held.empty() || first[m] > std::prev(held.end())->second || last[m] < held.begin()->first;
      if (!placed) {
        // Only the gap before the first range that starts from m's start on
        // can hold m: the range before it must end before m starts.
        auto const next = held.lower_bound(first[m]);
        placed = next != held.begin() && next != held.end() && std::prev(next)->second < first[m] &&
                 next->first > last[m];
      }
      if (placed) {
        held.emplace(first[m], last[m]);
        target[m] = k;
      } else {
        unmerged[kept++] = m;
      }
    }
    unmerged.resize(kept);
  }
  renumber();
}

namespace {

bool readsReg(Assembler const& a, AsmRegister r) {
  int const type = Assembler::getCmdType(a.command);
  return (a.srcReg == r && (type & 1)) || (a.firstReg == r && (type == 1 || type == 7));
}

bool writesReg(Assembler const& a, AsmRegister r) {
  int const type = Assembler::getCmdType(a.command);
  return (a.dstReg == r && (type & 2)) || (a.firstReg == r && type == 7);
}

bool isFiller(Entry const& e) {
  return (e.assembler.command == Assembler::none || e.assembler.command == Assembler::comment) &&
         e.assembler.srcReg == AsmRegister::magicSkipRegister();
}

// A copy of `source` under a fresh id, for the line of `at`.
Entry copyFor(Entry const& source, Entry const& at) {
  Entry copy(source.assembler.command, at.line);
  copy.assembler = source.assembler;
  return copy;
}

}  // namespace

std::uint64_t AsmOptimize::splitConstRegisters(std::uint64_t count) {
  std::vector<Entry> list;
  list.reserve(asmList.size() * 3);
  for (auto const& e : asmList) {
    if (!holdsNoInstruction(e.assembler.command)) {
      for (int i = 0; i < 2; ++i) {
        Entry filler(e.line);
        filler.assembler = e.assembler;
        filler.assembler.command = Assembler::none;
        filler.assembler.srcReg = AsmRegister::magicSkipRegister();
        filler.disableOpt = e.assembler.command == Assembler::msg || e.assembler.command == Assembler::err;
        list.push_back(std::move(filler));
      }
    }
    list.push_back(e);
  }
  std::uint64_t splits = 0;
  for (std::size_t p = 0; p < list.size(); ++p) {
    auto const& load = list[p].assembler;
    bool const isAddi = load.command == Assembler::addi;
    if (!(isAddi || load.command == Assembler::none || load.command == Assembler::comment) || !(load.srcReg == R0)) {
      continue;
    }
    AsmRegister const d = load.dstReg;
    if (!d.isValid()) continue;
    std::size_t u = list.size();
    for (std::size_t k = p + 1; k < list.size(); ++k) {
      auto const& a = list[k].assembler;
      if (a.command == Assembler::none || a.command == Assembler::comment) continue;
      if (a.command == Assembler::addiu && a.dstReg == d && a.srcReg == (isAddi ? d : R0)) u = k;
      break;
    }
    if (!isAddi && u == list.size()) continue;
    bool constant = true;
    for (std::size_t k = p + 1; k < list.size() && constant; ++k) {
      if (k != u && writesReg(list[k].assembler, d)) constant = false;
    }
    if (!constant) continue;
    splitReg(list, d, p, u);
    ++splits;
  }
  asmList.clear();
  for (auto& e : list) {
    if (!isFiller(e)) asmList.push_back(std::move(e));
  }
  return count + splits;
}

void AsmOptimize::splitReg(std::vector<Entry>& list, AsmRegister d, std::size_t p, std::size_t u) {
  if (p + 1 >= list.size()) return;
  bool const hasUpper = u < list.size();
  bool const isAddi = list[p].assembler.command == Assembler::addi;
  int between = 0;
  int uses = 0;
  int rewritten = 0;
  for (std::size_t i = p + 1; i < list.size(); ++i) {
    auto& a = list[i].assembler;
    if (holdsNoInstruction(a.command)) continue;
    int const k = between++;
    if (!readsReg(a, d) || writesReg(a, d)) continue;
    ++uses;
    if (k < 10 || i < 2) continue;
    AsmRegister const fresh(Resources::getRegisterNumber());
    Entry low = copyFor(list[p], list[i]);
    low.assembler.dstReg = fresh;
    list[i - 2] = low;
    if (hasUpper) {
      Entry high = copyFor(list[u], list[i]);
      high.assembler.dstReg = fresh;
      high.assembler.srcReg = isAddi ? fresh : R0;
      list[i - 1] = high;
    }
    if (a.srcReg == d) a.srcReg = fresh;
    if (a.firstReg == d) a.firstReg = fresh;
    ++rewritten;
  }
  if (rewritten > 0 && rewritten == uses) {
    removeEntry(list[p]);
    if (hasUpper) removeEntry(list[u]);
  }
}

void AsmOptimize::reportUserMessages() {
  for (auto& e : asmList) {
    auto const command = e.assembler.command;
    if (command != Assembler::err && command != Assembler::msg) continue;
    std::string const text = e.assembler.immediates.empty() ? std::string() : toString(e.assembler.immediates[0]);
    (command == Assembler::err ? errorCallback : infoCallback)(text, e.line);
    if (optimizeFlags != 0) removeEntry(e);
  }
}

}  // namespace tolva
