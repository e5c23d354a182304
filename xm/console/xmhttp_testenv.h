// Test support of the console: a fabricated manager with tasks in several
// states, settings with a fixed clock and token, requests through the
// console's checks and routes, and a stand-in scheduler that takes commands.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xm/console/xmhttp.h"

namespace xm::testenv {

// 2026-03-04T05:06:07.5Z, the fixed present of the console tests.
core::Time consoleNow();

class ConsoleBench {
 public:
  ConsoleBench();
  ~ConsoleBench();

  Txmanager m;
  ConsoleSettings s;

  // Appends a task and maps its name; the stored record.
  TaskInfo& addTask(const std::string& name, const std::string& status);
  // Four tasks: never run, run and sleeping, active, failed, one of them
  // with markup in its texts.
  void fabricate();

  // A request from 127.0.0.1:40000 to Host "127.0.0.1:7081".
  ConsoleRequest request(const std::string& method, const std::string& path,
                         std::multimap<std::string, std::string> form = {});
  ConsoleReply get(const std::string& path) { return serveRequest(s, request("GET", path)); }
  // A POST with the console's token added to the form.
  ConsoleReply post(const std::string& path, std::multimap<std::string, std::string> form = {});

  // A stand-in scheduler that takes every command from now on.
  void takeCommands();
  std::vector<std::string> commands();

 private:
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread taker_;
  std::atomic<bool> stop_{false};
};

// The options and globals the file and tool pages read, restored when it
// goes.
struct SavedGlobals {
  std::string spoolpath, log, path, verdate, host;
  SavedGlobals();
  ~SavedGlobals();
};

// `s` with every `from` replaced by `to`.
std::string replaced(std::string s, const std::string& from, const std::string& to);

// How often `what` occurs in `text`.
std::size_t count(const std::string& text, const std::string& what);

// Every page of one kind, one after the other, for one golden file.
std::string pages(ConsoleBench& b, const std::vector<std::string>& paths);

}  // namespace xm::testenv
