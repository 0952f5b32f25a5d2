#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <vector>

namespace tolva {

// Stores the values first to first + count - 1 of an array, each `width`
// bytes, at `out`.
using MATByteFill = std::function<void(std::size_t first, std::size_t count, unsigned char* out)>;

// Writes `count` values of `width` bytes drawn from `fill`, a block at a time.
// While a MATDrawnValues lives on the thread, the place of a long array in
// `out` is left open instead and its values are drawn when it finishes;
// `source` names what the values are drawn from (null: nothing shared with
// other arrays). A fill left open is kept until then, so that what it draws
// from must live as long.
void writeDrawnValues(std::ostream& out, MATByteFill fill, std::size_t count, std::size_t width,
                      void const* source);

// The values of drawn arrays, drawn once the rest of the file is written:
// those of one source together, a tile of elements of every array at a time,
// so that the source is read once however many arrays it gives (instead of
// once per array, column after column), each tile going to its place in the
// file. Byte for byte the same file. Written through a MATFileSink, the values
// are staged in its buffer, as many rows of every array of a source as it
// holds, and each array's part of them goes to the file in one write that
// ends on a 64 KiB boundary of the file (what lies past it waits for the next).
// While one round of rows is written on the sink's thread, the next is staged
// in its other buffer.
class MATDrawnValues {
 public:
  MATDrawnValues();
  ~MATDrawnValues();
  MATDrawnValues(MATDrawnValues const&) = delete;
  MATDrawnValues& operator=(MATDrawnValues const&) = delete;

  // Draws and writes every value left open in `out`, which ends at its end.
  void finish(std::ostream& out);

 private:
  friend void writeDrawnValues(std::ostream&, MATByteFill, std::size_t, std::size_t, void const*);

  struct Open {
    long long offset;
    MATByteFill fill;
    std::size_t count;
    std::size_t width;
    void const* source;
  };
  std::vector<Open> open_;
  MATDrawnValues* outer_;
};

}  // namespace tolva
