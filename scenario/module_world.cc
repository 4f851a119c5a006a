/*
 * Builds devices on the simulated LAN and drives their module instances. AddDevice adds a host,
 * fills in the module worker names when none are given, wraps the host in a Device and starts its
 * instance. The host then calls the Device's start and stop hooks, which create, Init and destroy
 * the instance. Page messages reach the live instance through the handler set in the Device's
 * constructor. ModuleWorld's destructor destroys every instance on its main loop before the LAN
 * goes, while the Logger still points at the LAN's anchor instance.
 */
#include "scenario/module_world.h"

#include "common/logger.h"
#include "cuebell/nacl_instance.h"
#include "pacewire/nacl_instance.h"

namespace scenario {

std::vector<std::string> ModuleWorkerNames() {
  return {"receivingThread", "mainThread"};
}

namespace {
std::unique_ptr<pp::Module> MakeModule(ModuleKind kind) {
  if (kind == ModuleKind::kPacewire) return std::make_unique<pacewire::NaClModule>();
  return std::make_unique<cuebell::NaClModule>();
}

pp::VarDictionary Command(const std::string& key, const std::string& value) {
  pp::VarDictionary message;
  message.Set("key", pp::Var(key));
  message.Set("value", pp::Var(value));
  return message;
}
}  // namespace

Device::Device(sim::Host& host, ModuleKind kind)
    : host_(host), kind_(kind), module_(MakeModule(kind)) {
  // The hooks capture this, so the destructor clears them before the Device goes; the stopping
  // hook runs the stop observer before the stop itself runs on the loop.
  host_.SetInstanceHooks({.start = [this](sim::SimEmbedding& embedding) { Start(embedding); },
                          .stop = [this](sim::SimEmbedding& embedding) { Stop(embedding); },
                          .stopping =
                              [this] {
                                if (stop_observer_) stop_observer_();
                              }});
  // A message that arrives while the device is down is dropped, not queued for the next instance.
  host_.page().SetMessageHandler([this](const pp::Var& message) {
    if (instance_) instance_->HandleMessage(message);
  });
}

Device::~Device() {
  host_.SetInstanceHooks({});
  host_.page().SetMessageHandler(nullptr);
}

void Device::Start(sim::SimEmbedding& embedding) {
  // Each start makes a fresh instance from the same module and replaces any previous one.
  instance_.reset(module_->CreateInstance(&embedding));
  ++instances_started_;
  instance_->Init(0, nullptr, nullptr);
}

void Device::Stop(sim::SimEmbedding&) {
  instance_.reset();
}

void Device::Send(const std::string& key, const std::string& value) {
  host_.page().Send(Command(key, value));
}

void Device::SendAt(int64_t time_us, const std::string& key, const std::string& value) {
  host_.page().SendAt(time_us, Command(key, value));
}

void Device::DestroyInstanceNow() {
  sim::SimEmbedding* embedding = host_.embedding();
  if (!embedding || !instance_) return;
  bool done = false;
  embedding->RunOnMainLoop([&] {
    instance_.reset();
    done = true;
  });
  // The zero duration keeps virtual time where it is; done lives on this stack frame, so the wait
  // must end before returning.
  host_.lan().RunUntil([&] { return done; }, 0);
}

ModuleWorld::ModuleWorld(sim::LanOptions options)
    : lan_(std::make_unique<sim::Lan>(std::move(options))) {
  Logger::InitializeInstance(&lan_->anchor_instance());
}

ModuleWorld::~ModuleWorld() {
  // Instances go first, while hosts and the LAN still exist; only then the Devices, which unhook
  // from their hosts, and the LAN.
  for (auto& device : devices_) device->DestroyInstanceNow();
  devices_.clear();
  Logger::ForgetInstance(&lan_->anchor_instance());
  lan_.reset();
}

Device& ModuleWorld::AddDevice(sim::HostOptions options, ModuleKind kind) {
  if (options.worker_names.empty()) options.worker_names = ModuleWorkerNames();
  sim::Host& host = lan_->AddHost(std::move(options));
  devices_.push_back(std::make_unique<Device>(host, kind));
  // The Device is built before the instance starts, so its start hook is in place to create the
  // instance.
  host.StartInstance();
  return *devices_.back();
}

Device& ModuleWorld::AddDevice(const std::string& address, ModuleKind kind) {
  sim::HostOptions options;
  options.address = address;
  return AddDevice(std::move(options), kind);
}

Device* ModuleWorld::FindDevice(const std::string& address) const {
  for (const auto& device : devices_) {
    if (device->address() == address) return device.get();
  }
  return nullptr;
}

}  // namespace scenario
