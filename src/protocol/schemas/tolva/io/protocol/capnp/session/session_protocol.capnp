@0xb6c21289d5437347;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

using import "/tolva/io/protocol/capnp/common/value.capnp".Value;
using import "/tolva/io/protocol/capnp/common/value.capnp".AnnotatedValue;
using import "/tolva/io/protocol/capnp/common/value.capnp".Void;
using import "/tolva/io/protocol/capnp/common/error.capnp".Error;
using import "/tolva/io/protocol/capnp/common/result.capnp".Result;
using import "/tolva/io/protocol/capnp/streaming/streaming.capnp".Subscription;

# Node access of one kernel. `client` is the 16-byte UUID of the calling
# client connection.
interface Session @0xb9d445582da4a55c {
  const capabilityVersion :Text = "1.11.0";

  getSessionVersion @7 () -> (version :Text);
  listNodes @0 (pathExpression :Text, flags :UInt32, client :Data) -> (paths :List(Text));
  getValue @10 (pathExpression :Text, lookupMode :LookupMode = directLookup, flags :UInt32 = 0,
                client :Data = "") -> (result :List(Result(AnnotatedValue, Error)));
  setValue @9 (pathExpression :Text, value :Value, lookupMode :LookupMode = directLookup,
               completeWhen :ReturnFromSetWhen = deviceAck, client :Data = "")
      -> (result :List(Result(AnnotatedValue, Error)));
  subscribe @3 (subscription :Subscription) -> (result :Result(Void, Error));
  unsubscribe @6 (subscriberId :Data, paths :List(Text)) -> Void;
  disconnectDevice @4 () -> Void;
  listNodesJson @5 (pathExpression :Text, flags :UInt32, client :Data) -> (nodeProps :Text);
  deprecatedSetValue @2 (path :Text, value :Value, completeWhen :ReturnFromSetWhen = deviceAck)
      -> (result :Result(Void, Error));
  deprecatedSetValue2 @8 (path :Text, value :Value, completeWhen :ReturnFromSetWhen = deviceAck,
                          client :Data = "") -> (result :Result(AnnotatedValue, Error));
  deprecatedGetValues @1 (paths :List(Text), client :Data = "")
      -> (result :List(Result(AnnotatedValue, Error)));
}

enum ReturnFromSetWhen @0xdd2da53aac55edf9 {
  asap @0;
  deviceAck @1;
  unusedAsync @2;
  unusedTransactional @3;
}

enum LookupMode @0xda5049b5e072f425 {
  directLookup @0;
  withExpansion @1;
}
