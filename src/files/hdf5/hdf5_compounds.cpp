/*
 * Builds the HDF5 compound types of the chunk and sweeper headers, and packs and unpacks the chunk
 * header record byte by byte. The member table gives the library the same offsets that eachField
 * gives the copying code, so the two must change together. Filling and reading both go through
 * eachField; the name is handled apart, because the record holds a pointer to it and not its text.
 */
#include "files/hdf5/hdf5_compounds.h"

#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace tolva::detail {

namespace {

struct Member {
  char const* name;
  std::size_t offset;
  hid_t type;  // 0: the variable-length ASCII string of "name"
};

// In ascending name order, as the members are inserted. Made at the first use: the type names open the
// library, which must not happen before h5::quietErrors has run once.
std::span<Member const> chunkHeaderMembers() {
  // Each offset is a multiple of its member's size, which leaves gaps: "activerow" ends at byte 4
  // and "bandwidth" starts at 8. Bytes 16 to 23 belong to no member. The last member starts at 192
  // and ends at 200, the record size.
  static Member const members[] = {
      {"activerow", 0, H5T_NATIVE_UINT32},        {"bandwidth", 8, H5T_NATIVE_DOUBLE},
      {"center", 24, H5T_NATIVE_DOUBLE},          {"changedtimestamp", 32, H5T_NATIVE_UINT64},
      {"chunksizebytes", 40, H5T_NATIVE_UINT64},  {"color", 48, H5T_NATIVE_UINT32},
      {"createdtimestamp", 56, H5T_NATIVE_UINT64}, {"dataloss", 64, H5T_NATIVE_UINT8},
      {"flags", 68, H5T_NATIVE_UINT32},           {"gridcoldelta", 72, H5T_NATIVE_DOUBLE},
      {"gridcoloffset", 80, H5T_NATIVE_DOUBLE},   {"gridcols", 88, H5T_NATIVE_UINT32},
      {"griddirection", 92, H5T_NATIVE_UINT32},   {"gridmode", 96, H5T_NATIVE_UINT32},
      {"gridoperation", 100, H5T_NATIVE_UINT32},  {"gridrepetitions", 104, H5T_NATIVE_UINT32},
      {"gridrowdelta", 112, H5T_NATIVE_DOUBLE},   {"gridrowoffset", 120, H5T_NATIVE_DOUBLE},
      {"gridrows", 128, H5T_NATIVE_UINT32},       {"groupindex", 132, H5T_NATIVE_UINT32},
      {"mindelta", 136, H5T_NATIVE_UINT64},       {"moduleflags", 144, H5T_NATIVE_UINT32},
      {"name", 152, 0},                           {"nenbw", 160, H5T_NATIVE_DOUBLE},
      {"ratechange", 168, H5T_NATIVE_UINT8},      {"status", 172, H5T_NATIVE_UINT32},
      {"systemtime", 176, H5T_NATIVE_UINT64},     {"trigger", 184, H5T_NATIVE_UINT64},
      {"triggernumber", 192, H5T_NATIVE_UINT64},
  };
  return members;
}

// Calls f(offset, field) for every member of the record but "name", with the
// header and continuity fields it is stored from and read into.
template <class Header, class Continuity, class F>
void eachField(Header& h, Continuity& c, F&& f) {
  // Header and Continuity are deduced as const when filling and as non-const when reading, so one
  // list serves both directions. The callers copy sizeof field bytes, so a field must be as wide
  // as its type in the table; a wider one at 88 would run into the member at 92.
  f(0, h.activeRow);
  f(8, h.bandwidth);
  f(24, h.center);
  f(32, h.changedTimestamp);
  f(40, h.chunkSizeBytes);
  f(48, h.color);
  f(56, h.createdTimestamp);
  f(64, c.dataLoss);
  f(68, h.flags);
  f(72, h.gridColDelta);
  f(80, h.gridColOffset);
  f(88, h.gridCols);
  f(92, h.gridDirection);
  f(96, h.gridMode);
  f(100, h.gridOperation);
  f(104, h.gridRepetitions);
  f(112, h.gridRowDelta);
  f(120, h.gridRowOffset);
  f(128, h.gridRows);
  f(132, h.groupIndex);
  f(136, c.minDelta);
  f(144, h.moduleFlags);
  f(160, h.nenbw);
  f(168, c.rateChange);
  f(172, h.status);
  f(176, h.systemTime);
  f(184, c.trigger);
  f(192, h.triggerNumber);
}

// Must equal the offset of "name" in the table. The pointer fills bytes 152 to 159, just before
// "nenbw".
constexpr std::size_t kNameOffset = 152;

}  // namespace

h5::Handle createChunkHeaderCompund() {
  h5::quietErrors();
  h5::Handle type = h5::checked(H5Tcreate(H5T_COMPOUND, kChunkHeaderRecordSize), H5Tclose, "create",
                                "chunk header type");
  // Needed only until the inserts are done, as H5Tinsert copies the member type.
  h5::Handle const name = h5::stringType(H5T_CSET_ASCII);
  for (auto const& member : chunkHeaderMembers()) {
    h5::check(H5Tinsert(type.id(), member.name, member.offset, member.type != 0 ? member.type : name.id()),
              std::string("insert member ") + member.name + " into", "chunk header type");
  }
  return type;
}

void fillChunkHeaderRecord(unsigned char (&record)[kChunkHeaderRecordSize], ChunkHeader const& header,
                           ContinuousTime const& continuity) {
  // Clears the gaps between members, which no field overwrites.
  std::memset(record, 0, sizeof record);
  eachField(header, continuity, [&](std::size_t offset, auto const& field) {
    // A bool is written as exactly 0 or 1 in one byte. The decay removes the reference and const
    // from the lambda's parameter type, without which the comparison would never match.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
      record[offset] = field ? 1 : 0;
    } else {
      std::memcpy(record + offset, &field, sizeof field);
    }
  });
  char const* name = header.name.c_str();
  std::memcpy(record + kNameOffset, &name, sizeof name);
}

void readChunkHeaderRecord(unsigned char const (&record)[kChunkHeaderRecordSize], ChunkHeader& header,
                           ContinuousTime& continuity) {
  eachField(header, continuity, [&](std::size_t offset, auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
      // Any nonzero byte reads as true. Copying the raw byte into a bool would be undefined for
      // values other than 0 and 1.
      field = record[offset] != 0;
    } else {
      std::memcpy(&field, record + offset, sizeof field);
    }
  });
  char const* name = nullptr;
  std::memcpy(&name, record + kNameOffset, sizeof name);
  // The assignment copies the text, so the header does not depend on the record's pointer
  // afterwards. A null pointer gives an empty name.
  header.name = name != nullptr ? name : "";
}

h5::Handle createSweeperHeaderCompund() {
  h5::quietErrors();
  // The members end at byte 12; the remaining four bytes of the 16 have no member.
  h5::Handle type = h5::checked(H5Tcreate(H5T_COMPOUND, 16), H5Tclose, "create", "sweeper header type");
  struct {
    char const* name;
    std::size_t offset;
    hid_t type;
  } const members[] = {{"samplecount", 0, H5T_NATIVE_UINT64},
                       {"flags", 8, H5T_NATIVE_UINT8},
                       {"sampleformat", 9, H5T_NATIVE_UINT8},
                       {"sweepmode", 10, H5T_NATIVE_UINT8},
                       {"bandwidthmode", 11, H5T_NATIVE_UINT8}};
  for (auto const& member : members) {
    h5::check(H5Tinsert(type.id(), member.name, member.offset, member.type),
              std::string("insert member ") + member.name + " into", "sweeper header type");
  }
  return type;
}

}  // namespace tolva::detail
