// Helpers for tests that read scrape bodies: gunzip and the real promtool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "support/test_support.h"

namespace halvora::testing {

// Inflates one gzip member; fails the test on bad data.
inline std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

inline const char* const kPromtool = "/usr/bin/promtool";

inline bool havePromtool() { return ::access(kPromtool, X_OK) == 0; }

// Runs "promtool check metrics" on the body; returns its status and output.
inline RunOutput promtoolCheck(const std::string& body) {
  TempDir dir;
  std::string path = dir.write("metrics.txt", body);
  return runCaptured({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < \"$1\"", "sh", path});
}

}  // namespace halvora::testing
