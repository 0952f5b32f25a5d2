@0xcc93f4056b9c74c8;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

using import "/tolva/io/protocol/capnp/common/value.capnp".AnnotatedValue;

# Created by the client and handed to the server, which pushes the subscribed
# values through it.
interface StreamingHandle @0xf51e28a7f5b41574 {
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}

struct Subscription @0xedac21a53de1b1d4 {
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  # The subscriber's 16-byte UUID; unsubscribe names it again.
  subscriberId @2 :Data;
}
