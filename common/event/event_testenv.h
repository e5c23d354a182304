// Test set-up shared by the event packages' tests: a fixed host name and
// node name, a fixed local zone five hours west of UTC, and the English
// texts of the catalog messages the payloads use.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "common/core/env.h"
#include "common/event/event.h"
#include "common/translate/translate.h"

namespace event::testing {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("KIV_HOSTNAME", "testhost", 1);
    setenv("TZ", "EST5", 1);
    tzset();
    core::EnvironmentChanged();
    SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
    translate::SetLocale("en");
    auto r = translate::Add({{"GoMessages.properties",
                              "common.keyTooLong=the property key is too long: {{ .p1 }}\n"
                              "common.invalidPropertyKey=invalid property key: {{ .p1 }}\n"
                              "common.unsupportedVersion=unsupported version: {{ .p1 }}\n"
                              "common.invalidTimestamp=invalid timestamp: {{ .p1 }}\n"
                              "common.invalidLevel=invalid level: {{ .p1 }}\n"
                              "common.missingField=missing required field: {{ .p1 }}\n"
                              "comon.noRecipients=The directed notification has no recipients\n"}});
    ASSERT_TRUE(r) << r.error().text();
  }
};

inline ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// A fixed, valid event time stamp.
inline constexpr const char* kStamp = "2018-03-02T15:10:57.123456-05:00";

}  // namespace event::testing
