@0xf7e8e31fdca4abd5;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

# Success or error. The parameter `Error` shadows the struct of that name, so
# every use binds both parameters.
struct Result @0xbab0f33e1934323d (Type, Error) {
  union {
    ok @0 :Type;
    err @1 :Error;
  }
}
