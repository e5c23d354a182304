// One input of each of the agent's fuzz targets, shared by the targets and
// by the unit tests that replay their kept corpora. Each returns false when
// an input breaks a property the reader promises (a crash is caught by the
// sanitizers instead).
#pragma once

#include <string>
#include <string_view>

#include "xm/model/xmmanager.h"
#include "xm/store/xmcbor.h"
#include "xm/store/xmconflist.h"
#include "xm/store/xmjson.h"
#include "xm/store/xmpropfile.h"
#include "xm/store/xmstate.h"
#include "xm/store/xmxml.h"

namespace xm::fuzz {

// A state record: decoded without a crash; a value that decodes is encoded,
// decodes again and encodes to the same bytes (compared as bytes, since NaN
// never equals itself).
inline bool stateRecord(std::string_view bytes) {
  (void)checkStateRecord(bytes);
  auto v = ReadCbor(bytes);
  if (!v) return true;
  std::string once, twice;
  nlohmann::json::to_cbor(*v, once);
  auto back = ReadCbor(once);
  if (!back) return false;
  nlohmann::json::to_cbor(*back, twice);
  return once == twice;
}

// The task-list readers of the three file forms.
inline bool taskListJSON(std::string_view text) {
  Txmanager m;
  (void)unmarshalManagerJSON(m, text);
  return true;
}

inline bool taskListXML(std::string_view text) {
  Txmanager m;
  (void)unmarshalManagerXML(m, text);
  return true;
}

inline bool taskListCONF(std::string_view text) {
  Txmanager m;
  (void)UnmarshalConfText(m, text);
  return true;
}

// The properties engine: a text that loads renders (also after values set
// from the input's first and last lines), and the rendered text loads back
// to the same pairs.
inline bool properties(std::string_view text) {
  tCfg p;
  if (!p.LoadText(text)) return true;
  std::string_view first = text.substr(0, text.find('\n'));
  p.SetString("fuzz value", std::string(first));
  if (!p.Keys().empty()) p.SetString(p.Keys().back(), std::string(first));
  std::string_view body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  std::string_view last = body.substr(body.rfind('\n') + 1);
  if (p.Keys().size() > 1) p.SetString(p.Keys().front(), std::string(last));
  auto rendered = p.Render();
  if (!rendered) return false;
  tCfg back;
  if (!back.LoadText(*rendered)) return false;
  return back.Map() == p.Map();
}

}  // namespace xm::fuzz
