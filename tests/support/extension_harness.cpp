#include "extension_harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "process.h"
#include "vexa/vexa.h"
#include "wait.h"

#ifndef TELVANE_EXTENSION_PATH
#error "TELVANE_EXTENSION_PATH must name the built extension"
#endif

namespace testing_support {

ExtensionHarness::ExtensionHarness() : hub_("telvane-test-" + std::to_string(getpid())) {
  setenv("KESSA_URL", ("memory://" + hub_).c_str(), 1);
  setenv("KESSA_FLUSH_MS", "60000", 1);
  unsetenv("KESSA_NAMESPACE");
  kessa::InstanceOptions options;
  options.flush_ms = 60000;
  options.role = kessa::InstanceRole::kClient;
  client_ = std::make_unique<kessa::OwnedInstance>("memory://" + hub_, options);
  client_root_ = client_->get().GetTable("sim")->GetSubTable("DS_CONTROL");
  observer_ = vexa::AddCallObserver([this](const vexa::HostCall& call) {
    std::lock_guard<std::mutex> lock(mu_);
    auto self = std::this_thread::get_id();
    // The tick thread is the only one that sends a notice without a push before it: the
    // first notice of a thread that never set the mode flags.
    bool tick = self == tick_thread_;
    if (!tick && call.fn == vexa::HostFunction::kNewData && tick_thread_ == std::thread::id()) {
      bool pushed = false;
      for (const auto& c : calls_) pushed = pushed || c.thread == self;
      if (!pushed) {
        tick_thread_ = self;
        tick = true;
      }
    }
    if (!tick && call.fn == vexa::HostFunction::kMatchTime) {
      tick_thread_ = self;
      tick = true;
    }
    calls_.push_back(RecordedCall{call, self, tick});
  });
}

ExtensionHarness::~ExtensionHarness() { vexa::RemoveCallObserver(observer_); }

int ExtensionHarness::Init() {
  void* library = dlopen(TELVANE_EXTENSION_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  auto entry = reinterpret_cast<VEXA_InitExtensionFn>(dlsym(library, "VEXA_InitExtension"));
  if (entry == nullptr) throw std::runtime_error("no VEXA_InitExtension");
  TempDir dir;
  std::string path = dir.path() + "/stdout";
  std::cout.flush();
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  int result = entry();
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  init_output_ = ReadFile(path);
  // Learn which thread ticks before any test sends a change, so no tick is mistaken for a push.
  if (!WaitUntil([&] { return tick_thread() != std::thread::id(); })) {
    throw std::runtime_error("no tick within the wait");
  }
  return result;
}

kessa::Entry ExtensionHarness::ClientEntry(const std::string& key) {
  size_t slash = key.find('/');
  if (slash == std::string::npos) return client_root_->GetEntry(key);
  return client_root_->GetSubTable(key.substr(0, slash))->GetEntry(key.substr(slash + 1));
}

std::shared_ptr<const kessa::Value> ExtensionHarness::Read(const std::string& key) {
  return ClientEntry(key).GetValue();
}

void ExtensionHarness::WriteBool(const std::string& key, bool value) {
  // Answered too, with the value in force, even when it is what was written.
  if (key == "alliance/red?") ++red_rewrites_in_flight_;
  ClientEntry(key).ForceSetBoolean(value);
  client_->get().Flush();
}

void ExtensionHarness::WriteDouble(const std::string& key, double value) {
  if (key == "alliance/red?") ++red_rewrites_in_flight_;
  ClientEntry(key).ForceSetDouble(value);
  client_->get().Flush();
}

void ExtensionHarness::WriteString(const std::string& key, const std::string& value) {
  if (key == "alliance/red?") ++red_rewrites_in_flight_;
  ClientEntry(key).ForceSetString(value);
  client_->get().Flush();
}

void ExtensionHarness::Sync() {
  // A string on "red?" is refused without a state change or a host call and answered with a
  // rewrite of "red?" alone, which nothing else rewrites. The extension handles notifications
  // in order and flushes at the end of each, so once the answer to a sync string is here,
  // everything sent before it has been handled and every rewrite it caused has arrived.
  // Answers to earlier writes on "red?" come first and look the same; one more round per
  // such answer makes sure that the last round saw an answer to a sync string.
  kessa::Entry red = ClientEntry("alliance/red?");
  for (int round = 0; round <= red_rewrites_in_flight_; ++round) {
    red.ForceSetString("sync");
    client_->get().Flush();
    if (!WaitUntil([&] {
          auto v = red.GetValue();
          return v && v->IsBoolean();
        })) {
      throw std::runtime_error("the extension did not answer within the wait");
    }
  }
  red_rewrites_in_flight_ = 0;
}

std::vector<vexa::HostCall> ExtensionHarness::ListenerCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<vexa::HostCall> out;
  for (const auto& c : calls_) {
    if (!c.from_tick) out.push_back(c.call);
  }
  return out;
}

std::vector<RecordedCall> ExtensionHarness::AllCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void ExtensionHarness::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::vector<double> ExtensionHarness::MatchTimesSince(size_t from_index) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<double> out;
  for (size_t i = from_index; i < calls_.size(); ++i) {
    if (calls_[i].call.fn == vexa::HostFunction::kMatchTime) out.push_back(calls_[i].call.value);
  }
  return out;
}

size_t ExtensionHarness::CallCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

std::thread::id ExtensionHarness::tick_thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return tick_thread_;
}

std::string Describe(const vexa::HostCall& call) {
  std::string name(vexa::HostFunctionName(call.fn));
  const std::string prefix = "VEXA_SetDriverStation";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  if (call.fn == vexa::HostFunction::kNewData) return "NewData";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, call.value);
  return name + "(" + std::string(buf, end) + ")";
}

std::vector<std::string> Describe(const std::vector<vexa::HostCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(Describe(c));
  return out;
}

}  // namespace testing_support
