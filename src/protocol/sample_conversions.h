#pragma once

#include <vector>

#include "nodes/samples/qxcom_samples.h"
#include "protocol/capnp_trait.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/qx_records.h"

namespace tolva {

// Counter and trigger samples of the C interface, field by field of the same
// meaning. Fields missing from a peer's shorter struct read as 0.
template <>
struct CapnpTrait<QXCntSample, tolva_capnp::CntSample> {
  static void toCapnp(QXCntSample const& sample, tolva_capnp::CntSample::Builder out);
  static void fromCapnp(tolva_capnp::CntSample::Reader const& in, QXCntSample& out);
};

template <>
struct CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample> {
  static void toCapnp(QXTrigSample const& sample, tolva_capnp::TriggerSample::Builder out);
  static void fromCapnp(tolva_capnp::TriggerSample::Reader const& in, QXTrigSample& out);
};

// Element i goes to element i of a list the caller initialised with the
// vector's length; a list of another length is refused (Exception, invalid
// argument) before anything is written.
template <>
struct CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>> {
  static void toCapnp(std::vector<QXCntSample> const& samples, capnp::List<tolva_capnp::CntSample>::Builder out);
};

template <>
struct CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>> {
  static void toCapnp(std::vector<QXTrigSample> const& samples,
                      capnp::List<tolva_capnp::TriggerSample>::Builder out);
};

template <>
struct CapnpTrait<qxcom::CntSample, tolva_capnp::CntSample> {
  static void toCapnp(qxcom::CntSample const& sample, tolva_capnp::CntSample::Builder out);
  static void fromCapnp(tolva_capnp::CntSample::Reader const& in, qxcom::CntSample& out);
};

template <>
struct CapnpTrait<qxcom::TriggerSample, tolva_capnp::TriggerSample> {
  static void toCapnp(qxcom::TriggerSample const& sample, tolva_capnp::TriggerSample::Builder out);
  static void fromCapnp(tolva_capnp::TriggerSample::Reader const& in, qxcom::TriggerSample& out);
};

// Device-protocol lists read back too: the target first reserves room for the
// list and then gets the samples appended after what it already holds.
template <>
struct CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>> {
  static void toCapnp(std::vector<qxcom::CntSample> const& samples, capnp::List<tolva_capnp::CntSample>::Builder out);
  static void fromCapnp(capnp::List<tolva_capnp::CntSample>::Reader const& in, std::vector<qxcom::CntSample>& out);
};

template <>
struct CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>> {
  static void toCapnp(std::vector<qxcom::TriggerSample> const& samples,
                      capnp::List<tolva_capnp::TriggerSample>::Builder out);
  static void fromCapnp(capnp::List<tolva_capnp::TriggerSample>::Reader const& in,
                        std::vector<qxcom::TriggerSample>& out);
};

}  // namespace tolva
