#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "modules/datastream/attachments_container.h"

// A push-based pipeline of one thread. A producer owns a SourceDefinition and pushes values into it; a sink
// (any callable taking one value) is connected to a Source of that definition and the link lives until its
// ScopedConnection goes. A stage is a sink that owns the definition of its own output, so stages chain, and a
// push runs through every stage below before it returns. Nothing is queued, nothing is locked.
//
// Ownership runs downstream only: a definition owns its state, the state its one connection, the connection
// its sink, a stage its output definition. A scoped connection observes its link and owns its attachments; a
// stage hands out the source of its output with the scoped connection of its input link attached, so the last
// link of a chain holds every link above it.
namespace tolva::data_stream {

class ScopedConnection;

namespace detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // Destroys the sink; later pushes are dropped. Idempotent.
  virtual void disconnect() = 0;
};

template <class T>
class TypedConnection : public Connection {
 public:
  virtual void push(T value) = 0;
};

// The sink is held by value (a lambda, a stage moved in) or as a std::reference_wrapper (a sink owned
// elsewhere). Connected means the slot is engaged.
template <class T, class Sink>
class ConnectionImpl final : public TypedConnection<T> {
 public:
  explicit ConnectionImpl(Sink sink) : sink_(std::in_place, std::move(sink)) {}

  void push(T value) override {
    if (sink_) std::invoke(*sink_, std::move(value));
  }
  void disconnect() override { sink_.reset(); }
  bool connected() const { return sink_.has_value(); }

 private:
  std::optional<Sink> sink_;
};

template <class T>
class SourceState {
 public:
  virtual ~SourceState() = default;
  virtual ScopedConnection connect(std::shared_ptr<TypedConnection<T>> const& connection,
                                   AttachmentsContainer&& attachments) = 0;
};

template <class T>
class SourceDefinitionState final : public SourceState<T> {
 public:
  // Drops the value without a connection.
  void push(T value) const {
    if (connection_) connection_->push(std::move(value));
  }
  // Replaces (and so releases) the connection stored before.
  ScopedConnection connect(std::shared_ptr<TypedConnection<T>> const& connection,
                           AttachmentsContainer&& attachments) override;
  bool hasConnection() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<TypedConnection<T>> connection_;
};

}  // namespace detail

// Ends a link when it goes: disconnects the link it observes (if that still exists), then releases its
// attachments, last attached first. Move-only. A move assignment releases the target's attachments but does not
// disconnect the target's own link.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(std::weak_ptr<detail::Connection> connection, AttachmentsContainer attachments)
      : connection_(std::move(connection)), attachments_(std::move(attachments)) {}
  ScopedConnection(ScopedConnection const&) = delete;
  ScopedConnection& operator=(ScopedConnection const&) = delete;
  ScopedConnection(ScopedConnection&& other) noexcept
      : connection_(std::move(other.connection_)), attachments_(std::move(other.attachments_)) {}
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      connection_ = std::move(other.connection_);
      attachments_ = std::move(other.attachments_);
    }
    return *this;
  }
  ~ScopedConnection() {
    if (auto connection = connection_.lock()) connection->disconnect();
    attachments_.release();
  }

  AttachmentsContainer& attachments() { return attachments_; }
  // The link still exists (its definition holds it), connected or not.
  bool expired() const { return connection_.expired(); }

 private:
  std::weak_ptr<detail::Connection> connection_;
  AttachmentsContainer attachments_;
};

// What a sink connects to: the state of a definition and what must outlive the link made to it. Connected
// once: the attachments move into the scoped connection.
template <class T>
class Source {
 public:
  explicit Source(detail::SourceState<T>* state, AttachmentsContainer attachments = {})
      : state_(state), attachments_(std::move(attachments)) {}
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept = default;

  template <class Sink>
  ScopedConnection connect(Sink&& sink) {
    using Held = std::decay_t<Sink>;
    auto connection = std::make_shared<detail::ConnectionImpl<T, Held>>(std::forward<Sink>(sink));
    return state_->connect(connection, std::move(attachments_));
  }

  void attach(std::shared_ptr<void> element) { attachments_.attach(std::move(element)); }
  AttachmentsContainer& attachments() { return attachments_; }

 private:
  detail::SourceState<T>* state_;
  AttachmentsContainer attachments_;
};

// The producing end: owns one state (a separate allocation, so sources stay valid when the definition moves).
template <class T>
class SourceDefinition {
 public:
  SourceDefinition() : state_(std::make_unique<detail::SourceDefinitionState<T>>()) {}
  SourceDefinition(SourceDefinition const&) = delete;
  SourceDefinition& operator=(SourceDefinition const&) = delete;
  SourceDefinition(SourceDefinition&&) noexcept = default;
  SourceDefinition& operator=(SourceDefinition&&) noexcept = default;

  void push(T value) const {
    if (state_) state_->push(std::move(value));
  }
  Source<T> source() const { return Source<T>(state_.get()); }
  // Forwards everything `upstream` produces into this definition, which must outlive the returned link. Several
  // upstreams merge this way.
  ScopedConnection connectTo(Source<T> upstream) const {
    auto* state = state_.get();
    return upstream.connect([state](T value) { state->push(std::move(value)); });
  }
  bool hasConnection() const { return state_ && state_->hasConnection(); }

 private:
  std::unique_ptr<detail::SourceDefinitionState<T>> state_;
};

template <class T>
ScopedConnection detail::SourceDefinitionState<T>::connect(std::shared_ptr<TypedConnection<T>> const& connection,
                                                           AttachmentsContainer&& attachments) {
  connection_ = connection;
  return ScopedConnection(std::weak_ptr<Connection>(connection), std::move(attachments));
}

}  // namespace tolva::data_stream
