// Per-notification costs in one process: the payload codec, and one listener round of the real
// extension on the in-process hub (a client's "enabled?" in, the host push and the rewrite
// out, the client woken by the rewrite).
//
//   telvane-micro-bench [Google Benchmark flags]   the micro-benchmarks
//   telvane-micro-bench --rounds N                 N listener rounds and nothing else, for
//                                                  counting instructions under callgrind
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kessa/codec.h"
#include "kessa/kessa.h"
#include "kessa/table.h"
#include "vexa/loader.h"

namespace {

void BM_EncodeDouble(benchmark::State& state) {
  auto value = kessa::MakeDouble(16.666666666666668);
  for (auto _ : state) benchmark::DoNotOptimize(kessa::EncodePayload(*value));
}
BENCHMARK(BM_EncodeDouble);

void BM_EncodeBoolean(benchmark::State& state) {
  auto value = kessa::MakeBoolean(true);
  for (auto _ : state) benchmark::DoNotOptimize(kessa::EncodePayload(*value));
}
BENCHMARK(BM_EncodeBoolean);

void BM_Decode(benchmark::State& state, const char* payload) {
  for (auto _ : state) benchmark::DoNotOptimize(kessa::DecodePayload(payload));
}
BENCHMARK_CAPTURE(BM_Decode, boolean, "true");
BENCHMARK_CAPTURE(BM_Decode, double, "16.666666666666668");
BENCHMARK_CAPTURE(BM_Decode, string, "not a number");

// The extension, loaded once into this process on the hub "micro", and a client beside it.
class Rig {
 public:
  static Rig& Get() {
    static Rig* rig = new Rig();  // lives until exit, like the extension's own threads
    return *rig;
  }
  // One round: an enable that the e-stop refuses, then the extension's answer. The refusal
  // makes the whole round happen every time: the full push to the host and the rewrite, which
  // the broker needs because it holds the client's "true".
  bool Round() {
    // Our own write counts one version, the extension's answer the next.
    uint64_t before = kessa::GetEntryVersion(enabled_);
    kessa::SetEntryTypeValue(enabled_, kessa::MakeBoolean(true, 0));
    kessa::Flush(client_.handle());
    uint64_t seen = before + 1;
    for (int i = 0; i < 50 && seen <= before + 1; ++i) {
      seen = kessa::WaitForEntryChange(enabled_, before + 1, std::chrono::milliseconds(100));
    }
    auto v = kessa::GetEntryValue(enabled_);
    return seen > before + 1 && v && v->GetBoolean() == false;
  }

 private:
  static kessa::InstanceOptions ClientOptions() {
    kessa::InstanceOptions options;
    options.role = kessa::InstanceRole::kClient;
    return options;
  }
  kessa::EntryHandle Control(const char* key) {
    return client_.get()
        .GetTable("sim")
        ->GetSubTable("DS_CONTROL")
        ->GetSubTable("mode")
        ->GetEntry(key)
        .GetHandle();
  }
  Rig() : client_("memory://micro", ClientOptions()) {
    if (std::string why = vexa::LoadExtension(TELVANE_EXTENSION_PATH); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::exit(1);
    }
    enabled_ = Control("enabled?");
    kessa::SetEntryTypeValue(Control("estop?"), kessa::MakeBoolean(true, 0));
    Round();  // the extension is listening and stopped
  }
  kessa::OwnedInstance client_;
  kessa::EntryHandle enabled_ = 0;
};

void BM_ListenerRound(benchmark::State& state) {
  Rig& rig = Rig::Get();
  for (auto _ : state) {
    if (!rig.Round()) state.SkipWithError("no rewrite came back");
  }
}
BENCHMARK(BM_ListenerRound)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before anything touches the store: the extension's default instance uses the hub.
  setenv("KESSA_URL", "memory://micro", 1);
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    Rig& rig = Rig::Get();
    long rounds = std::atol(argv[2]);
    for (long i = 0; i < rounds; ++i) {
      if (!rig.Round()) return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
