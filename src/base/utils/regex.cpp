#include "base/utils/regex.h"

#include <locale>

#include "base/utils/never_destroyed.h"

namespace tolva {
namespace {

// The only traits made through Boost's cache.
boost::regex_traits<char> const& sharedTraits() {
  static boost::regex_traits<char> const& traits = []() -> boost::regex_traits<char> const& {
    auto& made = neverDestroyed<boost::regex_traits<char>>();
    made.imbue(std::locale::classic());
    return made;
  }();
  return traits;
}

// Made while the library loads, before any thread of the program can call
// exit(); a pattern at namespace scope elsewhere may make them earlier still.
[[maybe_unused]] boost::regex_traits<char> const& loaded = sharedTraits();

}  // namespace

RegexTraits::RegexTraits() : boost::regex_traits<char>(sharedTraits()) {}

}  // namespace tolva
