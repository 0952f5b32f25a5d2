#pragma once

// A stand-in OTLP trace collector for the tests: a gRPC server of the
// TraceService on 127.0.0.1 that keeps every request and the headers of the
// last call. It can hold the calls that arrive (until released, or until the
// caller cancels) to keep an export in flight. Header-only, so that the C++
// suite and the test-only Python module each compile it where they use it.

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tolva::testing {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

class OtlpTestCollector {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free port).
  explicit OtlpTestCollector(int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      throw std::runtime_error("OtlpTestCollector: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
  }

  ~OtlpTestCollector() { stop(); }

  OtlpTestCollector(OtlpTestCollector const&) = delete;
  OtlpTestCollector& operator=(OtlpTestCollector const&) = delete;

  // Stops listening, as a collector that goes away does, once the calls under way have ended (held ones are
  // released); what it received stays readable.
  void stop() {
    release();
    if (!stopped_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    stopped_ = true;
  }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<otlp_collector::ExportTraceServiceRequest> requests() const {
    std::lock_guard lock(service_.mutex);
    return service_.requests;
  }
  std::size_t spanCount() const {
    std::lock_guard lock(service_.mutex);
    std::size_t count = 0;
    for (auto const& request : service_.requests) {
      for (auto const& resource : request.resource_spans()) {
        for (auto const& scope : resource.scope_spans()) count += static_cast<std::size_t>(scope.spans_size());
      }
    }
    return count;
  }
  // The headers of the last call, keys in lower case.
  std::multimap<std::string, std::string> lastMetadata() const {
    std::lock_guard lock(service_.mutex);
    return service_.metadata;
  }
  // Calls that ended because their caller cancelled them or gave up.
  int cancelledCalls() const {
    std::lock_guard lock(service_.mutex);
    return service_.cancelled;
  }

  // From now on, each call is kept (after it was recorded) until release().
  void hold() {
    std::lock_guard lock(service_.mutex);
    service_.held = true;
  }
  void release() {
    {
      std::lock_guard lock(service_.mutex);
      service_.held = false;
    }
    service_.changed.notify_all();
  }
  // Waits up to `patience` until `count` calls have arrived.
  template <class Rep, class Period>
  bool waitForCalls(std::size_t count, std::chrono::duration<Rep, Period> patience) const {
    std::unique_lock lock(service_.mutex);
    return service_.changed.wait_for(lock, patience, [&] { return service_.requests.size() >= count; });
  }

 private:
  struct Service final : otlp_collector::TraceService::Service {
    grpc::Status Export(grpc::ServerContext* context, otlp_collector::ExportTraceServiceRequest const* request,
                        otlp_collector::ExportTraceServiceResponse* /*response*/) override {
      std::unique_lock lock(mutex);
      requests.push_back(*request);
      metadata.clear();
      for (auto const& [key, value] : context->client_metadata()) {
        metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      changed.notify_all();
      // gRPC tells of a cancelled call only when asked: look every few milliseconds while held.
      while (held) {
        if (context->IsCancelled()) {
          ++cancelled;
          changed.notify_all();
          return grpc::Status::CANCELLED;
        }
        changed.wait_for(lock, std::chrono::milliseconds(10));
      }
      return grpc::Status::OK;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<otlp_collector::ExportTraceServiceRequest> requests;
    std::multimap<std::string, std::string> metadata;
    bool held = false;
    int cancelled = 0;
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace tolva::testing
