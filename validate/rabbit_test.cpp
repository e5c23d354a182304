// The broker exchanges test against the test broker.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/broker_testenv.h"
#include "validate/checks.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using ztest::broker::BrokerTest;
using ztest::broker::HoldQueue;
using ztest::broker::Unique;
using testenv::Dump;

class Exchanges : public BrokerTest {};

TEST_F(Exchanges, MissingExchangeFailsAloneAndTheRestAreChecked) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string present = Unique("zol.test.validate");
  HoldQueue hold(broker, present, "#");  // declares the exchange for the test's life
  ASSERT_TRUE(hold.ok());
  const std::string missing = Unique("zol.test.validate.missing");
  Result r;
  checkExchanges(r, {present, missing, present});
  ASSERT_EQ(r.Messages.size(), 1u) << Dump(r);
  EXPECT_EQ(r.Messages[0].ID, "validate.exchangeFailed");
  EXPECT_EQ(r.Messages[0].Parameters.at("p1"), missing);
  EXPECT_NE(r.Messages[0].Text.find("NOT_FOUND"), std::string::npos) << r.Messages[0].Text;
  EXPECT_EQ(Dump(r).substr(0, Dump(r).find("S ")),
            "O info Connecting to exchange " + present + "...\n"
            "O info Connecting to exchange " + missing + "...\n"
            "O error   FAILED\n"
            "O info Connecting to exchange " + present + "...\n");
}

TEST_F(Exchanges, SuiteExchangesPresentSwitchConsumersToPassive) {
  ZOL_REQUIRE_BROKER(broker);
  // The suite's exchanges as its publishers declare them.
  std::vector<std::unique_ptr<HoldQueue>> holds;
  for (const auto& name : kExchanges) {
    holds.push_back(std::make_unique<HoldQueue>(broker, name, "validate.none"));
    ASSERT_TRUE(holds.back()->ok()) << name;
  }
  Result r = exchanges({});
  EXPECT_EQ(r.Status(), Status::passed) << Dump(r);
  EXPECT_EQ(r.Output.size(), kExchanges.size());
  const char* passive = std::getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE");
  EXPECT_STREQ(passive, "true");
}

TEST_F(Exchanges, BrokerUnreachableIsOneError) {
  env.Set("KIV_AMQP_URI", "amqp://guest:secret@127.0.0.1:1/");
  env.Unset("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE");
  Result r = exchanges({});
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_TRUE(r.Output.empty());
  EXPECT_EQ(r.Messages[0].Text.rfind("RabbitMQ is not available: dial", 0), 0u) << r.Messages[0].Text;
  EXPECT_EQ(r.Messages[0].Text.find("secret"), std::string::npos);
  EXPECT_EQ(std::getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE"), nullptr);
}

}  // namespace
}  // namespace validate
