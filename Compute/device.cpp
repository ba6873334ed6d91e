/*
 * Implements the Device, Stream and Context objects of the CPU backend, plus a process-wide
 * registry of the addresses of live Device and Stream objects. Every Device and Stream constructor
 * registers its object and every destructor unregisters it. Assignments leave the address
 * unchanged, so they only swap the backend under the registry lock. is_live() turns an untrusted
 * integer into an answer by looking the address up, checking its kind and asking the object for
 * valid() while that same lock is held. Context offers one backend, "cpu", whose single device is
 * named after the processor model.
 */
#include "context.h"
#include "device.h"
#include "log.h"
#include "stream.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace compute {

namespace {

// Stored per address so that a Device address never passes Stream::is_live and the reverse.
enum class ObjectKind { device, stream };

// Addresses of the device and stream objects that are alive right now.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, ObjectKind> objects;
};
// Function-local static: built on first use, with thread-safe initialisation.
Registry& registry() {
    static Registry r;
    return r;
}
void register_object(const void* p, ObjectKind kind) {
    std::lock_guard lock(registry().mutex);
    // operator[] overwrites any stale entry, so an address reused by a new object takes the new
    // kind.
    registry().objects[p] = kind;
}
void unregister_object(const void* p) {
    std::lock_guard lock(registry().mutex);
    registry().objects.erase(p);
}
// Address 0 returns false without taking the lock. T must be the class that matches kind, since
// the object is read as a T.
template <typename T>
bool is_live_object(uint64 address, ObjectKind kind) {
    if (address == 0) return false;
    std::lock_guard lock(registry().mutex);
    auto it = registry().objects.find(reinterpret_cast<const void*>(address));
    // The object unregisters before it dies, under the same lock, so reading it here is safe.
    return it != registry().objects.end() && it->second == kind && reinterpret_cast<const T*>(address)->valid();
}

// Returns the text after the colon of the first /proc/cpuinfo line that starts with "model name",
// with leading spaces skipped. For example, "model name : Foo X" yields "Foo X". A colon followed
// only by spaces gives an empty string.
std::string cpu_model_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto start = line.find_first_not_of(' ', colon + 1);
                return start == std::string::npos ? std::string() : line.substr(start);
            }
        }
    }
    // Used when the file cannot be read or holds no such line.
    return "CPU";
}

}  // namespace

// ---- Device

Device::Device() { register_object(this, ObjectKind::device); }
Device::Device(std::shared_ptr<detail::Backend> backend) : backend_(std::move(backend)) {
    register_object(this, ObjectKind::device);
}
Device::~Device() { unregister_object(this); }
Device::Device(const Device& other) : backend_(other.backend_) { register_object(this, ObjectKind::device); }
Device& Device::operator=(const Device& other) {
    if (this != &other) {
        std::lock_guard lock(registry().mutex);  // keep is_live() from reading a half-assigned object
        backend_ = other.backend_;
    }
    return *this;
}
// The lock guards other, which is registered and may be read by is_live() at this moment. This
// object registers only after backend_ is in place.
Device::Device(Device&& other) noexcept {
    {
        std::lock_guard lock(registry().mutex);
        backend_ = std::move(other.backend_);
    }
    register_object(this, ObjectKind::device);
}
// The moved-from object keeps its registration but has an empty backend_, so is_live() reports
// false for it.
Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        std::lock_guard lock(registry().mutex);
        backend_ = std::move(other.backend_);
    }
    return *this;
}

const std::string& Device::backend_name() const {
    // The static empty string keeps the returned reference valid when there is no backend.
    static const std::string none;
    return backend_ ? backend_->name : none;
}
const std::string& Device::name() const {
    static const std::string none;
    return backend_ ? backend_->device_name : none;
}

Stream Device::create_stream(StreamTag tag) const {
    // log_fatal aborts the process. Otherwise the stream shares this device's backend.
    if (!backend_) log_fatal("Cannot create a stream on a device that holds no backend");
    return Stream(backend_, tag);
}

bool Device::is_live(uint64 address) { return is_live_object<Device>(address, ObjectKind::device); }

// ---- Stream

Stream::Stream() { register_object(this, ObjectKind::stream); }
Stream::Stream(std::shared_ptr<detail::Backend> backend, StreamTag tag) : backend_(std::move(backend)), tag_(tag) {
    register_object(this, ObjectKind::stream);
}
Stream::~Stream() { unregister_object(this); }
// Only backend_ is read by valid(), so tag_ can be copied without the lock.
Stream::Stream(Stream&& other) noexcept : tag_(other.tag_) {
    {
        std::lock_guard lock(registry().mutex);
        backend_ = std::move(other.backend_);
    }
    register_object(this, ObjectKind::stream);
}
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        std::lock_guard lock(registry().mutex);
        backend_ = std::move(other.backend_);
        tag_ = other.tag_;
    }
    return *this;
}

Stream& Stream::operator<<(const Command& command) {
    command();
    return *this;
}
Stream& Stream::operator<<(SynchronizeCommand) {
    synchronize();
    return *this;
}
void Stream::synchronize() {
    // Commands complete at submission on the CPU backend; what remains is to surface a
    // failed kernel requirement recorded since the last synchronisation.
    const std::string failure = take_device_failure();
    if (!failure.empty()) fatal_message(failure);
}

bool Stream::is_live(uint64 address) { return is_live_object<Stream>(address, ObjectKind::stream); }

// ---- Context

Context::Context(std::string binary_path) : binary_path_(std::move(binary_path)) {}

std::vector<std::string> Context::installed_backends() { return {"cpu"}; }

std::vector<std::string> Context::backend_device_names(std::string_view backend) const {
    // For example "Foo X (8 threads)". Any other backend name has no devices.
    if (backend == "cpu") return {fmt::format("{} ({} threads)", cpu_model_name(), hardware_threads())};
    return {};
}

Device Context::create_device(std::string_view backend) const {
    // An empty name selects "cpu". Any unknown name throws below, because its device list is
    // empty.
    std::string name = backend.empty() ? std::string("cpu") : std::string(backend);
    auto devices = backend_device_names(name);
    if (devices.empty()) throw std::runtime_error(fmt::format("Backend '{}' has no device", name));
    auto b = std::make_shared<detail::Backend>();
    b->name = name;
    b->device_name = devices.front();
    return Device(std::move(b));
}

}  // namespace compute
