// Encoders on an update of realistic size (3,000 packages with
// versions and times), against copying the same number of bytes: the copy is
// the floor any encoder is measured by.
#include <benchmark/benchmark.h>

#include <cstring>

#include "dto/update.h"
#include "services/encoder/json_encoder.h"
#include "services/encoder/msgpack_encoder.h"

namespace halvora {
namespace {

UpdateDto sampleUpdate() {
  ValueList packages;
  for (int i = 0; i < 3000; ++i) {
    // Built in place: g++ 12 at -O2 wrongly warns that a moved temporary
    // may be used uninitialised.
    ValueMap& p = packages.emplace_back(ValueMap{}).asMap();
    p["name"] = Value("package-" + std::to_string(i));
    // The remainders make versions repeat while names do not: package 20 gets 1.3.3-1+deb12u0,
    // since 20 % 17 is 3 and 20 % 5 is 0.
    p["version"] = Value("1." + std::to_string(i % 17) + ".3-1+deb12u" + std::to_string(i % 5));
    p["size"] = Value::int64(1000L * i);
    p["installed"] = Value(TimePoint::fromUnix(1700000000 + i, i * 1000));
    p["upgradable"] = Value(i % 7 == 0);
  }
  UpdateDto u;
  u.Id = "0b7c6f2e-3b8e-4c1a-9d55-6f1e2a3b4c5d";
  u.AuthKey = "62bc20828a7b54ef323cbdf100e63276a34a22b790563ace";
  u.Data = ValueMap{{"apt", Value(ValueMap{{"packages", Value(std::move(packages))}})},
                    {"modules", Value::strings({"os", "apt", "app"})}};
  return u;
}

const Value& sample() {
  // Built on the first call and then shared, so both encoders work on the same value.
  static const Value v = toValue(sampleUpdate());
  return v;
}

void copyBaseline(benchmark::State& state, const std::string& bytes) {
  std::string dst(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    // Without these two calls the compiler could drop the copy, as nothing reads dst.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Enc>
void BM_Marshal(benchmark::State& state) {
  Enc enc;
  size_t n = 0;
  for (auto _ : state) {
    auto out = enc.Marshal(sample());
    // Every pass encodes the same value, so the last size stands for all of them in the byte total
    // below.
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <class Enc>
void BM_Unmarshal(benchmark::State& state) {
  Enc enc;
  // Encoded once before the loop, so that only decoding is timed.
  const std::string bytes = *enc.Marshal(sample());
  for (auto _ : state) {
    // A fresh value for each pass; its destruction at the end of the body falls within the
    // measured time too.
    Value v;
    auto st = enc.Unmarshal(bytes, v);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Enc>
void BM_CopySameBytes(benchmark::State& state) {
  // The encoded string is a temporary that lives until copyBaseline returns, so the reference
  // stays valid. Each encoder is thus set against its own output size.
  copyBaseline(state, *Enc().Marshal(sample()));
}

BENCHMARK(BM_CopySameBytes<MessagePackEncoder>);
BENCHMARK(BM_Marshal<MessagePackEncoder>);
BENCHMARK(BM_Unmarshal<MessagePackEncoder>);
BENCHMARK(BM_CopySameBytes<JsonEncoder>);
BENCHMARK(BM_Marshal<JsonEncoder>);
BENCHMARK(BM_Unmarshal<JsonEncoder>);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
