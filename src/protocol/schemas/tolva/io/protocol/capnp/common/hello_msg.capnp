@0xef99a05432b7c2c9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

# The message a server sends first on every new stream. It travels as its JSON
# text padded to fixedLength bytes, the last of them NUL.
struct HelloMsg @0xd62994dbff882318 {
  const fixedLength :UInt16 = 256;

  enum Kind @0x8dc0ce66c2de04e2 {
    unknown @0;
    orchestrator @1;
    qrb @2;
    client @3;
  }

  enum Protocol @0xe737d5f7b51820cf {
    unknown @0;
    capnp @1;
    http @2;
  }

  kind @0 :Kind = unknown;
  protocol @1 :Protocol = capnp;
  # Semantic version of the session schema the sender implements.
  schema @2 :Text;
  # Calendar version of the sender's product.
  mrVer @3 :Text;
}
