// The string-out helpers, the handle check and the exception barrier alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "capi/connection_holder.h"
#include "capi/string_out.h"

namespace tolva {
namespace {

// Not a zero and not a character of the texts copied below, so both a stray terminator and a stray
// text byte show up as a change.
constexpr char kGuard = '\x5a';

// A buffer of `size` bytes followed by guard bytes, all preset to the guard.
struct GuardedBuffer {
  // The eight extra bytes also give a buffer of size 0 a real address, so its case tests the
  // length check and not the null check.
  explicit GuardedBuffer(std::size_t size) : size(size), bytes(size + 8, kGuard) {}
  // Looks only at the bytes from index size on. Whether a refused call left the buffer itself
  // alone has to be checked separately, by counting the guards.
  bool guardIntact() const {
    for (std::size_t i = size; i < bytes.size(); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  std::size_t size;
  std::vector<char> bytes;
};

TEST(CopyIfSpace, WithoutLengthWritesTheWholeBufferOrNothing) {
  std::string const text = "0123456789";
  struct Case {
    // Ten characters and a terminator need 11 bytes: 10 is one short, 11 fits exactly, and 20
    // leaves nine bytes of padding.
    unsigned size;
    QXResult_enum code;
  } const cases[] = {{0, QX_ERROR_LENGTH}, {10, QX_ERROR_LENGTH}, {11, QX_SUCCESS}, {20, QX_SUCCESS}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.size);
    GuardedBuffer buffer(c.size);
    EXPECT_EQ(copyIfSpace(QX_SUCCESS, text, buffer.bytes.data(), c.size), c.code);
    EXPECT_TRUE(buffer.guardIntact());
    if (c.code != QX_SUCCESS) {
      // All bytes must still be guards, those inside the buffer included: a text that does not fit
      // is not cut short, it is not written at all.
      EXPECT_EQ(std::count(buffer.bytes.begin(), buffer.bytes.end(), kGuard), static_cast<long>(buffer.bytes.size()));
      continue;
    }
    EXPECT_EQ(std::string(buffer.bytes.data(), 10), text);
    // Everything behind the text is zeroed, not just one terminator. With size 20 that is index 10
    // to 19, with size 11 index 10 alone.
    for (std::size_t i = 10; i < c.size; ++i) EXPECT_EQ(buffer.bytes[i], '\0') << i;
  }
}

TEST(CopyIfSpace, AFailedCallKeepsItsCodeAndANullBufferIsRefused) {
  // An earlier failure goes before the checks of the buffer: null and size 0 would be refused by
  // themselves, yet the timeout comes back.
  EXPECT_EQ(copyIfSpace(QX_ERROR_TIMEOUT, "text", nullptr, 0), QX_ERROR_TIMEOUT);
  EXPECT_EQ(copyIfSpace(QX_SUCCESS, "text", nullptr, 100), QX_ERROR_INVALID_ARGUMENT);
  // An arbitrary start value that shows whether the length is written. It stays on an earlier
  // failure and on a null buffer, unlike on a buffer that is too small, where the needed length is
  // reported.
  unsigned length = 77;
  EXPECT_EQ(copyIfSpace<char>(QX_ERROR_TIMEOUT, std::string("text"), nullptr, 0, length), QX_ERROR_TIMEOUT);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(copyIfSpace<char>(QX_SUCCESS, std::string("text"), nullptr, 100, length), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(length, 77u);
}

// The length counts the terminator; the copy is exactly that long, so a
// buffer of exactly the length keeps what lies behind it.
TEST(CopyIfSpace, WithLengthCopiesTheTextAndOneTerminatorOnly) {
  std::string const text = "0123456789";
  {
    GuardedBuffer buffer(10);
    unsigned length = 0;
    EXPECT_EQ(copyIfSpace<char>(QX_SUCCESS, text, buffer.bytes.data(), 10, length), QX_ERROR_LENGTH);
    // The refused call still reports 10 + 1, so a caller can make a buffer of that length and ask
    // again.
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(std::count(buffer.bytes.begin(), buffer.bytes.end(), kGuard), static_cast<long>(buffer.bytes.size()));
  }
  {
    GuardedBuffer buffer(11);
    unsigned length = 0;
    EXPECT_EQ(copyIfSpace<char>(QX_SUCCESS, text, buffer.bytes.data(), 11, length), QX_SUCCESS);
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(buffer.bytes.data(), "0123456789");
    EXPECT_EQ(buffer.bytes[11], kGuard);
    EXPECT_TRUE(buffer.guardIntact());
  }
  {
    // Three wide characters. Sizes and lengths count characters, not bytes, so the needed length
    // is 3 + 1 = 4 and a capacity of 3 is refused.
    std::wstring const wide = L"\u00e9t\u00e9";
    std::array<wchar_t, 6> buffer;
    buffer.fill(L'#');
    unsigned length = 0;
    EXPECT_EQ(copyIfSpace<wchar_t>(QX_SUCCESS, wide, buffer.data(), 3, length), QX_ERROR_LENGTH);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_EQ(copyIfSpace<wchar_t>(QX_SUCCESS, wide, buffer.data(), 6, length), QX_SUCCESS);
    EXPECT_EQ(std::wstring(buffer.data()), wide);
    // The capacity was 6, but only indices 0 to 3 are written. The overload without a length would
    // have zeroed indices 4 and 5 too.
    EXPECT_EQ(buffer[4], L'#');
  }
}

TEST(StringNCopy, PadsWithZerosAndStopsAtTheBound) {
  std::array<char, 8> out;
  out.fill('#');
  stringNCopy(out.data(), "ab", 6);
  // The length is given because the expected text holds NULs; without it the string would end
  // after "ab". Two letters and four zeros make up the bound of 6, and the last two bytes stay.
  EXPECT_EQ(std::string(out.data(), 8), std::string("ab\0\0\0\0##", 8));
  out.fill('#');
  stringNCopy(out.data(), "abcdefghij", 4);
  // A text that reaches the bound gets no terminator, as with strncpy, so a caller that needs one
  // must keep room for it.
  EXPECT_EQ(std::string(out.data(), 8), "abcd####");
  std::array<wchar_t, 4> wide;
  wide.fill(L'#');
  stringNCopy(wide.data(), L"x", 3);
  EXPECT_EQ(std::wstring(wide.data(), 4), std::wstring(L"x\0\0#", 4));
}

TEST(AsciizLenSafe, MeasuresUpToTheFirstNulOrTheLimit) {
  EXPECT_EQ(asciizLenSafe(nullptr), 0u);
  EXPECT_EQ(asciizLenSafe(""), 0u);
  EXPECT_EQ(asciizLenSafe("abc\0def"), 3u);
  // Longer than the limit, so the scan ends by its limit and stays inside the vector. A result of
  // 65536 means that no NUL was found; with one at index 65535, the last position looked at, the
  // result is 65535.
  std::vector<char> noNul(70000, 'x');
  EXPECT_EQ(asciizLenSafe(noNul.data()), 65536u);
  noNul[65535] = '\0';
  EXPECT_EQ(asciizLenSafe(noNul.data()), 65535u);
}

TEST(ConnectionHolder, AHandleIsKnownWhileRegistered) {
  auto holder = std::make_shared<ConnectionHolder>();
  EXPECT_TRUE(holder->checkMagic());
  auto* const handle = registerConnectionHolder(holder);
  EXPECT_NE(static_cast<void*>(handle), static_cast<void*>(holder.get())) << "a handle is not an address";
  EXPECT_EQ(toConnectionHolder(handle), holder);
  EXPECT_EQ(unregisterConnectionHolder(handle), holder);
  EXPECT_EQ(toConnectionHolder(handle), nullptr);
  // Ending a handle twice is answered with null, which lets a caller tell the second attempt from
  // the first.
  EXPECT_EQ(unregisterConnectionHolder(handle), nullptr);
  // The magic word alone makes no handle.
  EXPECT_EQ(toConnectionHolder(reinterpret_cast<QXConnectionProxy*>(holder.get())), nullptr);
  EXPECT_EQ(toConnectionHolder(nullptr), nullptr);
}

// Destruction clears the magic word first; the storage is kept alive here so
// that the word can be read afterwards.
TEST(ConnectionHolder, DestructionClearsTheMagicWord) {
  // Placement new in a local array lets the destructor run without giving the memory back.
  alignas(ConnectionHolder) unsigned char storage[sizeof(ConnectionHolder)];
  auto* holder = new (storage) ConnectionHolder();
  holder->session();
  holder->~ConnectionHolder();
  std::uint32_t first;
  // Reads the first four bytes, so the test depends on the magic word lying at the very start of
  // the holder. Copying bytes avoids using the destroyed object through its type.
  std::memcpy(&first, storage, sizeof first);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(toConnectionHolder(reinterpret_cast<QXConnectionProxy*>(storage)), nullptr);
}

TEST(ConnectionHolder, GetLastErrorNeedsRoomForTheTerminator) {
  ConnectionHolder holder;
  std::array<char, 8> buffer;
  buffer.fill('#');
  // Even an empty error text needs one byte for its terminator.
  EXPECT_THROW(holder.getLastError(buffer.data(), 0), ApiLengthException);
  holder.getLastError(buffer.data(), 4);
  // The given size is filled with zeros, four bytes here, and the fifth is left alone.
  EXPECT_EQ(std::string(buffer.data(), 5), std::string("\0\0\0\0#", 5));
  holder.setLastError(std::string("abcde"));
  // Five characters need six bytes. An error text that does not fit throws and is not truncated.
  EXPECT_THROW(holder.getLastError(buffer.data(), 5), ApiLengthException);
  holder.getLastError(buffer.data(), 6);
  EXPECT_STREQ(buffer.data(), "abcde");
}

TEST(ConnectionHolder, DemodulatorVectorRecordsAreKeptByPath) {
  ConnectionHolder holder;
  auto& first = holder.rhvDemodVectorData("/dev1234/demods/0/sample");
  // Compares addresses, not contents: asking again for a path must give the same record, so that
  // what was stored in it is found again.
  EXPECT_EQ(&holder.rhvDemodVectorData("/dev1234/demods/0/sample"), &first);
  EXPECT_NE(&holder.rhvDemodVectorData("/dev1234/demods/1/sample"), &first);
}

class Barrier : public ::testing::Test {
 protected:
  // Without this the handle would stay registered after its test has ended.
  ~Barrier() override { unregisterConnectionHolder(handle_); }
  QXConnectionProxy* handle() { return handle_; }

  // Must stay the first member: the reference and the handle below are initialised from it, in the
  // order of declaration.
  std::shared_ptr<ConnectionHolder> const shared_ = std::make_shared<ConnectionHolder>();
  ConnectionHolder& holder = *shared_;
  QXConnectionProxy* const handle_ = registerConnectionHolder(shared_);
};

TEST_F(Barrier, AnInvalidHandleRunsNothingAndMakesNoSession) {
  bool ran = false;
  auto work = [&](ApiSession&) { ran = true; };
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(nullptr, work, true), QX_ERROR_CONNECTION);
  char notAHandle[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(reinterpret_cast<QXConnectionProxy*>(notAHandle), work, true),
            QX_ERROR_CONNECTION);
  EXPECT_FALSE(ran);
  EXPECT_EQ(std::string(notAHandle, 4), "abcd");
  // A session is made only when work runs on a valid handle, so the fixture's own holder has none
  // yet.
  EXPECT_FALSE(holder.hasSession());
}

TEST_F(Barrier, FailuresBecomeCodesAndTheLastErrorUntilTheNextSuccess) {
  // What is thrown picks the code, and its what() becomes the last error. An int has no what() and
  // gets the fixed text; an exception thrown through the Boost macro gives its bare message,
  // without the place of the throw.
  struct Case {
    std::function<void()> fail;
    QXResult_enum code;
    std::string text;
  } const cases[] = {
      {[] { throw std::runtime_error("plain failure"); }, QX_ERROR_GENERAL, "plain failure"},
      {[] { throw std::bad_alloc(); }, QX_ERROR_MALLOC, "std::bad_alloc"},
      {[] { throw 42; }, QX_ERROR_GENERAL, "Unknown error"},
      {[] { BOOST_THROW_EXCEPTION(Exception("system failure")); }, QX_ERROR_GENERAL, "system failure"},
      {[] { BOOST_THROW_EXCEPTION(ApiLengthException()); }, QX_ERROR_LENGTH, ApiLengthException().what()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apiExceptionBarrier<ApiSession>(handle(), [&](ApiSession&) { c.fail(); }, true), c.code);
    EXPECT_EQ(holder.lastError(), c.text);
    // The success clears the text, so each case starts from an empty last error and cannot pass on
    // the text of the one before.
    EXPECT_EQ(apiExceptionBarrier<ApiSession>(handle(), [](ApiSession&) {}, true), QX_SUCCESS);
    EXPECT_EQ(holder.lastError(), "");
  }
  EXPECT_TRUE(holder.hasSession());
}

TEST_F(Barrier, WithoutKeepingErrorsTheLastErrorStays) {
  holder.setLastError(std::string("earlier"));
  // The last argument turns off only the keeping of the text; the exception is still caught and
  // turned into its code.
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(handle(), [](ApiSession&) { throw std::runtime_error("x"); }, false),
            QX_ERROR_GENERAL);
  EXPECT_EQ(holder.lastError(), "earlier");
}

// A session that never connected refuses operations with a text of its own.
TEST_F(Barrier, AnUnbuiltSessionRefusesWithAText) {
  double value = 0;
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(handle(), [&](ApiSession& s) { value = s.getDouble("/a/b"); }, true),
            QX_ERROR_GENERAL);
  EXPECT_NE(holder.lastError(), "");
  // The assignment is reached only if getDouble returns, so the unchanged 0 shows that it threw.
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace tolva
