#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolva::util::wave {

// Sample values and the 16-bit words of the instruments' waveform memory.
// Writing limits to [-1, 1] and scales to 2^13-1, 2^14-1 or 2^15-1 so that
// both signs reach the same magnitude; the marker bits sit below the value.
std::uint16_t double2awg(double sample, std::uint32_t marker);
std::uint16_t double2awg1m(double sample, std::uint32_t marker);
std::uint16_t double2awg16(double sample);
// The same words for `count` samples at once, word for word equal to the
// functions above; `markers` holds one byte per sample, or is null for none.
void double2awg(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words);
void double2awg1m(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words);
void double2awg16(double const* samples, std::size_t count, std::uint16_t* words);

namespace detail {
// The ways a run of samples can be converted, every one to the same words:
// the runs above take the fastest this processor has. wordKernels() lists
// those this build and processor can run (scalar first); toWords converts by
// one of them, to words of 16 bits (markerBits 0), 15 (1) or 14 (2).
enum class WordKernel { scalar, sse2, avx2 };
std::vector<WordKernel> wordKernels();
void toWords(WordKernel kernel, int markerBits, double const* samples, std::uint8_t const* markers, std::size_t count,
             std::uint16_t* words);
}  // namespace detail

double awg2double(std::uint16_t word);
// An 18-bit word: a 16-bit sample above two marker bits.
double awg2double16(std::uint32_t word);
std::uint8_t awg2marker(std::uint16_t word);

// SHA-1 of a file's bytes as the five state words; a file that cannot be read
// hashes as the bytes that could be read (nothing, for a missing file).
std::vector<std::uint32_t> sha1(std::string const& path);
std::vector<std::uint32_t> sha1(char const* buffer, std::size_t length);
std::vector<std::uint32_t> hash(std::string const& path);
// Eight lower-case hex digits per word.
std::string hash2str(std::vector<std::uint32_t> const& words);

}  // namespace tolva::util::wave
