#include "common/event/ledger/ledger.h"

#include "common/event/decode.h"

namespace event::ledger {
namespace {

core::Result<void> ReadItem(const JSONValue& v, Item& it) {
  if (auto r = CheckRecord(v, "ledger.Item"); !r) return r;
  if (auto r = ReadString(v, "user", it.User); !r) return r;
  if (auto r = ReadString(v, "name", it.Name); !r) return r;
  if (auto r = ReadString(v, "resourceId", it.ResourceID); !r) return r;
  if (auto r = ReadString(v, "resourceType", it.ResourceType); !r) return r;
  if (auto r = ReadString(v, "source", it.Source); !r) return r;
  if (auto r = ReadString(v, "unit", it.Unit); !r) return r;
  if (auto r = ReadString(v, "event", it.Event); !r) return r;
  if (auto r = ReadString(v, "type", it.Type); !r) return r;
  return ReadInt(v, "quantity", it.Quantity);
}

core::Result<void> WriteItem(core::JsonWriter& w, const Item& it) {
  w.BeginObject();
  w.Key("user").String(it.User);
  w.Key("name").String(it.Name);
  w.Key("resourceId").String(it.ResourceID);
  w.Key("resourceType").String(it.ResourceType);
  w.Key("source").String(it.Source);
  w.Key("unit").String(it.Unit);
  w.Key("event").String(it.Event);
  w.Key("type").String(it.Type);
  w.Member("quantity", it.Quantity);
  w.EndObject();
  return core::Ok();
}

std::string ItemText(const Item& it) {
  return "{User:" + it.User + " Name:" + it.Name + " ResourceID:" + it.ResourceID +
         " ResourceType:" + it.ResourceType + " Source:" + it.Source + " Unit:" + it.Unit +
         " Event:" + it.Event + " Type:" + it.Type + " Quantity:" + std::to_string(it.Quantity) + "}";
}

}  // namespace

core::Result<void> Payload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(StartTime)) return MessageError("common.invalidTimestamp", {StartTime});
  if (!IsEventTimeStamp(EndTime)) return MessageError("common.invalidTimestamp", {EndTime});
  return ValidateProperties(Properties);
}

core::Result<void> Payload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("version", Version);
  w.Key("startTime").String(StartTime);
  w.Key("endTime").String(EndTime);
  w.Key("customer").BeginObject().Key("siteId").String(Customer.SiteID).EndObject();
  WriteProperties(w, Properties);
  if (auto r = WriteOptionalList(w, "items", Items, WriteItem); !r) return r;
  w.EndObject();
  return core::Ok();
}

std::string Payload::String() const {
  return "&{Version:" + std::to_string(Version) + " StartTime:" + StartTime + " EndTime:" + EndTime +
         " Customer:{SiteID:" + Customer.SiteID + "} Properties:" + MapText(Properties) +
         " Items:" + OptionalListText(Items, ItemText) + "}";
}

core::Result<void> Payload::FromJSON(const JSONValue& v) {
  if (auto r = CheckRecord(v, "ledger.Payload"); !r) return r;
  Payload p;
  if (auto r = ReadInt(v, "version", p.Version); !r) return r;
  if (auto r = ReadString(v, "startTime", p.StartTime); !r) return r;
  if (auto r = ReadString(v, "endTime", p.EndTime); !r) return r;
  if (const JSONValue* c = FindMember(v, "customer")) {
    if (auto r = CheckRecord(*c, "ledger.Customer"); !r) return r;
    if (auto r = ReadString(*c, "siteId", p.Customer.SiteID); !r) return r;
  }
  if (auto r = ReadStringMap(v, "properties", p.Properties); !r) return r;
  if (auto r = ReadList(v, "items", p.Items, ReadItem); !r) return r;
  *this = std::move(p);
  return core::Ok();
}

core::Result<void> Payload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "ledger.Payload", *this);
}

}  // namespace event::ledger
