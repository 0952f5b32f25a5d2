/*
 * Checks how Cap'n Proto values and replies become client types, and how client vectors are
 * written into a message. Most tests build their input by hand, with OneValue for one value or the
 * fixture's makeResponse for a whole reply, so no server takes part. The lazy-event tests also
 * need a kj event loop and a collector that keeps the reply while events read from it. The last
 * test leaves messages aside and merges the outcomes of a transaction's entries into one result.
 */
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "base/errors/client_exceptions.h"
#include "kernel/capnp_api_deserializer.h"
#include "kernel/capnp_api_serializer.h"
#include "kernel/set_outcomes.h"
#include "kernel_fixture.h"

namespace tolva::kernel_test {
namespace {

using kernel::CapnpApiDeserializer;
using tolva_capnp::AnnotatedValue;
using tolva_capnp::Session;

// One annotated value on its own message.
class OneValue {
 public:
  // The defaults recur in the expected warning and refusal texts and in the check for timestamp
  // 77, so a change here must be made there too.
  explicit OneValue(std::string const& path = "/dev1234/demods/0/rate", std::uint64_t timestamp = 77)
      : value_(message_.initRoot<AnnotatedValue>()) {
    value_.getMetadata().setPath(path);
    value_.getMetadata().setTimestamp(timestamp);
  }
  // Each call begins a fresh Value and drops what an earlier call had set; fill the builder from
  // one call.
  tolva_capnp::Value::Builder value() { return value_.initValue(); }
  // The reader points into message_ and is valid only while this object lives.
  AnnotatedValue::Reader reader() { return value_.asReader(); }

 private:
  // Declared before value_, whose initializer already allocates its root in this message.
  capnp::MallocMessageBuilder message_;
  AnnotatedValue::Builder value_;
};

// `e` must hold an exception, as rethrowing a null pointer is undefined. No return follows the
// catch because rethrow_exception leaves only by throwing; a type outside std::exception passes
// through to the caller.
std::string messageOf(std::exception_ptr const& e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& ex) {
    return ex.what();
  }
}

// The halves tell the rounding modes apart: half away from zero gives -3 and 3, where truncation
// or rounding to even would give -2 and 2.
TEST(KernelConversions, DoubleReadAsIntegerRoundsHalfAwayAndWarnsOnLostPrecision) {
  struct Case {
    double value;
    long expected;
    char const* warning;  // nullptr: none
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  Case const cases[] = {
      {-2.5, -3, "Getting the double value -2.500000 from path '/dev1234/demods/0/rate' as an integer loses precision."},
      {2.5, 3, "Getting the double value 2.500000 from path '/dev1234/demods/0/rate' as an integer loses precision."},
      {3.0, 3, nullptr},
      // No integer stands for these: 0 or the nearest limit, and the warning.
      {nan, 0, "Getting the double value nan from path '/dev1234/demods/0/rate' as an integer loses precision."},
      {1e300, std::numeric_limits<long>::max(), "Getting the double value"},
      {-1e300, std::numeric_limits<long>::min(), "Getting the double value"},
  };
  for (auto const& c : cases) {
    // A capture for each case, so the counts below cover one conversion and not the cases before
    // it.
    testing::LogCapture log;
    OneValue v;
    v.value().setDouble(c.value);
    EXPECT_EQ(CapnpApiDeserializer::convertTo<long>(v.reader()), c.expected) << c.value;
    auto const messages = log.messages();
    if (c.warning == nullptr) {
      // Searches for the common part of the warning, so that it is noticed whatever number it
      // prints.
      EXPECT_EQ(countContaining(messages, "loses precision"), 0u) << c.value;
    } else {
      // Exactly one warning for each conversion. The 1e300 rows match only the start of the text
      // and leave the printed digits open.
      EXPECT_EQ(countContaining(messages, c.warning), 1u) << c.value;
    }
  }
}

TEST(KernelConversions, NumbersAndUnsetValues) {
  OneValue big;
  // 2^53 + 1 = 9007199254740993 has no double of its own; it lies midway between two and goes to
  // the even one, 9007199254740992. The conversion accepts this loss instead of refusing.
  big.value().setInt64((std::int64_t{1} << 53) + 1);
  EXPECT_EQ(CapnpApiDeserializer::convertTo<double>(big.reader()), 9007199254740992.0);

  OneValue unset;  // no member set reads as int64 0
  unset.value();
  EXPECT_EQ(CapnpApiDeserializer::convertTo<long>(unset.reader()), 0);
  EXPECT_EQ(CapnpApiDeserializer::convertTo<double>(unset.reader()), 0.0);
  auto const outcome = CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(unset.reader());
  // Stops the test here on an empty optional, which the next line would otherwise dereference.
  ASSERT_TRUE(outcome.has_value());
  // Alternative 0 is the integer one, so the unset value arrives as an integer and not as an empty
  // outcome.
  EXPECT_EQ(outcome->index(), 0u);

  OneValue z;
  z.value().initComplex();  // parts missing read 0
  EXPECT_EQ(CapnpApiDeserializer::convertTo<std::complex<double>>(z.reader()), std::complex<double>(0, 0));

  // The time comes from the metadata, where OneValue put its default, and an integer value is
  // accepted for this type as well.
  auto const ts = CapnpApiDeserializer::convertTo<QXDoubleDataTS>(big.reader());
  EXPECT_EQ(ts.timestamp, 77u);
}

TEST(KernelConversions, RefusalsNameBothTypes) {
  // Each row pairs a value kind with a target type it cannot become. The std::function members
  // hide the differing template arguments, so one loop can run all rows.
  struct Case {
    std::function<void(tolva_capnp::Value::Builder)> fill;
    std::function<void(AnnotatedValue::Reader)> convert;
    std::string message;
  };
  // The text names the requested type first, and not always as the caller wrote it: double is
  // reported as QXDoubleDataTS and long as int64_t.
  auto const prefix = std::string("Cannot get the value at path '/dev1234/demods/0/rate' as a ");
  Case const cases[] = {
      {[](auto v) { v.initComplex().setReal(1); },
       [](auto r) { CapnpApiDeserializer::convertTo<double>(r); },
       prefix + "QXDoubleDataTS because it is of type tolva_capnp::Complex::Reader and the two types are incompatible"},
      {[](auto v) { v.initVectorData(); },
       [](auto r) { CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(r); },
       prefix + "std::vector<unsigned char> because it is of type tolva_capnp::VectorData::Reader and the two types "
                "are incompatible"},
      {[](auto v) { v.setInt64(1); },
       [](auto r) { CapnpApiDeserializer::convertTo<std::complex<double>>(r); },
       prefix + "std::complex<double> because it is of type int64_t and the two types are incompatible"},
      {[](auto v) { v.setString("x"); },
       [](auto r) { CapnpApiDeserializer::convertTo<long>(r); },
       prefix + "int64_t because it is of type capnp::Text::Reader and the two types are incompatible"},
      {[](auto v) { v.initVectorCntSamples(1); },
       [](auto r) { CapnpApiDeserializer::convertTo<double>(r); },
       prefix + "QXDoubleDataTS because it is of type capnp::List<tolva_capnp::CntSample, capnp::Kind::STRUCT>::Reader "
                "and the two types are incompatible"},
  };
  for (auto const& c : cases) {
    OneValue v;
    c.fill(v.value());
    try {
      c.convert(v.reader());
      // Reached only if the conversion returned. ADD_FAILURE records the failure without throwing,
      // so the remaining rows still run.
      ADD_FAILURE() << "no refusal for: " << c.message;
    } catch (ApiInternalException const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(KernelConversions, TextAsBytesAndOtherValuesAsSetOutcome) {
  OneValue abc;
  abc.value().setString("abc");
  // Three bytes for three characters: the text's terminating zero is not part of the result.
  EXPECT_EQ(CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(abc.reader()),
            (std::vector<unsigned char>{0x61, 0x62, 0x63}));
  // A text has no place among the integer, double and complex alternatives; the result is an empty
  // outcome, not an exception.
  EXPECT_FALSE(CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(abc.reader()).has_value());

  OneValue empty;
  empty.value().setString("");
  EXPECT_TRUE(CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(empty.reader()).empty());
}

TEST(KernelConversions, SyncTimestampFromThePathWhateverTheKind) {
  OneValue v("/dev1234/raw/stats/sync", 123456);
  // The value carries no data, so the serial 1234 can only come from the path's "dev1234" and the
  // time from the metadata.
  v.value().initNone();
  auto const sync = CapnpApiDeserializer::convertTo<SyncTimestamp>(v.reader());
  EXPECT_EQ(sync.device, DeviceSerial(1234));
  EXPECT_EQ(sync.timestamp, 123456u);
}

// Successes and errors alternate, so the parser has to go on past the first error to reach the
// last one.
void fillErrors(Session::SetValueResults::Builder results) {
  auto list = results.initResult(4);
  list[0].initOk().initValue().setDouble(1);
  list[1].initErr().setMessage("first failure");
  // getErr() returns the record begun above; a second initErr() would start a new one and lose the
  // message.
  list[1].getErr().setCode(0x8013);
  list[2].initOk().initValue().setDouble(2);
  list[3].initErr().setMessage("second failure");
  list[3].getErr().setCode(0x801F);
}

TEST(KernelConversions, SetReplyLogsEarlierErrorsAndThrowsTheLast) {
  testing::LogCapture log;
  try {
    CapnpApiDeserializer::parseResponse(makeResponse<Session::SetValueResults>(fillErrors));
    ADD_FAILURE() << "no exception";
  } catch (ApiServerException const& e) {
    EXPECT_EQ(e.code().value(), 0x801F);
    EXPECT_NE(std::string(e.what()).find("second failure"), std::string::npos);
  }
  // contains() compares whole entries, so the first error has to be logged as its bare message
  // text.
  EXPECT_TRUE(contains(log.messages(), "first failure"));
  EXPECT_FALSE(contains(log.messages(), "second failure"));

  // A lone error with code 0x4003 surfaces as the not-found type; the lazy events below keep the
  // same code as a plain server error.
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::SetValueResults>([](auto r) {
                 auto e = r.initResult(1)[0].initErr();
                 e.setCode(0x4003);
                 e.setMessage("/dev1234/nothing");
               })),
               ApiNotFoundException);
}

TEST(KernelConversions, MissingAndEmptyRepliesAreRefused) {
  testing::LogCapture log;
  // Missing lists and texts, and result lists with nothing to take.
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::ListNodesResults>([](auto) {})),
               ApiInternalException);
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::ListNodesJsonResults>([](auto) {})),
               ApiInternalException);
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::SetValueResults>([](auto) {})),
               ApiInternalException);
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::SubscribeResults>([](auto) {})),
               ApiInternalException);
  // The list is present here but holds no outcome to report, which a set reply may not do.
  EXPECT_THROW(CapnpApiDeserializer::parseResponse(
                   makeResponse<Session::SetValueResults>([](auto r) { r.initResult(0); })),
               ApiInternalException);
  // Taking the list out of an empty get reply succeeds; the refusal comes only when one value is
  // asked of it.
  auto const get = CapnpApiDeserializer::parseResponse(
      makeResponse<Session::GetValueResults>([](auto r) { r.initResult(0); }));
  EXPECT_THROW(CapnpApiDeserializer::parseResponse<QXDoubleDataTS>(get), ApiInternalException);
  // One entry for each of the six refusals above; more are allowed.
  EXPECT_GE(countContaining(log.messages(), "Server returned an empty response, which is not allowed"), 6u);

  // Present but empty is fine.
  EXPECT_TRUE(CapnpApiDeserializer::parseResponse(
                  makeResponse<Session::ListNodesResults>([](auto r) { r.initPaths(0); }))
                  .empty());
  // A subscribe reply with `err` but no record is a success.
  EXPECT_NO_THROW(CapnpApiDeserializer::parseResponse(makeResponse<Session::SubscribeResults>([](auto r) {
    r.initResult().initErr();
    // Takes the record away but leaves the union set to `err`, which is the state under test.
    r.getResult().disownErr();
  })));
}

TEST(KernelConversions, SetOutcomeCastsToTheCallersType) {
  using Outcome = CapnpApiDeserializer::SetOutcome;
  // The first in_place builds the optional, the index picks the variant's alternative: 0 integer,
  // 1 double, 2 complex.
  Outcome const d27(std::in_place, std::in_place_index<1>, 2.7);
  Outcome const dm27(std::in_place, std::in_place_index<1>, -2.7);
  Outcome const i5(std::in_place, std::in_place_index<0>, 5L);
  Outcome const z(std::in_place, std::in_place_index<2>, std::complex<double>(1, 2));
  Outcome const nan(std::in_place, std::in_place_index<1>, std::nan(""));
  Outcome const huge(std::in_place, std::in_place_index<1>, 1e300);
  // This cast truncates toward zero, 2.7 to 2 and -2.7 to -2, unlike convertTo<long>, which
  // rounds. NaN and out-of-range values do end as they do there: 0 and the nearest limit.
  EXPECT_EQ(castSetOutcomeTo<std::int64_t>(d27), 2);
  EXPECT_EQ(castSetOutcomeTo<std::int64_t>(dm27), -2);
  EXPECT_EQ(castSetOutcomeTo<std::int64_t>(nan), 0);
  EXPECT_EQ(castSetOutcomeTo<std::int64_t>(huge), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(castSetOutcomeTo<std::int64_t>(z), std::nullopt);
  EXPECT_EQ(castSetOutcomeTo<double>(i5), 5.0);
  // An integer widens to double but not to complex, and a complex does not narrow to an integer;
  // both give nullopt.
  EXPECT_EQ(castSetOutcomeTo<std::complex<double>>(i5), std::nullopt);
  EXPECT_EQ(castSetOutcomeTo<std::complex<double>>(z), std::complex<double>(1, 2));
  EXPECT_EQ(castSetOutcomeTo<double>(Outcome()), std::nullopt);
}

TEST(KernelConversions, SerializerWritesBytesAndTextVectors) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  CapnpApiSerializer::toCapnp(value, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(value.getVectorData().getVectorElementType(), 0);
  EXPECT_EQ(value.getVectorData().getData().size(), 3u);
  char const text[10] = {'a', 'b', 'c', 'd', 0, 'x', 'x', 'x', 'x', 'x'};
  // Copying stops at the zero at index 4, so 4 of the 10 bytes are written, without the
  // terminator. The call also replaces the vector written before.
  CapnpApiSerializer::toCapnp(value, text, QX_VECTOR_ELEMENT_TYPE_ASCIIZ, 10);
  EXPECT_EQ(value.getVectorData().getData().size(), 4u);
}

// The lazily converted events of one reply: an ok double and a not-found error.
capnp::Response<Session::GetValueResults> twoElementReply() {
  return makeResponse<Session::GetValueResults>([](auto r) {
    auto list = r.initResult(2);
    auto ok = list[0].initOk();
    ok.getMetadata().setPath("/dev1234/demods/0/rate");
    ok.getMetadata().setTimestamp(5);
    ok.initValue().setDouble(1674.0);
    auto err = list[1].initErr();
    err.setCode(0x4003);
    err.setMessage("/dev1234/nothing");
  });
}

TEST(KernelLazyEvents, OkElementFillsOneEventErrorElementFailsAsServerError) {
  // Declared before the collector and the events, so the loop outlives both.
  auto io = kj::setupAsyncIo();
  kj_asio::GarbageCollector collector;
  auto events = CapnpApiDeserializer::lazilyParseResponse(twoElementReply(), collector);
  ASSERT_EQ(events.size(), 2u);
  auto event = std::make_unique<QXEvent>();
  // An element has data until it is populated, and the error element is no exception.
  EXPECT_TRUE(events[1]->hasMoreData());

  events[0]->populate(*event);
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_FALSE(events[0]->hasMoreData());

  // A marker value: finding 0 afterwards proves that the failing populate() reset the field and
  // did not just leave it alone.
  event->valueType = 99;
  try {
    events[1]->populate(*event);
    ADD_FAILURE() << "no exception";
  } catch (ApiNotFoundException const&) {
    ADD_FAILURE() << "an error element is a server error, whatever its code";
  } catch (ApiServerException const& e) {
    EXPECT_EQ(e.code().value(), 0x4003);
  }
  EXPECT_EQ(event->valueType, 0u);

  // An empty list yields no events, while a missing list is refused.
  auto empty = CapnpApiDeserializer::lazilyParseResponse(
      makeResponse<Session::GetValueResults>([](auto r) { r.initResult(0); }), collector);
  EXPECT_TRUE(empty.empty());
  EXPECT_THROW(CapnpApiDeserializer::lazilyParseResponse(makeResponse<Session::GetValueResults>([](auto) {}), collector),
               ApiInternalException);
}

TEST(KernelLazyEvents, ReplyGoesBackToItsLoopAndOutlivedEventsFailCleanly) {
  auto io = kj::setupAsyncIo();
  // Held by pointer so that the test can end the collector while an event still refers to its
  // reply.
  auto collector = std::make_unique<kj_asio::GarbageCollector>();
  auto events = CapnpApiDeserializer::lazilyParseResponse(twoElementReply(), *collector);
  auto event = std::make_unique<QXEvent>();

  // Populated and released on another thread; the reply itself waits for
  // this loop.
  std::thread([&] {
    events[0]->populate(*event);
    events[0].reset();
  }).join();
  EXPECT_EQ(event->valueType, 32u);

  // The collector (with its connection) is gone: the event cannot read the
  // reply any more and says so.
  collector.reset();
  EXPECT_THROW(events[1]->populate(*event), ApiConnectionException);
  // Releasing the remaining event must work without its collector; the poll then runs what is
  // still queued while the loop exists.
  events.clear();
  io.waitScope.poll();
}

TEST(KernelTransactions, OutcomesOfSeveralFailures) {
  testing::LogCapture log;
  // Builds the entries of a transaction; a null exception pointer stands for a success with an
  // empty outcome.
  auto outcomes = [](std::vector<std::pair<std::string, std::exception_ptr>> entries) {
    // The capacity is fixed at the entry count, and the loop must add exactly that many before
    // finish().
    auto builder = kj::heapArrayBuilder<detail::MaybeSetOutcome>(entries.size());
    for (auto& [path, e] : entries) {
      builder.add(detail::MaybeSetOutcome{
          path, e ? utils::ts::ExceptionOr<SetOutcome>(e) : utils::ts::ExceptionOr<SetOutcome>(SetOutcome())});
    }
    return builder.finish();
  };
  auto const notFoundX = std::make_exception_ptr(ApiNotFoundException("x"));
  auto const serverY = std::make_exception_ptr(ApiServerException(QX_ERROR_READONLY, "y is read-only"));
  auto const notFoundZ = std::make_exception_ptr(ApiNotFoundException("z"));

  // The not-found paths are joined into one message in entry order, x then z, although another
  // kind of failure stands between them.
  auto const mixed = examineTransactionOutcome(outcomes({{"x", notFoundX}, {"y", serverY}, {"z", notFoundZ}}));
  ASSERT_TRUE(mixed.hasException());
  EXPECT_NE(messageOf(mixed.exception()).find("'x, z'"), std::string::npos) << messageOf(mixed.exception());

  auto const single = examineTransactionOutcome(outcomes({{"a", nullptr}, {"y", serverY}}));
  // Equal exception pointers refer to the same exception object, so a lone failure is handed on
  // unwrapped.
  EXPECT_EQ(single.exception(), serverY);

  EXPECT_TRUE(examineTransactionOutcome(outcomes({})).hasValue());
  // None of the three calls may log, not even the mixed one with its read-only failure.
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace tolva::kernel_test
