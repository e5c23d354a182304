#include "common/core/text.h"

#include <nlohmann/json.hpp>

namespace core {

std::string DefaultText(const nlohmann::json& value) { return value.dump(); }
std::string DefaultText(double value) { return std::to_string(value); }
std::string FormatFloat(double value, char, int) { return std::to_string(value); }
std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string QuoteASCII(std::string_view text) { return Quote(text); }
FmtArg::FmtArg(const char* v) {
  if (v != nullptr) {
    kind_ = Kind::kText;
    text_ = v;
  }
}
std::string FmtArg::TypeName() const { return "?"; }
std::string SprintfArgs(std::string_view format, std::span<const FmtArg>) { return std::string(format); }

}  // namespace core
