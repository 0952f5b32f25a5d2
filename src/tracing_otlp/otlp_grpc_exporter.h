#pragma once

// The export of spans to an OTLP collector over gRPC. This header names no gRPC
// or protobuf type, so that the code that makes an exporter does not compile them.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tracing/span_exporter.h"
#include "base/tracing/span_processor.h"

namespace tolva::tracing {

struct OtlpGrpcExporterOptions {
  // "host:port", without a scheme.
  std::string endpoint = "localhost:4317";
  // TLS with the CA certificates of the file, or of the text, or gRPC's default roots when both are empty.
  bool useSslCredentials = false;
  std::string sslCredentialsCacertPath;
  std::string sslCredentialsCacertAsString;
  // The deadline of each export call.
  std::chrono::milliseconds timeout{10000};
  // Sent as headers with each call (keys in lower case, as HTTP/2 requires).
  std::multimap<std::string, std::string> metadata;
  // Put in front of gRPC's own user agent when not empty.
  std::string userAgent;
};

// Sends each batch as one TraceService/Export call. A failed call (no collector,
// a deadline passed, a refusal) fails the export and is logged once per five
// seconds with the endpoint and gRPC's status; from then on a thread of the
// exporter keeps the channel connecting, at least once a second, until it is
// ready, so that a collector that comes up later, or back, gets the next batch.
// shutdown() waits for a call in flight up to its time-out and then cancels it.
class OtlpGrpcExporter : public SpanExporter {
 public:
  // Throws when the CA certificate file cannot be read.
  explicit OtlpGrpcExporter(OtlpGrpcExporterOptions options = {});
  ~OtlpGrpcExporter() override;

  ExportResult exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) override;
  // Waits for a call in flight; false when the time-out passed first.
  bool forceFlush(std::chrono::microseconds timeout) override;
  bool shutdown(std::chrono::microseconds timeout) override;

  OtlpGrpcExporterOptions const& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Batches of at most 512 spans from a queue of 2048, every 5000 ms, to an OTLP
// collector on localhost:4317.
std::unique_ptr<SpanProcessor> makeDefaultSpanProcessor();

}  // namespace tolva::tracing
