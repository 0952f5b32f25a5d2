// The text form of instruction lists: the listing, and the assembler text
// that reads back into a list with its placeholder tree.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/system/system_error.hpp>

#include "base/errors/exception.h"
#include "wavl/backend/node.h"
#include "wavl/common/asm_list.h"

namespace tolva {
namespace {

using Type = Node::NodeType;

// Fills the destination, source, trailing immediates and label; -1 stands for a register that is
// not used, as in the brnz of the round trip. Leading immediates, comment text and the disableOpt
// mark are left to the caller.
AsmList::Asm instruction(Assembler::Command command, int dst, int src, std::vector<Immediate> values = {},
                         std::string label = {}) {
  AsmList::Asm entry(command, 7);
  entry.assembler.dstReg = AsmRegister(dst);
  entry.assembler.srcReg = AsmRegister(src);
  entry.assembler.immediates = std::move(values);
  entry.assembler.labelName = std::move(label);
  return entry;
}

// Links entry and node both ways: the entry holds the node, and the node carries the entry's id.
// That id is taken from the running counter when the entry is constructed, so the order of
// construction matters.
AsmList::Asm placeholder(std::shared_ptr<Node> const& node) {
  AsmList::Asm entry(3);
  node->asmId = entry.id;
  entry.node = node;
  return entry;
}

// Both counters at 0 before a cycle, as the compiler arranges.
AsmList cycle(AsmList const& list, std::string* text = nullptr) {
  // Writes the list and reads the text back. The entry counter is reset again before reading, so
  // that the new entries are numbered from 0, as the asmId values in the text are. Pass `text` to
  // get the written form as well.
  AsmList::Asm::resetUniqueID();
  Node::idCounter_ = 0;
  std::string const written = list.serialize();
  if (text != nullptr) *text = written;
  AsmList::Asm::resetUniqueID();
  return AsmList::deserialize(written);
}

class AsmListText : public ::testing::Test {
 protected:
  // The counters are static and outlive a test. Without the reset, expected numbers such as nodeId
  // 0 would depend on which tests ran earlier in the process.
  void SetUp() override {
    AsmList::Asm::resetUniqueID();
    Node::idCounter_ = 0;
  }
};

TEST_F(AsmListText, EmptyListIsEmptyText) {
  EXPECT_EQ(AsmList().serialize(), "");
  EXPECT_TRUE(AsmList::deserialize("").empty());
}

TEST_F(AsmListText, LabelMarkedInstructionAndPlaceholderLines) {
  AsmList list;
  AsmList::Asm label(Assembler::label, 1);
  label.assembler.labelName = "loop1";
  list.append(label);
  auto marked = instruction(Assembler::addi, 3, 1, {5});
  marked.disableOpt = true;
  list.append(marked);
  list.append(AsmList::Asm(4));  // a placeholder without a node: no line, no number
  list.append(placeholder(std::make_shared<Node>(Type::play, 0, 1)));
  std::string const text = list.serialize();
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "loop1:");
  std::getline(lines, line);
  EXPECT_EQ(line, "\taddi R3, R1, 5 #disableOpt");
  std::getline(lines, line);
  // Only the start of the line is compared, as the rest of the JSON is not the subject here. The
  // asmId is 2 because the label has 0 and the addi 1; the placeholder without a node did not use
  // up a number in the text.
  EXPECT_EQ(line.rfind("placeholder # {\"nodeId\":0,\"asmId\":2,", 0), 0u) << line;
  // Four entries were appended, but only three lines may come out.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(AsmListText, RoundTripKeepsLabelsPlaceholdersAndMarks) {
  auto load = std::make_shared<Node>(Type::load, 0, 2);
  auto loop = std::make_shared<Node>(Type::loop, 0, 2);
  auto play = std::make_shared<Node>(Type::play, 0, 2);
  // The tree is load, then loop as its successor, with play inside the loop. The `parent` and
  // `play` links are weak (they are read with lock() below), so they keep no node alive.
  load->next = loop;
  loop->parent = load;
  loop->loop = play;
  play->parent = loop;
  load->play = {play};
  play->wavesPerDev[1] = "w1";
  play->deviceIndex = 1;
  play->config.channelMask = 3;

  AsmList list;
  list.append(instruction(Assembler::addi, 1, 0, {10}));
  // A message ahead of the placeholders must not shift their numbers.
  AsmList::Asm message(Assembler::msg, 2);
  // The comma, the quotes and the // would each break the line if the message were not quoted and
  // escaped when written.
  message.assembler.immediates = {Immediate("waiting, then \"go\" // now")};
  list.append(message);
  list.append(placeholder(load));
  AsmList::Asm label(Assembler::label, 2);
  label.assembler.labelName = "top";
  list.append(label);
  list.append(placeholder(loop));
  // Comment text and the disableOpt mark share one line here, and both have to survive the
  // reading.
  auto commented = instruction(Assembler::addiu, 2, 2, {Immediate(0x1000u)});
  commented.assembler.commentText = "upper half";
  commented.disableOpt = true;
  list.append(commented);
  AsmList::Asm note(Assembler::comment, 2);
  note.assembler.commentText = "a note";
  list.append(note);
  list.append(placeholder(play));
  AsmList::Asm wvfs(Assembler::wvfs, 3);
  wvfs.assembler.leadImmediates = {1};
  wvfs.assembler.srcReg = AsmRegister(4);
  wvfs.assembler.immediates = {100};
  list.append(wvfs);
  list.append(instruction(Assembler::brnz, -1, 1, {}, "top"));

  std::string text;
  AsmList const back = cycle(list, &text);
  // Fatal on purpose: the loop and the fixed indices below would otherwise reach outside the list.
  ASSERT_EQ(back.size(), list.size()) << text;
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(i);
    auto const& was = list[i].assembler;
    auto const& is = back[i].assembler;
    EXPECT_EQ(is.command, was.command);
    EXPECT_EQ(is.str(true), was.str(true));
    EXPECT_EQ(is.commentText, was.commentText);
    EXPECT_EQ(is.labelName, was.labelName);
    EXPECT_EQ(back[i].disableOpt, list[i].disableOpt);
    // The line numbers come from the position in the list, not from the values the entries were
    // built with: the load placeholder was built with 3 and returns with 2.
    EXPECT_EQ(back[i].line, static_cast<int>(i));
    EXPECT_EQ(back[i].node != nullptr, list[i].node != nullptr);
    // Every placeholder's node names its own new entry.
    if (back[i].node) EXPECT_EQ(back[i].node->asmId, back[i].id);
  }
  // Messages and comments carry no number and come back with -1. The load placeholder at index 2
  // therefore has number 1, right after the addi with 0.
  EXPECT_EQ(back[1].id, -1);
  EXPECT_EQ(back[6].id, -1);
  EXPECT_EQ(back[8].assembler.leadImmediates, (std::vector<Immediate>{1}));
  // The tree comes back with its links.
  auto const load2 = back[2].node;
  auto const loop2 = back[4].node;
  auto const play2 = back[7].node;
  EXPECT_EQ(load2->nodeId, load->nodeId);
  EXPECT_EQ(load2->next, loop2);
  EXPECT_EQ(loop2->loop, play2);
  EXPECT_EQ(play2->parent.lock(), loop2);
  ASSERT_EQ(load2->play.size(), 1u);
  EXPECT_EQ(load2->play[0].lock(), play2);
  EXPECT_EQ(play2->wavesPerDev[1], "w1");
  EXPECT_EQ(play2->config.channelMask, 3u);
  // A second cycle changes nothing more.
  std::string again;
  cycle(back, &again);
  // Comparing the whole text also covers the node fields that are not checked one by one above.
  EXPECT_EQ(again, text);
}

TEST_F(AsmListText, ALabelSharingALineWithAnInstructionComesFirst) {
  AsmList const list = AsmList::deserialize("\tnop\nloop: brnz R2, loop #disableOpt\n");
  // Two lines of text give three entries, because the label is split off. The mark at the end of
  // the line belongs to the instruction alone, and `line` counts entries, so brnz has 2 although
  // it stands on the second text line.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].assembler.command, Assembler::label);
  EXPECT_EQ(list[1].assembler.labelName, "loop");
  EXPECT_FALSE(list[1].disableOpt);
  EXPECT_EQ(list[2].assembler.command, Assembler::brnz);
  EXPECT_EQ(static_cast<int>(list[2].assembler.srcReg), 2);
  EXPECT_EQ(list[2].assembler.labelName, "loop");
  EXPECT_TRUE(list[2].disableOpt);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].line, i);
    EXPECT_EQ(list[i].id, i);
  }
}

TEST_F(AsmListText, BadTextFailsWithTheAssemblersOrTheJsonError) {
  // The doubled comma leaves an argument empty; the next text has JSON that breaks off after a
  // key.
  EXPECT_THROW(AsmList::deserialize("\taddi R1,, 5\n"), QXAWGCompilerException);
  EXPECT_THROW(AsmList::deserialize("placeholder # {\"nodeId\":\n"), std::exception);
}

TEST_F(AsmListText, APlaceholderWhoseNodeNamesNoEntryIsRefused) {
  AsmList list;
  list.append(instruction(Assembler::addi, 1, 0, {10}));
  AsmList::Asm note(Assembler::comment, 2);
  note.assembler.commentText = "a note";
  list.append(note);
  list.append(placeholder(std::make_shared<Node>(Type::play, 0, 1)));
  std::string written;
  cycle(list, &written);
  // Returns the written text with another asmId in the placeholder. The addi has number 0 and the
  // comment none, so the placeholder is 1; the 10 characters replaced are the whole of "asmId":1,
  // with its comma.
  auto const naming = [&written](char const* asmId) {
    auto text = written;
    auto const at = text.find("\"asmId\":1,");
    EXPECT_NE(at, std::string::npos) << text;
    return text.replace(at, 10, std::string("\"asmId\":") + asmId + ",");
  };
  // Beyond the list, and the comment line (which takes no number): such a
  // list could not be written again.
  for (char const* asmId : {"7", "-1", "2"}) {
    // Each attempt has to number its entries from 0, or the same asmId would be checked against
    // other numbers.
    AsmList::Asm::resetUniqueID();
    EXPECT_THROW(AsmList::deserialize(naming(asmId)), boost::system::system_error) << asmId;
  }
  // Another numbered entry is a place a node may name.
  AsmList::Asm::resetUniqueID();
  AsmList const other = AsmList::deserialize(naming("0"));
  // The node keeps the 0 it was given rather than its own entry's number, and writing the list
  // again must preserve it.
  EXPECT_EQ(other[2].node->asmId, 0);
  std::string again;
  cycle(other, &again);
  EXPECT_NE(again.find("\"asmId\":0,"), std::string::npos) << again;
}

// The length 7 is passed explicitly, since a string built from the literal alone would end at the
// NUL, before the closing quote.
TEST_F(AsmListText, AQuotedNameWithANulIsRefused) {
  // Every later reader of a name cuts it at a NUL, so a quoted name holds
  // none; read as the label "a it could not be read back from its own text.
  EXPECT_THROW(AsmList::deserialize(std::string("\t\"a\0\":\n", 7)), QXAWGCompilerException);
}

TEST_F(AsmListText, ListingWithNumbersAndPlaceholders) {
  AsmList list;
  auto nop = instruction(Assembler::nop, -1, -1);
  nop.line = 5;
  nop.id = 12;
  list.append(nop);
  // Gets id 1: the nop took 0 when it was constructed, before its id was overwritten with 12.
  list.append(AsmList::Asm(6));
  std::ostringstream shown, hidden;
  // With both flags on, a line begins with the line number and the id, each padded to three
  // places, and an entry without an instruction is spelled out. With both off, that entry is just
  // an empty line.
  list.print(true, shown, true);
  list.print(false, hidden, false);
  EXPECT_EQ(shown.str(), "  5 ( 12): \tnop\n  6 (  1): // <empty command>\n");
  EXPECT_EQ(hidden.str(), "\tnop\n\n");
}

}  // namespace
}  // namespace tolva
