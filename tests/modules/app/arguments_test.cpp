// The app commands' argument check and the URL rule.
#include "modules/app/arguments.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace halvora::app {
namespace {

const std::vector<ArgumentSpec> kHttp = {{"url", true, ArgumentRule::Url}, {"sha256", false, ArgumentRule::Sha256}};
const std::vector<ArgumentSpec> kFile = {{"path", true, ArgumentRule::Any}};

TEST(AppArguments, MessagesOfTheCheck) {
  const std::string good = "https://example.com/agent";
  const std::string sum(64, 'a');
  struct Case {
    const std::vector<ArgumentSpec>* specs;
    ValueMap args;
    std::string error;  // empty: passes
  } cases[] = {
      {&kHttp, {}, "url: required field missing"},
      {&kHttp, {{"url", Value("")}}, "url: non zero value required"},
      {&kHttp, {{"url", Value("not a url")}}, "url: not a url does not validate as url"},
      {&kHttp, {{"url", Value(5)}}, "url: 5 does not validate as url"},
      {&kHttp, {{"url", Value(good)}, {"force", Value(true)}},
       "all map keys has to be present in the validation map; got force"},
      {&kHttp, {{"force", Value("yes")}},
       "all map keys has to be present in the validation map; got force;url: required field missing"},
      {&kHttp, {{"url", Value("localhost")}, {"sha256", Value("ABC")}},
       "sha256: ABC does not validate as sha256;url: localhost does not validate as url"},
      {&kHttp, {{"url", Value(good)}, {"sha256", Value(std::string(64, 'A'))}},
       "sha256: " + std::string(64, 'A') + " does not validate as sha256"},
      {&kHttp, {{"url", Value(good)}}, ""},
      {&kHttp, {{"url", Value("http://127.0.0.1:8080/a")}, {"sha256", Value(sum)}}, ""},
      {&kFile, {}, "path: required field missing"},
      {&kFile, {{"path", Value("")}}, "path: non zero value required"},
      {&kFile, {{"path", Value("/opt/agent")}, {"url", Value(good)}},
       "all map keys has to be present in the validation map; got url"},
      // The facility lets a value of another kind through; the command refuses it.
      {&kFile, {{"path", Value(3)}}, ""},
  };
  for (const auto& c : cases) {
    auto st = checkArguments(c.args, *c.specs);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << goText(Value(c.args)) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << goText(Value(c.args));
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(AppArguments, ShownValuesCannotForgeLogLines) {
  auto st = checkArguments({{"url", Value("a\nb")}}, kHttp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "url: a\\nb does not validate as url");
}

TEST(AppArguments, UrlRule) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"http://example.com", true},
      {"https://127.0.0.1:8080/agent?x=1#top", true},
      {"example.com", true},
      {"example.com/download/agent", true},
      {"localhost:8080", true},
      {"http://localhost", true},
      {"http://[::1]:80/a", true},
      {"ftp://user:secret@files.example.com/agent", true},
      {"wss://example.com", true},
      {"http://example.com./a", true},
      {"", false},
      {"a.b", false},  // shorter than 4 bytes
      {"abcd", false},  // no host, no dot in the path
      {"localhost", false},
      {".example.com", false},
      {"http://.example.com", false},
      {"http://exa mple.com", false},
      {"http://example.com/a b", false},
      {"http://example.com:123456", false},
      {"http://example.com:port/", false},
      {"gopher://example.com", false},
      {"http://[::1", false},
      {"http://[zz::1]/", false},
      {"http://example.com/%zz", false},
      {"http://example.com/\x01", false},
      {"http://-example.com", false},
      {"http://" + std::string(2060, 'a') + ".com/" + std::string(20, 'b'), false},  // 2,092 bytes
      {"http://" + std::string(2050, 'a') + ".com/" + std::string(20, 'b'), true},   // 2,082 bytes, the most allowed
  };
  for (const auto& c : cases) EXPECT_EQ(isUrl(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace halvora::app
