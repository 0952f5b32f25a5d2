/*
 * Sends spans through a provider and a batch processor into an exporter, then reads what was
 * exported to check names, parents, resources, status and loss. Most tests keep a shared handle on
 * the exporter's in-memory store, because the exporter itself moves into the processor and the
 * processor into the provider. A span shows up in that store only after it has ended and a flush
 * or a released provider has pushed it out, so the tests end, flush and then read. Some tests use
 * the process-wide provider through a fixture that resets it, others build a provider of their
 * own. The active span belongs to a thread, not to the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/logging/logger_throttle.h"
#include "base/tracing/trace_provider.h"
#include "support/log_capture.h"

namespace tolva::tracing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The store in data is shared with the exporter inside processor, so it stays readable once the
// processor has been moved into a provider and even after that provider is gone.
struct Recorder {
  std::shared_ptr<InMemorySpanData> data;
  std::unique_ptr<SpanProcessor> processor;
};

Recorder makeRecorder() {
  auto exporter = std::make_unique<InMemorySpanExporter>();
  // Taken before the exporter is moved away below; after the move the local pointer is null.
  auto data = exporter->data();
  // A long delay: spans reach the exporter only through a flush.
  return {data, std::make_unique<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorOptions{2048, 60s, 512})};
}

// Leaves the process-wide provider switched off for the next test.
class TracingTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test body early, so the check that tracing is off holds in
  // whichever order the tests run.
  void TearDown() override { TraceProvider::getInstance().disable(); }
};

// With fail set, the exception leaves while span is in scope, so unwinding runs its destructor and
// the span ends just as it does on a normal return.
void tracedCall(bool fail) {
  ScopedSpan span("tolva.core", "qxDAQServer.getDouble()");
  if (fail) {
    throw std::runtime_error("device gone");
  }
}

TEST_F(TracingTest, NothingIsRecordedWhileTracingIsOff) {
  auto& provider = TraceProvider::getInstance();
  ASSERT_FALSE(provider.isEnabled());
  provider.forceFlush();  // nothing configured or switched off: nothing to do
  provider.shutdown();
  { ScopedSpan span("tolva.core", "qxDAQServer.sync()"); }
  EXPECT_EQ(getActiveSpan(), nullptr);

  auto recorder = makeRecorder();
  auto data = recorder.data;
  provider.configure(std::move(recorder.processor), getDefaultMeridanResource());
  // configure() by itself leaves tracing on, as the tests that never call enable() rely on.
  // Switching it off here gives the state under test: configured, yet not recording.
  provider.disable();
  tracedCall(false);
  provider.enable();
  provider.forceFlush();
  // The one call so far ran while tracing was off. Neither the later enable() nor the flush brings
  // it back, so the state during the call decides, not the state at the flush.
  EXPECT_TRUE(data->spans().empty());
  tracedCall(false);
  provider.forceFlush();
  EXPECT_EQ(data->spans().size(), 1u);
  // Switched off with a span still queued: the flush sends it all the same.
  tracedCall(false);
  provider.disable();
  EXPECT_TRUE(provider.forceFlush());
  EXPECT_EQ(data->spans().size(), 2u);
}

TEST_F(TracingTest, SpansEndWhenTheCallReturnsOrThrows) {
  auto recorder = makeRecorder();
  auto data = recorder.data;
  TraceProvider::getInstance().configure(std::move(recorder.processor), getDefaultMeridanResource());
  tracedCall(false);
  EXPECT_THROW(tracedCall(true), std::runtime_error);
  EXPECT_EQ(getActiveSpan(), nullptr);
  TraceProvider::getInstance().forceFlush();

  auto const spans = data->spans();
  // An ASSERT, because the code below indexes both spans.
  ASSERT_EQ(spans.size(), 2u);
  for (auto const& span : spans) {
    EXPECT_EQ(span.name, "qxDAQServer.getDouble()");
    EXPECT_EQ(span.scopeName, "tolva.core");
    // One of the two spans belongs to the call that threw. An exception passing through a
    // ScopedSpan does not mark it as an error; the status stays unset unless someone sets it.
    EXPECT_EQ(span.status, StatusCode::unset);
    EXPECT_FALSE(span.parent.isValid());
    EXPECT_TRUE(span.context.isValid());
    ASSERT_TRUE(span.resource);
    EXPECT_EQ(std::get<std::string>(span.resource->attributes.at("service.name")), "meridan");
    EXPECT_EQ(std::get<std::string>(span.resource->attributes.at("service.namespace")), "tolva");
  }
  // Neither call ran inside another span, so each one starts a trace of its own.
  EXPECT_NE(spans[0].context.traceIdHex(), spans[1].context.traceIdHex());
}

TEST_F(TracingTest, NestedSpansAreParentAndChild) {
  auto recorder = makeRecorder();
  auto data = recorder.data;
  TraceProvider::getInstance().configure(std::move(recorder.processor), {});
  {
    // The size is written as std::int64_t on purpose: the attribute value is a variant, and the
    // std::get further down throws if another alternative was stored.
    ScopedSpan outer("tolva.core", "compile_wavl()",
                     {{"compileWavl.wavlCode.sizeBytes", std::int64_t{12}}, {"compileWavl.device.type", "DEV8"}});
    auto const outerSpan = getActiveSpan();
    {
      ScopedSpan inner("tolva.core", "inner");
      EXPECT_NE(getActiveSpan(), outerSpan);
    }
    EXPECT_EQ(getActiveSpan(), outerSpan);  // closing the inner span makes the outer current again
    // Other threads run outside the span.
    std::thread([] { EXPECT_EQ(getActiveSpan(), nullptr); }).join();
  }
  TraceProvider::getInstance().forceFlush();
  auto const spans = data->spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are stored in the order they end, not in the order they start. The inner scope closes
  // first, so it comes at index 0.
  auto const& inner = spans[0];
  auto const& outer = spans[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(outer.name, "compile_wavl()");
  EXPECT_EQ(inner.parent.spanIdHex(), outer.context.spanIdHex());
  EXPECT_EQ(inner.context.traceIdHex(), outer.context.traceIdHex());
  EXPECT_EQ(std::get<std::int64_t>(outer.attributes.at("compileWavl.wavlCode.sizeBytes")), 12);
  EXPECT_EQ(std::get<std::string>(outer.attributes.at("compileWavl.device.type")), "DEV8");
}

// These spans come from no provider; only pointer identity matters. The test shows that a token
// removes its own span from wherever it sits in the context, rather than popping whatever is on
// top.
TEST(TracingContext, TokensReleasedOutOfOrderOrOnAnotherThread) {
  auto const a = std::make_shared<Span>();
  auto const b = std::make_shared<Span>();
  auto tokenA = attachSpan(a);
  auto tokenB = attachSpan(b);
  EXPECT_EQ(getActiveSpan(), b);
  tokenA.reset();  // released below b: b stays the active span
  EXPECT_EQ(getActiveSpan(), b);
  tokenB.reset();  // a, released already, does not come back
  EXPECT_EQ(getActiveSpan(), nullptr);

  auto tokenC = attachSpan(a);
  // Written by the other thread and read here only after join(), which orders the two accesses
  // without a lock.
  std::shared_ptr<Span> seenThere;
  std::thread([&] {
    auto own = attachSpan(b);
    tokenC.reset();  // a span attached on the main thread, released here
    seenThere = getActiveSpan();
  }).join();
  EXPECT_EQ(seenThere, b);  // this thread's own context is untouched
  // The main thread had a as its active span through tokenC. The release on the other thread took
  // effect here, in the context where the token was made.
  EXPECT_EQ(getActiveSpan(), nullptr);
}

TEST_F(TracingTest, ASecondConfigureSendsLaterSpansToTheNewProcessor) {
  auto first = makeRecorder();
  auto second = makeRecorder();
  auto firstData = first.data;
  auto secondData = second.data;
  auto& provider = TraceProvider::getInstance();
  provider.configure(std::move(first.processor), {});  // an earlier test's provider is released at once
  tracedCall(false);
  // Keeping the returned pointer delays the release of the first provider. Its one span is still
  // queued, since the flush below reaches only the current provider, so firstData goes from 0 to 1
  // at the reset().
  auto replaced = provider.configure(std::move(second.processor), {});
  tracedCall(false);
  provider.forceFlush();
  EXPECT_EQ(secondData->spans().size(), 1u);
  // The caller holds the first provider; released, it sends what it queued.
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(firstData->spans().empty());
  replaced.reset();
  EXPECT_EQ(firstData->spans().size(), 1u);
}

TEST(BatchSpanProcessor, ExportsInBatchesAndDropsWhatDoesNotFit) {
  auto exporter = std::make_unique<InMemorySpanExporter>();
  auto data = exporter->data();
  TracerProvider provider(
      std::make_unique<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorOptions{4, 60s, 2}), {});
  auto tracer = provider.getTracer("scope");
  // The export thread may take a full batch early; anything beyond the queue's room is dropped.
  for (int i = 0; i < 100; ++i) {
    tracer->startSpan("s" + std::to_string(i))->end();
  }
  EXPECT_FALSE(provider.forceFlush());  // the dropped spans ended before the flush
  auto const exported = data->spans().size();
  // How many of the 100 spans get through depends on timing: the queue holds 4, and the export
  // thread may free room in batches of 2 during the loop. Only the bounds are certain, so later
  // checks count from exported.
  EXPECT_GE(exported, 4u);
  EXPECT_LT(exported, 100u);
  // The next flush answers for the spans since this one.
  tracer->startSpan("fits")->end();
  EXPECT_TRUE(provider.forceFlush());
  EXPECT_EQ(data->spans().size(), exported + 1);
  provider.shutdown();
  // After shutdown() a span can still be started and ended without an error, but it is not
  // exported.
  tracer->startSpan("late")->end();
  EXPECT_EQ(data->spans().size(), exported + 1);
}

TEST(BatchSpanProcessor, AFailingExportLosesOnlyItsBatch) {
  // Fails on the first export by throwing instead of returning a result, then behaves like its
  // base class. The processor has to catch the exception, turn it into a false flush and keep its
  // export thread usable.
  struct Flaky : InMemorySpanExporter {
    int calls = 0;
    ExportResult exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) override {
      if (++calls == 1) throw std::runtime_error("collector gone");
      return InMemorySpanExporter::exportSpans(spans);
    }
  };
  auto exporter = std::make_unique<Flaky>();
  auto data = exporter->data();
  TracerProvider provider(std::make_unique<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorOptions{}), {});
  auto tracer = provider.getTracer("scope");
  // The throttle's state is static and outlives a test, so it is cleared before the message
  // expected below. The capture has to exist before the failing flush for the same message to be
  // seen.
  logging::detail::LoggerThrottle::clear();
  testing::LogCapture capture;
  tracer->startSpan("lost")->end();
  EXPECT_FALSE(provider.forceFlush());  // the flush says that its export failed
  tracer->startSpan("kept")->end();
  EXPECT_TRUE(provider.forceFlush());
  auto const spans = data->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "kept");
  // And the log counts the span lost.
  std::vector<std::string> told;
  for (auto const& message : capture.messages()) {
    if (message.find("dropped") != std::string::npos) told.push_back(message);
  }
  // ElementsAre demands exactly one such message: the loss is reported once, and the successful
  // second flush adds nothing.
  EXPECT_THAT(told, ::testing::ElementsAre("Tracing: 1 ended spans were dropped unexported: their export failed."));
}

TEST(TracingExporters, OstreamWritesEachSpan) {
  // Declared outside the block so that it outlives the exporter, which writes into this very
  // stream.
  std::ostringstream out;
  {
    TracerProvider provider(std::make_unique<BatchSpanProcessor>(std::make_unique<OstreamSpanExporter>(out),
                                                                 BatchSpanProcessorOptions{}),
                            Resource::create(getDefaultMeridanResource()));
    auto span = provider.getTracer("tolva.core")->startSpan("qxDAQServer.poll()", {{"flag", true}});
    span->addEvent("received", {{"count", std::int64_t{3}}});
    span->setStatus(StatusCode::error, "timeout");
    span->end();
    provider.forceFlush();
  }
  auto const text = out.str();
  EXPECT_THAT(text, HasSubstr("name          : qxDAQServer.poll()"));
  EXPECT_THAT(text, HasSubstr("\tflag: true"));
  // Indentation shows ownership: attributes of the span have one tab, attributes of an event
  // inside it have two.
  EXPECT_THAT(text, HasSubstr("\t\tcount: 3"));
  EXPECT_THAT(text, HasSubstr("status        : Error"));
  EXPECT_THAT(text, HasSubstr("\tservice.name: meridan"));
  EXPECT_THAT(text, HasSubstr("parent_span_id: 0000000000000000"));
}

}  // namespace
}  // namespace tolva::tracing
