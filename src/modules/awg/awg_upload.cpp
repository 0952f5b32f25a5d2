// Uploading: one ELF file per listed AWG core into its instrument.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "modules/awg/awg_module.h"
#include "session/client_session.h"
#include "wavl/elf/elf_reader.h"

namespace tolva {

namespace {

// Progress stays at or below this while a core is still loading; uploadElf shows 1.0 only after
// every core has gone through.
constexpr double uploadProgressCap = 0.98;

// Two characters of prefix, four hex digits and the terminator take 7 of the 8 bytes, and the
// 16-bit argument can't need more digits.
std::string crcText(std::uint16_t crc) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(crc));
  return text;
}

}  // namespace

// The result may lag behind the exact clock by one tick, which is little against the 100 ms
// interval setProgress measures with it. Both branches count on the same monotonic clock, so their
// time points can be compared.
std::chrono::steady_clock::time_point detail::coarseSteadyNow() {
#if defined(__linux__)
  // The clock of steady_clock (CLOCK_MONOTONIC) as of the last tick.
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                        std::chrono::nanoseconds(now.tv_nsec)));
  }
#endif
  return std::chrono::steady_clock::now();
}

bool ElfUploadCancelCallback::cancel() const {
  return check("ElfUploadCancelCallback", "File upload interrupted.", false);
}

// Calls that come 100 ms or less after the last accepted one are dropped, and only an accepted
// call moves lastUpdate. The transfer fills the first fifth of a core's share: for core 1 of 4 and
// a value of 0.5 the fraction is (1 + 0.1) / 4 = 0.275. waitForUpload accounts for the rest of the
// share.
void ElfUploadProgressCallback::setProgress(double value) {
  auto const now = detail::coarseSteadyNow();
  if (now - lastUpdate <= std::chrono::nanoseconds(100000000)) return;
  double const fraction =
      (static_cast<double>(core) + 0.2 * value) / static_cast<double>(std::max<std::uint64_t>(coreCount, 1));
  progress->setWithoutCallback(std::clamp(fraction, 0.0, uploadProgressCap));
  TOLVA_LOG(debug) << "Progress : " << value << ", " << 0.2 * value << ", " << fraction;
  lastUpdate = now;
}

// uploadCore takes a result of 0 as "no revision known".
unsigned AwgModule::deviceBitstreamRevision(std::string const& revisionPattern, std::string const& serial) {
  return static_cast<unsigned>(session().getInt(Pather("device", serial).expand(revisionPattern)));
}

namespace {

// A value that is no number would end the wait for the upload as if the image
// had arrived whole.
double checkedUploadProgress(double value) {
  if (!std::isfinite(value)) BOOST_THROW_EXCEPTION(Exception("Invalid ELF upload progress reported by the device."));
  return value;
}

}  // namespace

double AwgModule::readUploadProgress(std::string const& progressPath) {
  return checkedUploadProgress(session().getDouble(progressPath));
}

// Polls the device until it reports 100. `first` is the reading that came back with the image; if
// it is already 100, nothing more is read. Any change of the reading, even downwards, restarts the
// stall count.
void AwgModule::waitForUpload(std::size_t core, std::string const& progressPath, double first) {
  double last = checkedUploadProgress(first);
  int stalls = 0;
  auto const cores = static_cast<double>(std::max<std::uint64_t>(params.awgCoreCount, 1));
  while (last < 100.0) {
    double const reading = readUploadProgress(progressPath);
    if (floatEqual(reading, last)) {
      // The 101st unchanged reading in a row gives up, after 100 sleeps of 50 ms: about 5 s plus
      // the time the reads take.
      if (stalls == 100) BOOST_THROW_EXCEPTION(Exception("Timeout during ELF file download to device."));
      ++stalls;
    } else {
      stalls = 0;
      last = reading;
    }
    double const fraction = (reading / 100.0 + static_cast<double>(core)) / cores;
    // The transfer has already shown up to a fifth of this core's share, so a low first reading
    // would move the display back. With one core, 0.2 is shown after the transfer; a reading of 10
    // gives 0.1 and the display stays at 0.2.
    double const shown = std::max(progressParam->getDouble(), fraction);
    progressParam->setWithoutCallback(std::clamp(shown, 0.0, uploadProgressCap));
    // Tested once per poll, so a request takes effect after at most one sleep and one read;
    // uploadElf catches the exception.
    if (interruptRequested) BOOST_THROW_EXCEPTION(QXInterruptException("File upload interrupted."));
    sleepFor(std::chrono::milliseconds(50));
  }
}

// Returns false only for an image over `maxElfSize`; other failures leave as exceptions for
// uploadElf to turn into a status. All checks come before the first byte is sent, so a refused
// file leaves the core's data node unwritten.
bool AwgModule::uploadCore(std::size_t core, std::uint64_t maxElfSize) {
  auto const& device = *params.coreDevices.at(core);
  auto const coreIndex = params.coreIndices.at(core);
  auto const& patterns = device.properties().pathPatterns;
  auto const dataPath = pather(device.toString(), coreIndex).expand(patterns.elfData);
  auto const elfPath = elfFilePath(core).string();

  // The reader refuses a file that is not there as one that is no ELF image, which the status does not explain.
  if (std::error_code ignored; !std::filesystem::is_regular_file(elfPath, ignored)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Cannot open ELF file '" + elfPath + "'."));
  }
  // The reader holds the whole file: its bytes are what goes to the device.
  ElfReader const reader(elfPath);
  auto const version = reader.getData<unsigned>(".version_bin");
  // The size is tested first so that the indexing stays in range. Content of another form gives no
  // minimum revision: it is logged and the upload goes on.
  if (version.size() == 4 && version[2] != 0 && version[3] == 0) {
    auto const revision = deviceBitstreamRevision(device.properties().revisionNodePath, device.toString());
    TOLVA_LOG(info) << "ELF minimum bitstream revision: " << version[2];
    TOLVA_LOG(info) << "Device bitstream revision: " << revision;
    // Without this case every file with a minimum revision would be refused, as any nonzero
    // minimum is above 0.
    if (revision == 0) {
      TOLVA_LOG(warning) << "Skipping ELF file revision check due to missing device bitstream revision";
    } else if (version[2] > revision) {
      auto const text = "Cannot upload ELF file " + elfPath + " compiled for min. bitstream revision " +
                        std::to_string(version[2]) + " to device with bitstream revision " + std::to_string(revision);
      appendCompilerStatus(text);
      BOOST_THROW_EXCEPTION(QXAPIException(text));
    }
  } else {
    TOLVA_LOG(warning) << "No bitstream revision found in ELF file " << elfPath;
  }

  auto deviceText = device.toString();
  // The number shown is the core's index on its instrument, not its position in the loop, so it
  // can repeat across the devices of a group.
  if (params.awgCoreCount > 1) deviceText += ", core " + std::to_string(coreIndex);
  appendCompilerStatus("Uploading ELF file to device " + deviceText);
  TOLVA_LOG(info) << "Uploading ELF file " << elfPath << " to device " << deviceText;

  auto const image = reader.image();
  auto const length = static_cast<std::uint64_t>(image.size());
  // The image is sent as 32-bit elements, and the division below would drop a remainder: 10 bytes
  // would go out as 2 elements and lose 2 bytes.
  if (length % sizeof(std::uint32_t) != 0) {
    BOOST_THROW_EXCEPTION(Exception("File length does not match data type border."));
  }
  if (length > maxElfSize) {
    // Set here because uploadElf returns at once on false and does not reach its own failure
    // status.
    elfStatusParam->set(static_cast<long>(detail::ElfStatusFailed));
    appendCompilerStatus("Error: ELF file too big for device memory.");
    return false;
  }
  // Taken over the same memory that is sent, but published only after the wait has ended. Each
  // core overwrites the checksum parameter, so after several cores it holds the last one's value.
  auto const crc = elfCrc16(image.data(), image.size());
  auto const progressPath = getElfProgressPath(patterns, device.toString(), coreIndex);
  double firstProgress = 0.0;
  {
    auto const now = detail::coarseSteadyNow();
    // The callback gets the flag's address, not its value, so that a request made during the
    // transfer can still be seen.
    auto const cancel = std::make_shared<ElfUploadCancelCallback>(&interruptRequested, now);
    auto const progress = std::make_shared<ElfUploadProgressCallback>(progressParam, now, params.awgCoreCount, core);
    session().setCancelCallback(cancel);
    session().setProgressCallback(progress);
    // The first read of the progress node travels right behind the image, so
    // that the device answers it as soon as it has the image.
    firstProgress = session().setVectorThenGetDouble(dataPath, image.data(), QX_VECTOR_ELEMENT_TYPE_UINT32,
                                                     length / sizeof(std::uint32_t), progressPath);
  }
  // Having sent the image is not enough: the core counts as loaded only when its progress node
  // reaches 100.
  waitForUpload(core, progressPath, firstProgress);

  elfChecksumParam->set(static_cast<long>(crc));
  appendCompilerStatus("File successfully uploaded");
  TOLVA_LOG(info) << "Pattern upload successful with CRC " << crcText(crc);
  return true;
}

// Turns every exception of the upload into a status, a log line and false. The interrupt handler
// stands first because handlers are tried in order and a broader one would otherwise report a
// plain failure.
bool AwgModule::uploadElf() {
  try {
    if (params.device.empty() && params.devices.empty()) {
      BOOST_THROW_EXCEPTION(QXAPIException("Device name/group missing."));
    }
    if (params.elfFile.empty()) BOOST_THROW_EXCEPTION(QXAPIException("ELF file name missing."));
    // Has to come before the loop, which takes its bound and each core's device and index from
    // `params`.
    if (!updateDevices(false)) {
      elfStatusParam->set(static_cast<long>(detail::ElfStatusFailed));
      return false;
    }
    elfStatusParam->set(static_cast<long>(detail::ElfStatusInProgress));
    // waitForUpload never shows less than the current value, so a 1.0 left from an earlier upload
    // would pin the display at the cap.
    progressParam->setWithoutCallback(0.0);
    auto const maxElfSize = accessor.get().properties().maxElfSize;
    for (std::size_t core = 0; core < params.awgCoreCount; ++core) {
      // A file too big is reported where it was found; the cores after it are left alone.
      if (!uploadCore(core, maxElfSize)) return false;
    }
    elfStatusParam->set(static_cast<long>(detail::ElfStatusSuccess));
    progressParam->setWithoutCallback(1.0);
    return true;
  } catch (QXInterruptException const& e) {
    appendCompilerStatus("Elf upload interrupted.");
    TOLVA_LOG(error) << "AWG module: elf upload interrupted. " << e.what();
  } catch (Exception const& e) {
    appendCompilerStatus(std::string("Elf upload failed. ") + e.what());
    TOLVA_LOG(error) << "AWG module: elf upload failed. " << e.what();
  } catch (std::exception const& e) {
    // The reader's refusal of a file that is no ELF image, and the like: the
    // status says only that the upload failed, the log says why.
    appendCompilerStatus("Elf upload failed.");
    TOLVA_LOG(warning) << "AWG module: elf upload failed. " << e.what();
  } catch (...) {
    appendCompilerStatus("Elf upload failed.");
    TOLVA_LOG(warning) << "AWG module: elf upload failed.";
  }
  // Only the handlers lead here, since every path through the try block returns. Cores loaded
  // before the failure keep their new image; nothing is rolled back.
  elfStatusParam->set(static_cast<long>(detail::ElfStatusFailed));
  return false;
}

}  // namespace tolva
