@0xb97062d62cb99beb;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

# Coarse classification of a failure; the numbers match the program's own.
enum ErrorKind @0xb7e671e24a9802bd {
  ok @0;
  cancelled @1;
  unknown @2;
  notFound @3;
  overwhelmed @4;
  badRequest @5;
  unimplemented @6;
  internal @7;
  unavailable @8;
  timeout @9;
}

# One failure reported by the data server or by a streaming source.
struct Error @0xc4e34e4c517d11d9 {
  code @0 :UInt32;
  message @1 :Text;
  category @2 :Text;
  # An unset kind reads as unknown, not ok.
  kind @3 :ErrorKind = unknown;
  # Unset means no source.
  source @4 :Text;
}
