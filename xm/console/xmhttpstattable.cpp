/*
 * Builds table rows as HTML strings for pages to append; cell text goes in as given, so a heading
 * may carry a line break tag and callers escape plain text.
 */
#include "xm/console/xmhttpstattable.h"

namespace xm {

namespace {

constexpr std::string_view kStatHeadRow = "<tr bgcolor=\"#9EDCFF\">";

}  // namespace

std::string statHeadings(std::initializer_list<std::string_view> hs) {
  std::string row(kStatHeadRow);
  for (std::string_view h : hs) row += "<th>" + std::string(h) + "</th>";
  return row + "</tr>\n";
}

std::string statRow(std::string_view label, std::string_view value) {
  return "<tr><td>" + std::string(label) + "</td><td align=\"right\">" + std::string(value) + "</td></tr>\n";
}

}  // namespace xm
