// The agent's properties-file engine: key=value text files (the agent's
// configuration file and CONF task lists) loaded into a map, with typed
// lookups, setters and a writer that keeps the loaded file's layout.
//
// Syntax read by Load:
//   # comment            ! comment           blank lines
//   key = value          key:value           key=value  # trailing comment
//   two word key = "  quoted, blanks kept  "
//   cmd = run\:fast      (\= \: \# \! and "\ " escape those characters)
//   a backslash at the end of a line continues the value on the next line
//   \x0a in a value stands for a line feed (the writers put line feeds so)
// A value ends at the last "#" (or, without one, the last "!") of its line.
// Keys begin with a letter and hold letters, digits, blanks and - / \ @ _ ? .
// A value that begins with a letter and reaches an unescaped "=" or ":"
// is read as a key statement of its own.
//
// An engine is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/duration.h"
#include "common/core/result.h"

namespace xm {

// The largest file Load reads unless told otherwise (a CONF task list of the
// longest list fits).
inline constexpr std::size_t kMaxPropertiesFileBytes = std::size_t{128} << 20;

class tCfg {
 public:
  // Loads the file, replacing every property, token and position. Only a
  // regular file of at most `maxBytes` bytes is read; a file that cannot be
  // read leaves the engine as it was and returns the error; a statement that
  // is no comment, blank line or key statement fails the load with "Invalid
  // property file statement:" followed by the statement (pairs stored
  // before it stay).
  core::Result<void> Load(const std::string& fileName, std::size_t maxBytes = kMaxPropertiesFileBytes);
  // Loads from text as if it were the content of a file called `fileName`.
  core::Result<void> LoadText(std::string_view text, const std::string& fileName = "");

  std::pair<std::string, bool> Get(const std::string& key) const;
  std::string GetSafe(const std::string& key, const std::string& def) const;
  // Errors: "invalid or missing key: <key>".
  core::Result<std::string> GetString(const std::string& key) const;
  // Decimal integer with optional sign. Errors: "Invalid or not found
  // key:<key>", or the conversion's error.
  core::Result<std::int64_t> GetInt(const std::string& key) const;
  // Decimal real with optional fraction and exponent.
  core::Result<double> GetFloat(const std::string& key) const;
  // "true" or "false" in any letter case; other values: "Invalid boolean
  // value found for key:<key>".
  core::Result<bool> GetBool(const std::string& key) const;
  // Duration text such as 1h30m or 7.3s, or a bare 0.
  core::Result<core::Duration> GetDuration(const std::string& key) const;

  // All keys in ascending byte order.
  std::vector<std::string> Keys() const;
  std::map<std::string, std::string> Map() const { return propMap; }
  // The engine's own map, valid while the engine lives.
  std::map<std::string, std::string>& GetMap() { return propMap; }
  std::int64_t GetSize();
  std::int64_t GetByteSize() const { return size; }
  const std::string& FileName() const { return fileName; }

  // "<typeName> values sorted by name:" and one line per pair.
  void Print(std::ostream& out) const;

  void SetString(const std::string& key, std::string value);
  void SetBool(const std::string& key, bool value);
  void SetInt(const std::string& key, std::int64_t value);
  void SetFloat(const std::string& key, double value);
  void SetDuration(const std::string& key, core::Duration value);

  // Writes the properties back in the layout of the loaded text (comments,
  // blank lines and statement order kept, each value replaced by the key's
  // current value), pairs set since the load appended at the end, so that
  // loading the text gives the same pairs. The file is replaced atomically
  // (an existing one keeps its mode and owner; a new one is 0644); `size`
  // becomes the bytes written.
  core::Result<void> SaveAs(const std::string& fileName);
  // The text SaveAs writes; an error for a pair set with a key that the
  // syntax cannot carry (see propertiesKeyWritable).
  core::Result<std::string> Render() const;

  std::string typeName;  // label printed by Print

 private:
  std::string fileName;
  std::int64_t nump = 0;
  std::map<std::string, std::string> propMap;
  std::map<std::string, std::int64_t> tokMap;     // key -> position of its value token
  std::map<std::string, std::int64_t> keyTokMap;  // key -> position of its key token
  std::vector<std::string> tokens;                // statement tokens after the escape step
  std::vector<std::string> valueKeyOf;            // per token: the key whose value it is, or ""
  std::int64_t size = 0;
};

// True when the key can be written as a key statement that reads back as
// itself: it begins with a letter and holds only letters, digits, blanks and
// - / \ @ _ ? . (blanks and backslashes are escaped by propertiesKeyText).
bool propertiesKeyWritable(std::string_view key);
// The key as it is written before its separator: blanks and backslashes
// escaped.
std::string propertiesKeyText(std::string_view key);

}  // namespace xm
