@0xd3a1c0b5e2f49a17;

# A minimal schema that proves the schema compiler, the RPC and JSON layers and
# the async I/O headers work together under the project's language level.
struct Probe {
  name @0 :Text;
  value @1 :Float64;
  samples @2 :List(UInt32);
}

interface Echo {
  echo @0 (probe :Probe) -> (probe :Probe);
}
