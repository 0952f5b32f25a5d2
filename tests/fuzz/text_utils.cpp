// Help texts and the escaping helpers: any text, with widths and limits from
// the input. Besides not failing, the helpers keep the promises callers rely
// on: escaping is idempotent, truncation never splits a UTF-8 sequence and
// never grows a text, a query and its link convert back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utils/escaping.h"
#include "base/utils/help_text.h"
#include "fuzz_input.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto const width = in.take<std::uint8_t>();
  auto const indent = in.take<std::uint8_t>() % 64;
  auto const limit = in.take<std::uint16_t>();
  auto const label = in.text(16);
  auto const text = in.rest();

  limitTextWidth(text, width, indent, label);
  formatNodeAddress(static_cast<unsigned>(limit) * 65537u);

  auto once = text;
  xmlEscapeCritical(once);
  auto twice = once;
  xmlEscapeCritical(twice);
  if (twice != once) fuzz::broken("escaping twice differs from escaping once");

  auto utf8 = text;
  xmlEscapeUtf8Critical(utf8);
  if (!isPureAscii(utf8)) fuzz::broken("escaped UTF-8 text is not ASCII");
  xmlUnescape(utf8);
  xmlUnescapeCopy(text);

  auto cut = text;
  truncateUtf8Safe(cut, limit);
  if (cut.size() > text.size() || cut.size() > limit) fuzz::broken("truncation grew the text");
  if (isValidUtf8(text) && !isValidUtf8(cut)) fuzz::broken("truncation split a UTF-8 sequence");
  auto xmlCut = text;
  truncateXmlSafe(xmlCut, limit);
  if (xmlCut.size() > text.size() || xmlCut.size() > limit) fuzz::broken("XML truncation grew the text");

  auto json = text;
  escapeStringForJson(json);
  if (json.find('"') != std::string::npos) fuzz::broken("JSON escape left a quotation mark");

  if (queryToLink(linkToQuery(text)) != text) fuzz::broken("query does not convert back to its link");
  queryToLink(text);
  entityNameToNumber(text);
  entityNumberToTxt(text);
  toSuperscript(text);
  toSubscript(text);
  toSubscript(static_cast<std::int64_t>(limit) - 32768);
  base64::encode(std::vector<std::uint8_t>(text.begin(), text.end()));
  return 0;
}
