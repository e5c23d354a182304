// The version banner every program prints for its version option or command.
#pragma once

#include <string>
#include <string_view>

namespace service {

// Five lines, each ended by "\n": the copyright line, then
//   "Command    - <command>"
//   "Version    - <version>+<build commit>"
//   "Build Date - <build date>"
//   "Compiler   - <toolchain> <toolchain version> linux/amd64"
std::string Version(std::string_view command, std::string_view version);

// The toolchain that built the program: "gcc 12.2.0", "clang 16.0.6".
std::string Toolchain();

}  // namespace service
