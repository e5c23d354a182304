#include "common/http/curlapi.h"

#include <gtest/gtest.h>

#include <string>

namespace http::curl {
namespace {

TEST(CurlApiTest, LoadsTheLibraryOnce) {
  ASSERT_TRUE(Load());
  EXPECT_TRUE(Load());
  EXPECT_STREQ(EasyStrerror(CURLE_OK), "No error");
}

// A library that cannot be opened, or lacks a function, is an error that
// names the reason, not a crash.
TEST(CurlApiTest, OpenErrors) {
  struct Case {
    const char* library;
    const char* reason;  // in the dynamic loader's words
  } cases[] = {
      {"libzol-absent.so.0", "libzol-absent.so.0: cannot open shared object file"},
      {"libz.so.1", "libz.so.1: undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    auto f = Open(c.library);
    ASSERT_FALSE(f) << c.library;
    const std::string text = f.error().text();
    EXPECT_TRUE(text.starts_with("libcurl cannot be loaded: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace http::curl
