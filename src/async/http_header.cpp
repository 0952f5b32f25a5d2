/*
 * Registers three header names with one table and hands out the ids that belong to it, along with
 * header sets bound to it.
 */
#include "async/http_header.h"
#include "base/utils/never_destroyed.h"

namespace tolva::kj_asio {
namespace {

struct HeaderTable {
  // Members initialize in declaration order: the builder, then the ids, and build() last, so a new
  // header has to be declared above table.
  kj::HttpHeaderTable::Builder builder;
  kj::HttpHeaderId accept = builder.add("Accept");
  kj::HttpHeaderId kernelUid = builder.add("Tolva-Kernel-Uid");
  kj::HttpHeaderId kernelVersion = builder.add("Tolva-Kernel-Version");
  kj::Own<kj::HttpHeaderTable> table = builder.build();
};

HeaderTable const& headerTable() {
  static HeaderTable const& instance = neverDestroyed<HeaderTable>();
  return instance;
}

}  // namespace

kj::HttpHeaderTable const& HttpHeader::defaultTable() { return *headerTable().table; }
kj::HttpHeaderId HttpHeader::accept() { return headerTable().accept; }
kj::HttpHeaderId HttpHeader::kernelUid() { return headerTable().kernelUid; }
kj::HttpHeaderId HttpHeader::kernelVersion() { return headerTable().kernelVersion; }
kj::HttpHeaders HttpHeader::make() { return kj::HttpHeaders(defaultTable()); }

}  // namespace tolva::kj_asio
