// The sequencer compiler for C programs: a result record, the compilation
// into it, and its release.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/errors/exception.h"
#include "base/errors/exception_barrier.h"
#include "base/utils/escaping.h"
#include "tolva/qxapi.h"
#include "wavl/compiler/compile_wavl.h"

namespace tolva {
namespace {

// The arrays of a record are made with new[] and freed with delete[].
void freeCompileArrays(QXCompileResult& result) {
  delete[] result.elf;
  result.elf = nullptr;
  result.elfSize = 0;
  delete[] result.extra;
  result.extra = nullptr;
}

char* copyCompileText(std::string const& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy.release();
}

}  // namespace
}  // namespace tolva

using namespace tolva;

extern "C" {

QXCompileResult* qxAPIAllocateCompileResult(void) {
  auto* result = new (std::nothrow) QXCompileResult;
  if (result != nullptr) *result = QXCompileResult{nullptr, 0, nullptr};
  return result;
}

void qxAPIDeallocateCompileResult(QXCompileResult* result) {
  if (result == nullptr) return;
  freeCompileArrays(*result);
  delete result;
}

QXResult_enum qxAPICompileWavL(const char* code, const char* devtype, const char* options, int32_t index,
                               const char* kwargs, QXCompileResult* result) {
  if (code == nullptr || devtype == nullptr || result == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string error;
  auto const code_ = exceptionBarrier(
      [&] {
        if (index < 0) {
          BOOST_THROW_EXCEPTION(
              Exception(QX_ERROR_INVALID_ARGUMENT, "AWG index " + std::to_string(index) + " is out of range."));
        }
        auto const core = static_cast<std::size_t>(index);
        auto const [image, extra] = compileWavl(code, devtype, options == nullptr ? "" : options, core,
                                                kwargs == nullptr ? "{}" : kwargs);
        // Both new arrays exist before the old ones go, so that a failed
        // allocation leaves the record as it was until the error replaces it.
        auto elf = std::make_unique<std::uint8_t[]>(image.size());
        std::memcpy(elf.get(), image.data(), image.size());
        std::unique_ptr<char[]> text(copyCompileText(extra));
        freeCompileArrays(*result);
        result->elfSize = static_cast<std::uint32_t>(image.size());
        result->elf = elf.release();
        result->extra = text.release();
      },
      &error);
  if (!error.empty()) {
    freeCompileArrays(*result);
    boost::json::object message;
    // The error may quote the program, whose bytes need not be UTF-8.
    message["messages"] = replaceInvalidUtf8("Error: " + error);
    try {
      result->extra = copyCompileText(boost::json::serialize(message));
    } catch (std::bad_alloc const&) {
      return QX_ERROR_MALLOC;
    }
  }
  return code_;
}

}  // extern "C"
