#include "device/device_option.h"

#include <array>
#include <locale>
#include <unordered_map>

#include <boost/algorithm/string/trim.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "device/device_option_set.h"

namespace tolva {

namespace {

constexpr std::array<const char*, 30> kOptionNames{
    "JV",  "MD",  "FF",  "PLL",  "PID", "MOD", "RT",  "UHS", "AWG", "DIG",  "10G",   "QE",    "F5M",   "RUB", "BOX",
    "IA",  "WEB", "CNT", "NOUI", "ME",  "PC",  "QA",  "SKW", "16W", "QC2CH", "QC4CH", "QC6CH", "RTR",  "PLUS", "LRT",
};

const std::unordered_map<std::string, DeviceOption>& optionsByName() {
  static std::unordered_map<std::string, DeviceOption> const& table =
      neverDestroyed<std::unordered_map<std::string, DeviceOption>>([] {
        std::unordered_map<std::string, DeviceOption> t;
        for (std::uint32_t i = 0; i < kOptionNames.size(); ++i) {
          t.emplace(kOptionNames[i], static_cast<DeviceOption>(i));
        }
        t.emplace("JVK", DeviceOption::JV);
        t.emplace("RTK", DeviceOption::RT);
        return t;
      }());
  return table;
}

}  // namespace

std::string toString(DeviceOption option, DeviceFamily family) {
  const auto index = static_cast<std::uint32_t>(option);
  if (index >= kOptionNames.size()) {
    return {};
  }
  if (family == DeviceFamily::KX4) {
    if (option == DeviceOption::JV) return "JVK";
    if (option == DeviceOption::RT) return "RTK";
  }
  return kOptionNames[index];
}

DeviceOption toDeviceOption(const std::string& name) {
  if (name.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Empty device option string."));
  }
  const auto& table = optionsByName();
  auto it = table.find(name);
  if (it == table.end()) {
    BOOST_THROW_EXCEPTION(Exception("Unknown device option '" + name + "'."));
  }
  return it->second;
}

std::vector<std::string> splitDeviceOptions(const std::string& text) {
  std::vector<std::string> names;
  const std::string trimmed = boost::algorithm::trim_copy(text, std::locale());
  std::size_t start = 0;
  while (start < trimmed.size()) {
    const auto end = trimmed.find('\n', start);
    if (end == std::string::npos) {
      names.push_back(trimmed.substr(start));
      break;
    }
    if (end > start) {
      names.push_back(trimmed.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

DeviceOptionSet toDeviceOptions(const std::vector<std::string>& names, DeviceFamily family) {
  DeviceOptionSet set(family);
  const auto& table = optionsByName();
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it != table.end()) {
      set.insert(it->second);
    }
  }
  return set;
}

}  // namespace tolva
