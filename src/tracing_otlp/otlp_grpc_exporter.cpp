#include "tracing_otlp/otlp_grpc_exporter.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/logging/logger_throttle.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tracing_otlp/otlp_request.h"

namespace tolva::tracing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

constexpr std::chrono::seconds logPeriod{5};
// While no collector listens, gRPC retries the connection at growing intervals; capped at a second,
// so that a collector that listens again is connected within about a second.
constexpr int initialReconnectMs = 200;
constexpr int maxReconnectMs = 1000;
// Each wait of the reconnection watch: the longest a shutdown waits for the watch to end.
constexpr std::chrono::milliseconds reconnectWatchStep{100};
// gRPC's least time for one connection attempt (GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, despite its
// name); its own default. Never shorter than an export's time-out: a collector that a call can
// reach within its deadline is reached by the first call, however slow its link.
constexpr std::chrono::milliseconds minConnectTimeout{20000};

int connectTimeoutMs(std::chrono::milliseconds exportTimeout) {
  auto const timeout = std::max(exportTimeout, minConnectTimeout);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
}

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    throw Exception("Tracing: cannot read the CA certificate file '" + path + "'.");
  }
  return text.str();
}

std::shared_ptr<grpc::ChannelCredentials> credentialsFor(OtlpGrpcExporterOptions const& options) {
  if (!options.useSslCredentials) {
    return grpc::InsecureChannelCredentials();
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = !options.sslCredentialsCacertPath.empty() ? readFile(options.sslCredentialsCacertPath)
                                                                 : options.sslCredentialsCacertAsString;
  return grpc::SslCredentials(ssl);
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

struct OtlpGrpcExporter::Impl {
  explicit Impl(OtlpGrpcExporterOptions o) : options(std::move(o)) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, initialReconnectMs);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, connectTimeoutMs(options.timeout));
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, maxReconnectMs);
    if (!options.userAgent.empty()) {
      arguments.SetUserAgentPrefix(options.userAgent);
    }
    channel = grpc::CreateCustomChannel(options.endpoint, credentialsFor(options), arguments);
    stub = collector::TraceService::NewStub(channel);
  }

  // gRPC retries a failed connection by itself, but it completes an attempt only while a thread
  // waits on the channel, and a call on a failed channel fails at once rather than wait. Without
  // such a thread, an attempt to a collector that listens again waited for gRPC's backup poll,
  // every 5 s. So after a failed call a thread of the exporter waits on the channel until it is
  // ready again.
  void watchReconnection() {
    std::lock_guard lock(mutex);
    if (shutDown) {
      return;
    }
    reconnecting = true;
    if (!watcher.joinable()) {
      watcher = std::thread([this] { watch(); });
    }
    watchWake.notify_all();
  }

  void watch() {
    std::unique_lock lock(mutex);
    while (!shutDown) {
      if (!reconnecting) {
        watchWake.wait(lock, [this] { return shutDown || reconnecting; });
        continue;
      }
      lock.unlock();
      auto const state = channel->GetState(/*try_to_connect=*/true);
      if (state != GRPC_CHANNEL_READY) {
        channel->WaitForStateChange(state, std::chrono::system_clock::now() + reconnectWatchStep);
      }
      lock.lock();
      if (state == GRPC_CHANNEL_READY) {
        reconnecting = false;
      }
    }
  }

  // After shutDown was set.
  void stopWatch() {
    std::thread ending;
    {
      std::lock_guard lock(mutex);
      TOLVA_ASSERT(shutDown || !watcher.joinable(), "the reconnection watch ends with the exporter's shutdown");
      ending = std::move(watcher);
    }
    watchWake.notify_all();
    if (ending.joinable()) {
      ending.join();
    }
  }

  // One line per period and endpoint, whatever the status: a collector that
  // stays away fails every batch alike.
  void logFailure(std::string const& what) const {
    if (logging::detail::LoggerThrottle(logPeriod).let("Tracing export failure " + options.endpoint)) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "Tracing: the export of spans to '" << options.endpoint << "' failed: " << what;
    }
  }

  // Waits until no call is in flight; false when the time-out passed first.
  bool waitIdle(std::unique_lock<std::mutex>& lock, std::chrono::microseconds timeout) {
    auto const idle = [this] { return inFlight == nullptr; };
    if (timeout >= std::chrono::hours(24 * 365)) {
      callDone.wait(lock, idle);
      return true;
    }
    return callDone.wait_for(lock, timeout, idle);
  }

  OtlpGrpcExporterOptions const options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collector::TraceService::Stub> stub;
  std::mutex exportMutex;
  std::mutex mutex;
  std::condition_variable callDone;
  grpc::ClientContext* inFlight = nullptr;
  bool shutDown = false;
  // Set by a failed call, cleared by the watch once the channel is ready.
  bool reconnecting = false;
  std::condition_variable watchWake;
  // Started by the first failed call.
  std::thread watcher;
};

OtlpGrpcExporter::OtlpGrpcExporter(OtlpGrpcExporterOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

OtlpGrpcExporter::~OtlpGrpcExporter() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shutDown = true;
  }
  impl_->stopWatch();
}

OtlpGrpcExporterOptions const& OtlpGrpcExporter::options() const { return impl_->options; }

ExportResult OtlpGrpcExporter::exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) {
  auto& impl = *impl_;
  if (spans.empty()) {
    return ExportResult::success;
  }
  auto const request = otlp::makeExportRequest(spans);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + impl.options.timeout);
  for (auto const& [key, value] : impl.options.metadata) {
    context.AddMetadata(lowerCase(key), value);
  }
  // One call at a time, so that shutdown() knows the call it may have to cancel.
  std::lock_guard exporting(impl.exportMutex);
  {
    std::lock_guard lock(impl.mutex);
    if (impl.shutDown) {
      return ExportResult::failure;
    }
    impl.inFlight = &context;
  }
  collector::ExportTraceServiceResponse response;
  grpc::Status const status = impl.stub->Export(&context, request, &response);
  {
    std::lock_guard lock(impl.mutex);
    impl.inFlight = nullptr;
  }
  impl.callDone.notify_all();
  if (!status.ok()) {
    impl.watchReconnection();
    std::ostringstream what;
    what << "gRPC status " << status.error_code() << " (" << status.error_message() << ").";
    impl.logFailure(what.str());
    return ExportResult::failure;
  }
  if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
    // Some spans did not arrive: not a success, though the collector took the rest.
    impl.logFailure("the collector rejected " + std::to_string(response.partial_success().rejected_spans()) + " of " +
                    std::to_string(spans.size()) + " spans (" + response.partial_success().error_message() + ").");
    return ExportResult::failure;
  }
  return ExportResult::success;
}

bool OtlpGrpcExporter::forceFlush(std::chrono::microseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->waitIdle(lock, timeout);
}

bool OtlpGrpcExporter::shutdown(std::chrono::microseconds timeout) {
  auto& impl = *impl_;
  bool idle = true;
  {
    std::unique_lock lock(impl.mutex);
    impl.shutDown = true;
    idle = impl.waitIdle(lock, timeout);
    if (!idle) {
      // Past the time-out: the call in flight is cancelled, and ends at once.
      impl.inFlight->TryCancel();
      impl.callDone.wait(lock, [&] { return impl.inFlight == nullptr; });
    }
  }
  impl.stopWatch();
  return idle;
}

std::unique_ptr<SpanProcessor> makeDefaultSpanProcessor() {
  OtlpGrpcExporterOptions options;
  options.endpoint = "localhost:4317";
  return std::make_unique<BatchSpanProcessor>(std::make_unique<OtlpGrpcExporter>(options),
                                              BatchSpanProcessorOptions{2048, std::chrono::milliseconds(5000), 512});
}

}  // namespace tolva::tracing
