#include "validate/api.h"

#include <algorithm>

#include "validate/checks.h"
#include "validate/resources/assets.h"

namespace validate {

namespace {

// The registered tests, each also under its own name.
struct Registry {
  Test wekTest, consulBaseTest, consulServiceTest, etlStatusTest, httpBaseTest, httpOAuthTest, opsServicesTest,
      exchangeTest;
  std::vector<Test> all;
};

Test make(int level, int order, std::string tag, std::string_view nameID, RunFunc run) {
  std::string descriptionID(nameID);
  descriptionID.replace(descriptionID.rfind(".name"), 5, ".description");
  Test t;
  t.Level = level;
  t.Name = translate::T(nameID);
  t.Description = translate::T(descriptionID);
  t.Tags = {std::move(tag)};
  t.Order = order;
  t.run = run;
  return t;
}

const Registry& registry() {
  static const Registry* reg = [] {
    auto* r = new Registry();  // lives for the process
    r->wekTest = make(3, 50, "wek", "validate.wek.name", &wek);
    r->consulBaseTest = make(1, 10, "consul", "validate.consulBaseTest.name", &consulBase);
    r->consulServiceTest = make(2, 30, "consul", "validate.consulServiceTest.name", &consulServices);
    r->etlStatusTest = make(2, 35, "datamart", "validate.etlStatus.name", &etlStatus);
    r->httpBaseTest = make(3, 70, "http", "validate.httpBaseTest.name", &httpBase);
    r->httpOAuthTest = make(3, 72, "http", "validate.httpOAuthTest.name", &httpOAuth);
    r->opsServicesTest = make(2, 40, "ops", "validate.opsServices.name", &opsServices);
    r->exchangeTest = make(1, 20, "rabbit", "validate.exchangeTest.name", &exchanges);
    r->all = {r->wekTest,      r->consulBaseTest, r->consulServiceTest, r->etlStatusTest,
              r->httpBaseTest, r->httpOAuthTest,  r->opsServicesTest,   r->exchangeTest};
    return r;
  }();
  return *reg;
}

}  // namespace

translate::CatalogSource Catalogs() { return {validate::resources::EmbeddedFiles, "resources"}; }

core::Result<void> Register() {
  (void)registry();
  return core::Ok();
}

const std::vector<Test>& AllTests() { return registry().all; }

const Test& consulBaseTest() { return registry().consulBaseTest; }
const Test& exchangeTest() { return registry().exchangeTest; }
const Test& consulServiceTest() { return registry().consulServiceTest; }
const Test& etlStatusTest() { return registry().etlStatusTest; }
const Test& opsServicesTest() { return registry().opsServicesTest; }
const Test& wekTest() { return registry().wekTest; }
const Test& httpBaseTest() { return registry().httpBaseTest; }
const Test& httpOAuthTest() { return registry().httpOAuthTest; }

std::vector<Test> TestsByLevel(int n) {
  std::vector<Test> tests;
  for (const auto& t : AllTests()) {
    if (t.Level <= n) tests.push_back(t);
  }
  Sort(levelOrder, tests);
  return tests;
}

void Sort(const by& order, std::vector<Test>& tests) { std::stable_sort(tests.begin(), tests.end(), order); }

bool levelOrder(const Test& a, const Test& b) {
  return a.Level < b.Level || (a.Level == b.Level && a.Order < b.Order);
}

}  // namespace validate
